// PyProvenanceGraph: the Python class over the provenance graph of a state.
#pragma once

#include "args.h"
#include "korvale/provenance.h"

namespace korvale::py {

struct ProvenanceGraphObject {
  PyObject_HEAD
  ProvenanceGraph graph;
};

// Creates the class; called once, by the module's initialisation.
Ref make_provenance_graph_type();

}  // namespace korvale::py
