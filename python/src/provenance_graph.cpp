// PyProvenanceGraph: the provenance graph built from a state's records, its
// queries, the four methods that extend it in place, and its PROV-JSON text.
// It has no constructor of its own; instances come from its static method.
//
// Making a Python object can run Python code (a finalizer, a gc callback) that
// calls an add method of the same graph. So no method holds a reference into
// the graph while it makes one: queries copy their results into C++ values
// first, and the add methods convert every argument before they change it.
#include "provenance_graph.h"

#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge_state.h"
#include "korvale/exchange.h"

namespace korvale::py {
namespace {

// Stays null until make_provenance_graph_type stores the created class here, and
// new_provenance_graph dereferences it. So the class must be made before any graph object is.
PyTypeObject* provenance_graph_type = nullptr;

using Graph = ProvenanceGraphObject;

// tp_alloc hands back object memory whose C++ member is not yet constructed, so the graph is built
// in place by moving the argument in. provenance_graph_dealloc pairs this with an explicit
// destructor call before the memory is freed.
Ref new_provenance_graph(ProvenanceGraph graph) {
  Ref object = check(provenance_graph_type->tp_alloc(provenance_graph_type, 0));
  new (&reinterpret_cast<Graph*>(object.get())->graph) ProvenanceGraph(std::move(graph));
  return object;
}

// Each C++ string becomes a Python str through text, in vector order.
Ref text_list(const std::vector<std::string>& texts) { return list_of(texts, text); }

// Ids come out in the std::map's key order. They are copied into plain strings before any Python
// object is made, so no iterator into the graph is alive while Python code could run and add to
// that map.
template <class Node>
Ref id_list(const std::map<ProvenanceId, Node>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, node] : nodes) ids.push_back(id.str());
  return text_list(ids);
}

// Query results are pointers into the graph. Every id is read into a string first, so none of
// those pointers is touched after Python objects start being created.
template <class Node>
Ref id_list(const std::vector<const Node*>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const Node* node : nodes) ids.push_back(node->id.str());
  return text_list(ids);
}

// Static and the only way to get an instance, since provenance_graph_new refuses construction. The
// graph is built wholly from the state's records, and later changes to the state do not reach an
// existing graph object.
Ref from_state(const KnowledgeStateObject* state) {
  return new_provenance_graph(ProvenanceGraph::from_records(state->records.records()));
}

// Each count reads a size before the one Python int is made, so nothing in the graph is referenced
// during that allocation.
Ref entity_count(const Graph& self) { return integer(self.graph.entities.size()); }
Ref activity_count(const Graph& self) { return integer(self.graph.activities.size()); }
Ref agent_count(const Graph& self) { return integer(self.graph.agents.size()); }
Ref relation_count(const Graph& self) { return integer(self.graph.relations().size()); }

// Lists follow each map's key order, not insertion order.
Ref entity_ids(const Graph& self) { return id_list(self.graph.entities); }
Ref activity_ids(const Graph& self) { return id_list(self.graph.activities); }
Ref agent_ids(const Graph& self) { return id_list(self.graph.agents); }

// Returns the graph's coverage value as a Python float.
Ref coverage(const Graph& self) { return number(self.graph.coverage()); }

// The id text is moved into a ProvenanceId. id_list turns the returned pointer vector into strings
// before the Python list is built. The three queries below follow the same path.
Ref lineage(const Graph& self, std::string entity_id) {
  return id_list(self.graph.lineage(ProvenanceId(std::move(entity_id))));
}

Ref generated_from(const Graph& self, std::string entity_id) {
  return id_list(self.graph.generated_from(ProvenanceId(std::move(entity_id))));
}

Ref derived_from(const Graph& self, std::string entity_id) {
  return id_list(self.graph.derived_from(ProvenanceId(std::move(entity_id))));
}

Ref agents_for_activity(const Graph& self, std::string activity_id) {
  return id_list(self.graph.agents_for_activity(ProvenanceId(std::move(activity_id))));
}

// Agent types by their exact names; every other name is System.
constexpr std::pair<std::string_view, ProvAgentType> kAgentTypes[] = {
    {"user", ProvAgentType::User},
    {"embedding", ProvAgentType::EmbeddingClassifier},
    {"nli", ProvAgentType::NliClassifier},
    {"llm", ProvAgentType::LlmModel},
};

