// The entry of the korvale Python module: its one exported symbol builds the
// module once, for the first interpreter that imports it, and refuses others.
#include <atomic>
#include <cstdint>

#include "args.h"
#include "knowledge_state.h"
#include "provenance_graph.h"

namespace korvale::py {
namespace {

// The result is None only when from_detector_index finds no RelationType for the index; otherwise
// it is the same canonical string that parse_relation_type in operation_methods.cpp matches.
Ref relation_from_detector_index(std::uint64_t idx) {
  std::optional<RelationType> type = relation_type::from_detector_index(idx);
  return type ? text(relation_type::canonical_str(*type)) : none();
}

constexpr Signature<U64> kRelationFromDetectorIndex{"relation_from_detector_index", {"idx"}};

PyMethodDef relation_from_detector_index_def = method<relation_from_detector_index,
                                                      kRelationFromDetectorIndex>(
    "relation_from_detector_index(idx)\n--\n\n"
    "Maps an 11-class relation-detector index to the canonical relation string that\n"
    "apply_relate accepts, or None for an out-of-range index.\n\n"
    "This is the single source of truth for the detector-to-operator bridge: it goes\n"
    "through RelationType::from_detector_index and canonical_str, so the Python\n"
    "detector layer never hard-codes the table and cannot drift from the\n"
    "enumeration's order. Calibrated abstention (a neutral or low-confidence\n"
    "detection meaning no relation) belongs to the caller; this is the pure map.");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvale",
    "korvale's Python module: bindings to the korvale engine, a versioned knowledge\n"
    "state whose every change is recorded in a verifiable chain of evolution records.",
    0,  // no per-module state; -1 would make other interpreters copy the module
        // without calling PyInit_korvale, which refuses them
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that imported the module first; -1 before any import.
std::atomic<std::int64_t> owner_interpreter{-1};
// Set by the first successful build and kept for the life of the process; later imports by the
// owning interpreter get this same object back instead of a rebuilt one.
PyObject* built_module = nullptr;

// Appends the name to __all__, then sets the attribute.
void add(const Ref& module, const char* name, Ref value) {
  // A missing __all__ surfaces as AttributeError, which starts a fresh list; any other lookup
  // error propagates unchanged.
  Ref all = Ref(PyObject_GetAttrString(module.get(), "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = new_list();
    check_status(PyObject_SetAttrString(module.get(), "__all__", all.get()));
  }
  // Names are listed in the order of the add calls: PyKnowledgeState, PyProvenanceGraph, then
  // relation_from_detector_index.
  append(all, text(name));
  check_status(PyObject_SetAttrString(module.get(), name, value.get()));
}

Ref build_module() {
  Ref module = check(PyModule_Create(&module_def));
  add(module, "PyKnowledgeState", make_knowledge_state_type());
  add(module, "PyProvenanceGraph", make_provenance_graph_type());
  // The module's name object is passed as the function's module, so relation_from_detector_index
  // reports itself as belonging to korvale rather than to no module.
  Ref module_name = check(PyModule_GetNameObject(module.get()));
  Ref function = check(
      PyCFunction_NewEx(&relation_from_detector_index_def, nullptr, module_name.get()));
  add(module, "relation_from_detector_index", std::move(function));
  return module;
}

Ref init() {
  // An id of -1 means the lookup failed; if no exception was set, a SystemError is raised, so the
  // PythonError always has an exception behind it.
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) {
      raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    throw PythonError{};
  }
  std::int64_t owner = -1;
  // The first caller swaps -1 for its id; any later caller fails the exchange and gets the stored
  // id in owner. For example, with 0 stored, interpreter 0 passes but interpreter 3 sees owner 0
  // and gets ImportError.
  if (!owner_interpreter.compare_exchange_strong(owner, id) && owner != id) {
    raise(PyExc_ImportError,
          "korvale does not support sub-interpreters: it can be imported only by the "
          "first interpreter of a process that loads it");
  }
  // Only the owning interpreter gets here; if build_module throws, built_module stays null and the
  // next import tries again.
  if (built_module == nullptr) built_module = build_module().release();
  return Ref::borrow(built_module);
}

}  // namespace
}  // namespace korvale::py

// init reports failure by throwing, so it runs through guard rather than being called directly.
PyMODINIT_FUNC PyInit_korvale() {
  return korvale::py::guard(korvale::py::init);
}
