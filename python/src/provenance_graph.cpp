// PyProvenanceGraph: the provenance graph built from a state's records. It has
// no constructor of its own; instances come from its static method.
#include "provenance_graph.h"

namespace korvale::py {
namespace {

PyObject* provenance_graph_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for PyProvenanceGraph");
  return nullptr;
}

}  // namespace

Ref make_provenance_graph_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&provenance_graph_new)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyProvenanceGraph", sizeof(PyObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  return make_class(spec);
}

}  // namespace korvale::py
