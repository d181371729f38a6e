// PyProvenanceGraph: the Python class over the provenance graph of a state.
#pragma once

#include "args.h"

namespace korvale::py {

// Creates the class; called once, by the module's initialisation.
Ref make_provenance_graph_type();

}  // namespace korvale::py