// Linear, exact and case-sensitive match against kAgentTypes. For example, "llm" gives LlmModel,
// while "LLM", "model" or "" all fall through to System.
ProvAgentType agent_type_named(std::string_view name) {
  for (const auto& [known, type] : kAgentTypes) {
    if (name == known) return type;
  }
  return ProvAgentType::System;
}

// All three arguments are already C++ strings when this runs, so the graph is the last thing
// touched. The third member of the agent is value-initialised with {}.
Ref add_agent(Graph& self, std::string agent_id, std::string agent_type, std::string name) {
  self.graph.add_agent(
      {ProvenanceId(std::move(agent_id)), std::move(name), {}, agent_type_named(agent_type)});
  return none();
}

Ref add_activity(Graph& self, std::string activity_id, std::string activity_type,
                 std::string timestamp, Ref attributes) {
  // Only the exact text "classification" selects ClassificationDecision. Any other text, including
  // a misspelling, gives EvolutionOperation.
  const ProvActivityType kind = activity_type == "classification"
                                    ? ProvActivityType::ClassificationDecision
                                    : ProvActivityType::EvolutionOperation;
  // A timestamp the relaxed RFC 3339 parser rejects raises ValueError carrying the parser's
  // message. Because this happens before the graph is changed, a bad timestamp leaves the graph as
  // it was.
  std::expected<UtcInstant, std::string> at = exchange::parse_rfc3339_relaxed(timestamp);
  if (!at) raise(PyExc_ValueError, at.error());
  // Converting the dict can run Python code, so it is done here, before add_activity, following
  // the rule that every argument is converted before the graph changes.
  ProvAttributes texts = to_text_map(attributes);
  // The same parsed instant is passed for both time members, so a custom activity spans a single
  // instant.
  self.graph.add_activity({ProvenanceId(std::move(activity_id)), std::move(texts), *at, *at, kind});
  return none();
}

// The activity id is the first end and the agent id the second. Neither id is checked against the
// graph's nodes here.
Ref add_association(Graph& self, std::string activity_id, std::string agent_id) {
  self.graph.add_relation({ProvenanceId(std::move(activity_id)), ProvenanceId(std::move(agent_id)),
                           {}, ProvRelationType::WasAssociatedWith});
  return none();
}

// Argument order fixes the relation's direction: generated_id is the first end and used_id the
// second. Swapping them records the derivation the other way round.
Ref add_derivation(Graph& self, std::string generated_id, std::string used_id) {
  self.graph.add_relation({ProvenanceId(std::move(generated_id)), ProvenanceId(std::move(used_id)),
                           {}, ProvRelationType::WasDerivedFrom});
  return none();
}

// The whole PROV-JSON document is built and pretty-printed in C++ before the single Python str is
// created.
Ref to_prov_json(const Graph& self) {
  return text(exchange::to_pretty_text(self.graph.to_prov_json()));
}

// Each Signature names the method for argument errors and gives the keyword names, in the order
// its type list converts them before the bound function runs.
constexpr Signature<KnowledgeStateArg> kFromState{"PyProvenanceGraph.from_state", {"state"}};
constexpr Signature<Text> kLineage{"PyProvenanceGraph.lineage", {"entity_id"}};
constexpr Signature<Text> kGeneratedFrom{"PyProvenanceGraph.generated_from", {"entity_id"}};
constexpr Signature<Text> kDerivedFrom{"PyProvenanceGraph.derived_from", {"entity_id"}};
constexpr Signature<Text> kAgentsForActivity{"PyProvenanceGraph.agents_for_activity",
                                             {"activity_id"}};
constexpr Signature<Text, Text, Text> kAddAgent{"PyProvenanceGraph.add_agent",
                                                {"agent_id", "agent_type", "name"}};
constexpr Signature<Text, Text, Text, Dict> kAddActivity{
    "PyProvenanceGraph.add_activity", {"activity_id", "activity_type", "timestamp", "attributes"}};
constexpr Signature<Text, Text> kAddAssociation{"PyProvenanceGraph.add_association",
                                                {"activity_id", "agent_id"}};
constexpr Signature<Text, Text> kAddDerivation{"PyProvenanceGraph.add_derivation",
                                               {"generated_id", "used_id"}};

// The docstrings open with CPython's text-signature form, "name(args)\n--\n\n", from which inspect
// reads the call signature. The table ends with the all-null entry CPython requires.
PyMethodDef methods[] = {
    method<from_state, kFromState>(
        "from_state(state)\n--\n\n"
        "Build a provenance graph from all evolution records in a state.",
        METH_STATIC),
    method<entity_count>("entity_count", "entity_count($self)\n--\n\n"),
    method<activity_count>("activity_count", "activity_count($self)\n--\n\n"),
    method<agent_count>("agent_count", "agent_count($self)\n--\n\n"),
    method<relation_count>("relation_count", "relation_count($self)\n--\n\n"),
    method<entity_ids>("entity_ids",
                       "entity_ids($self)\n--\n\n"
                       "List all entity IDs in the graph."),
    method<activity_ids>("activity_ids",
                         "activity_ids($self)\n--\n\n"
                         "List all activity IDs in the graph."),
    method<agent_ids>("agent_ids",
                      "agent_ids($self)\n--\n\n"
                      "List all agent IDs in the graph."),
    method<coverage>("coverage",
                     "coverage($self)\n--\n\n"
                     "Provenance coverage: fraction of entities with WasGeneratedBy or "
                     "WasDerivedFrom."),
    method<lineage, kLineage>(
        "lineage($self, entity_id)\n--\n\n"
        "Recursive backward traversal: full lineage of an entity.\n"
        "Returns list of entity ID strings."),
    method<generated_from, kGeneratedFrom>(
        "generated_from($self, entity_id)\n--\n\n"
        "Forward provenance: entities derived from this entity.\n"
        "Returns list of entity ID strings."),
    method<derived_from, kDerivedFrom>(
        "derived_from($self, entity_id)\n--\n\n"
        "Backward provenance: entities this entity was derived from.\n"
        "Returns list of entity ID strings."),
    method<agents_for_activity, kAgentsForActivity>(
        "agents_for_activity($self, activity_id)\n--\n\n"
        "Get agents for a given activity.\n"
        "Returns list of agent ID strings."),
    method<add_agent, kAddAgent>(
        "add_agent($self, agent_id, agent_type, name)\n--\n\n"
        "Add a custom agent (e.g., classifier, LLM model)."),
    method<add_activity, kAddActivity>(
        "add_activity($self, activity_id, activity_type, timestamp, attributes)\n--\n\n"
        "Add a custom activity (e.g., classification decision)."),
    method<add_association, kAddAssociation>(
        "add_association($self, activity_id, agent_id)\n--\n\n"
        "Add a WasAssociatedWith relation between an activity and an agent."),
    method<add_derivation, kAddDerivation>(
        "add_derivation($self, generated_id, used_id)\n--\n\n"
        "Add a WasDerivedFrom relation between two entities."),
    method<to_prov_json>("to_prov_json",
                         "to_prov_json($self)\n--\n\n"
                         "Export the graph as a W3C PROV-JSON string."),
    {nullptr, nullptr, 0, nullptr},
};

// Installed as tp_new so that PyProvenanceGraph() from Python fails with TypeError. from_state
// still works because it calls tp_alloc directly.
PyObject* provenance_graph_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for PyProvenanceGraph");
  return nullptr;
}

// The type is read before tp_free, because self's memory is gone afterwards. The destructor runs
// first, undoing the placement new. The Py_DECREF releases the reference each heap-type instance
// holds on its class.
void provenance_graph_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Graph*>(self)->graph.~ProvenanceGraph();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

// The dotted name puts the class's __module__ at builtins. Without Py_TPFLAGS_BASETYPE, Python
// code cannot subclass it.
Ref make_provenance_graph_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&provenance_graph_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&provenance_graph_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  // basicsize is the whole struct, so tp_alloc reserves room for the embedded ProvenanceGraph as
  // well as the object head.
  static PyType_Spec spec = {"builtins.PyProvenanceGraph", sizeof(ProvenanceGraphObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  Ref type = make_class(spec);
  // A borrowed pointer: the returned Ref, once the module keeps it, is what keeps the class alive
  // for new_provenance_graph.
  provenance_graph_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace korvale::py
