// The provenance graph: its identifiers, adding operations and queries, the
// graph of a record chain, and the PROV-JSON document of a graph.
#include "korvale/provenance.h"

#include <functional>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "korvale/operations.h"
#include "korvale/serialization.h"

namespace korvale {
namespace {

using json = nlohmann::json;

// Indexed by the enumerator's underlying value through index(), so the order of these names must
// follow the order of ProvEntityType's enumerators; the three arrays below are looked up the same
// way.
constexpr std::string_view kEntityTypeNames[] = {"ConceptDefinition", "KnowledgeState",
                                                 "Evidence", "ConceptRelation"};
constexpr std::string_view kActivityTypeNames[] = {"EvolutionOperation",
                                                   "ClassificationDecision"};
constexpr std::string_view kAgentTypeNames[] = {"User", "System", "EmbeddingClassifier",
                                                "NliClassifier", "LlmModel"};
// Both this array and kRelationSections are indexed by a ProvRelationType value, so both must list
// the kinds in the enum's order.
constexpr std::string_view kRelationTypeNames[] = {"WasGeneratedBy",   "Used",
                                                   "WasDerivedFrom",   "WasAttributedTo",
                                                   "WasAssociatedWith", "WasInvalidatedBy"};

// Where the PROV-JSON document writes a relation of each kind, and the names of
// its two ends there.
struct RelationSection {
  const char* section;
  const char* subject_role;
  const char* object_role;
};
// One entry per relation kind. For example, a WasDerivedFrom relation is written under
// "wasDerivedFrom", with its subject as "prov:generatedEntity" and its object as
// "prov:usedEntity".
constexpr RelationSection kRelationSections[] = {
    {"wasGeneratedBy", "prov:entity", "prov:activity"},
    {"used", "prov:activity", "prov:entity"},
    {"wasDerivedFrom", "prov:generatedEntity", "prov:usedEntity"},
    {"wasAttributedTo", "prov:entity", "prov:agent"},
    {"wasAssociatedWith", "prov:activity", "prov:agent"},
    {"wasInvalidatedBy", "prov:entity", "prov:activity"},
};

// Turns an enumerator into its underlying integer, which the variant_name functions and
// to_prov_json use as an array index.
template <class Enum>
constexpr std::size_t index(Enum v) {
  return static_cast<std::underlying_type_t<Enum>>(v);
}

// Returns the node the map holds under `id`, or nullptr.
template <class Node>
const Node* node_at(const std::map<ProvenanceId, Node>& nodes, const ProvenanceId& id) {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

// The key of an identifier's chain in the query index.
std::size_t text_hash(const ProvenanceId& id) { return std::hash<std::string>{}(id.str()); }

// ---------------------------------------------------------------------------
// The graph of a record chain

constexpr std::string_view kUserAgent = "nuv:agent:user";
constexpr std::string_view kEngineAgent = "nuv:agent:nuv-engine";

// Identifiers of states and activities carry only the first 16 characters of the hash's hex text.
std::string first_16_hex(const Hash& hash) { return hash.to_hex().substr(0, 16); }

// For example, version 3 of a concept becomes "nuv:concept:<id text>:v3". Versions counted by
// ChainBuilder start at 1.
ProvenanceId concept_version(const ConceptId& id, std::uint32_t version) {
  return ProvenanceId("nuv:concept:" + id.to_string() + ":v" + std::to_string(version));
}

// The identifiers are separated by commas with no trailing comma, and an empty span gives an empty
// string.
std::string joined_ids(std::span<const ConceptId> ids) {
  std::string text;
  for (const ConceptId& id : ids) {
    if (!text.empty()) text += ',';
    id.uuid.append_text(text);
  }
  return text;
}

// Adds one record to the graph, keeping the version of every concept that an
// Assert, Revise, Refine or Reinforce of the chain named.
class ChainBuilder {
 public:
  // The activity and `record_` are set first because every add_operation overload relates its
  // nodes to `activity_` and reads the timestamp or prior state hash through `record_`. The
  // activity starts and ends at the record's timestamp. `record_` points at the caller's record
  // and is used only during this call.
  void add(std::uint64_t position, const EvolutionRecord& record) {
    record_ = &record;
    activity_ = ProvenanceId::from_record_position(position, record.chain_hash);
    graph_.add_activity({activity_,
                         {{"operation_type", std::string(operation_type(record.operation))}},
                         record.timestamp,
                         record.timestamp,
                         ProvActivityType::EvolutionOperation});
    // The prior state is added before the resulting one. When both hashes are equal, one entity
    // serves as both ends, and that state keeps the timestamp of the first record that named it.
    ProvenanceId prior = add_state(record.prior_state_hash);
    ProvenanceId resulting = add_state(record.resulting_state_hash);
    // Dispatches to the add_operation overload for the operation's alternative, so every
    // alternative of the operation variant needs an overload below.
    std::visit([&](const auto& op) { add_operation(op); }, record.operation);
    relate(activity_, ProvRelationType::Used, prior);
    relate(resulting, ProvRelationType::WasGeneratedBy, activity_);
    relate(resulting, ProvRelationType::WasDerivedFrom, prior);
    // Every record gets exactly one association, either to the shared user agent or to the shared
    // engine agent.
    relate(activity_, ProvRelationType::WasAssociatedWith, add_agent(record.source));
  }

  // Moves the graph out, so it is called once, after the last add.
  ProvenanceGraph take() { return std::move(graph_); }

 private:
  // A state is generated at the time of the first record that names it.
  ProvenanceId add_state(const Hash& hash) {
    ProvenanceId id = ProvenanceId::from_state_hash(hash);
    // The check is needed because add_entity replaces an existing node, which would overwrite the
    // state's first generation time.
    if (!graph_.entities.contains(id)) {
      graph_.add_entity(
          {id, {{"state_hash", hash.to_hex()}}, record_->timestamp, ProvEntityType::KnowledgeState});
    }
    return id;
  }

  ProvenanceId add_agent(OperationSource source) {
    // Both user sources map to one agent. Every other source maps to the engine agent, so the
    // graph holds at most these two agents.
    const bool user =
        source == OperationSource::UserExplicit || source == OperationSource::UserImplicit;
    ProvenanceId id(std::string(user ? kUserAgent : kEngineAgent));
    if (!graph_.agents.contains(id)) {
      graph_.add_agent({id, user ? "Human user" : "NUV engine", {},
                        user ? ProvAgentType::User : ProvAgentType::System});
    }
    return id;
  }

  void relate(ProvenanceId subject, ProvRelationType kind, ProvenanceId object) {
    graph_.add_relation({std::move(subject), std::move(object), {}, kind});
  }

  // Adds a concept definition generated by this record's activity.
  ProvenanceId add_definition(ProvenanceId id, ProvAttributes attributes) {
    // Re-adding a version identifier replaces the earlier definition node, because add_entity uses
    // insert_or_assign.
    graph_.add_entity(
        {id, std::move(attributes), record_->timestamp, ProvEntityType::ConceptDefinition});
    return id;
  }

  std::uint32_t current_version(const ConceptId& id) const {
    auto it = versions_.find(id);
    // A concept the chain has not asserted counts as version 1. A Revise of such a concept
    // therefore yields v2, derived from a v1 node that does not exist; the queries skip such
    // missing ends.
    return it == versions_.end() ? 1 : it->second;
  }

  // Adds the next version of a concept, derived from its current one.
  void add_next_version(const ConceptId& id, ProvAttributes attributes) {
    // For example, after an Assert (v1), a Refine makes v2, derived from v1, and a later Revise
    // makes v3, derived from v2.
    const std::uint32_t current = current_version(id);
    versions_[id] = current + 1;
    ProvenanceId next = add_definition(concept_version(id, current + 1), std::move(attributes));
    relate(next, ProvRelationType::WasDerivedFrom, concept_version(id, current));
    relate(next, ProvRelationType::WasGeneratedBy, activity_);
  }

  void add_operation(const op::Assert& op) {
    const Concept& c = op.concept_;
    // Re-asserting a concept resets its count to 1, so the next change produces v2 again and
    // replaces that node.
    versions_[c.id] = 1;
    ProvenanceId v1 =
        add_definition(concept_version(c.id, 1), {{"term", c.term}, {"definition", c.definition}});
    relate(v1, ProvRelationType::WasGeneratedBy, activity_);
  }

  void add_operation(const op::Revise& op) {
    add_next_version(op.concept_id, {{"definition", op.new_definition},
                                     {"change_type", "revise"},
                                     {"conflict_set", joined_ids(op.conflict_set)}});
  }

  // A retraction does not advance the version. It invalidates the current version's node, and
  // later changes continue numbering from it.
  void add_operation(const op::Retract& op) {
    relate(concept_version(op.concept_id, current_version(op.concept_id)),
           ProvRelationType::WasInvalidatedBy, activity_);
  }

  void add_operation(const op::Relate& op) {
    const Relation& r = op.relation;
    // The entity is keyed by the relation's own identifier. Relating the same identifier again
    // replaces the node but adds a second WasGeneratedBy relation.
    ProvenanceId id("nuv:relation:" + r.id.to_string());
    graph_.add_entity({id,
                       {{"from_concept", r.from_concept.to_string()},
                        {"to_concept", r.to_concept.to_string()},
                        {"relation_type", std::string(variant_name(r.relation_type))}},
                       record_->timestamp,
                       ProvEntityType::ConceptRelation});
    relate(id, ProvRelationType::WasGeneratedBy, activity_);
  }

  // A restructure adds no node of its own. Its record still gets its activity, states and agent
  // from add.
  void add_operation(const op::Restructure&) {}

  void add_operation(const op::Refine& op) {
    add_next_version(op.concept_id,
                     {{"definition", op.new_definition}, {"change_type", "refine"}});
  }

  void add_operation(const op::Merge& op) {
    // The merged concept's identifier is recomputed from the record's prior state hash and the
    // merge fields, so the graph depends only on the record. It is not entered in `versions_`, but
    // current_version already answers 1 for it.
    const ConceptId merged = operations::derive_merged_concept_id(
        record_->prior_state_hash, op.concept_ids, op.merged_term, op.merged_definition);
    ProvenanceId v1 = add_definition(concept_version(merged, 1),
                                     {{"term", op.merged_term},
                                      {"definition", op.merged_definition},
                                      {"change_type", "merge"},
                                      {"source_concepts", joined_ids(op.concept_ids)}});
    relate(v1, ProvRelationType::WasGeneratedBy, activity_);
    // Each listed source adds one derivation from its current version, and a source listed twice
    // adds two. The sources' versions are not advanced.
    for (const ConceptId& source : op.concept_ids) {
      relate(v1, ProvRelationType::WasDerivedFrom,
             concept_version(source, current_version(source)));
    }
  }

  void add_operation(const op::Reinforce& op) {
    add_next_version(op.concept_id, {{"change_type", "reinforce"}});
  }

  void add_operation(const op::Split& op) {
    const ProvenanceId source = concept_version(op.concept_id, current_version(op.concept_id));
    const std::string source_text = op.concept_id.to_string();
    for (std::size_t k = 0; k < op.new_concepts.size(); ++k) {
      const auto& [term, definition] = op.new_concepts[k];
      // The position k enters the derivation, so two new concepts with identical term and
      // definition still get distinct identifiers.
      const ConceptId created = operations::derive_split_concept_id(
          record_->prior_state_hash, op.concept_id, static_cast<std::uint32_t>(k), term,
          definition);
      ProvenanceId v1 = add_definition(concept_version(created, 1),
                                       {{"term", term},
                                        {"definition", definition},
                                        {"change_type", "split"},
                                        {"source_concept", source_text}});
      relate(v1, ProvRelationType::WasDerivedFrom, source);
      relate(v1, ProvRelationType::WasGeneratedBy, activity_);
    }
  }

  ProvenanceGraph graph_;
  // Latest version of each concept seen so far in the chain.
  std::map<ConceptId, std::uint32_t> versions_;
  // The record being added, valid only while add runs.
  const EvolutionRecord* record_ = nullptr;
  ProvenanceId activity_;
};

// ---------------------------------------------------------------------------
// PROV-JSON

// The namespace of the engine's own types and attributes.
constexpr const char* kNuvNamespace = "urn:korvale:nuv#";

// Times are written with a "+00:00" offset rather than "Z".
json time_to_json(UtcInstant t) { return serialization::time_text(t, "+00:00"); }

// Sets "nuv:<key>" for every attribute, after the fixed members, so that an
// attribute replaces a fixed member of the same name.
void set_attributes(json& object, const ProvAttributes& attributes) {
  // For example, an agent attribute "agentType" becomes "nuv:agentType" and overwrites the agent
  // kind written by agent_to_json.
  for (const auto& [key, value] : attributes) object["nuv:" + key] = value;
}

json entity_to_json(const ProvEntity& e) {
  json object = {{"prov:type", "nuv:" + std::string(variant_name(e.entity_type))},
                 {"prov:generatedAtTime", time_to_json(e.generated_at)}};
  set_attributes(object, e.attributes);
  return object;
}

json activity_to_json(const ProvActivity& a) {
  json object = {{"prov:type", "nuv:" + std::string(variant_name(a.activity_type))},
                 {"prov:startedAtTime", time_to_json(a.started_at)},
                 {"prov:endedAtTime", time_to_json(a.ended_at)}};
  set_attributes(object, a.attributes);
  return object;
}

json agent_to_json(const ProvAgent& a) {
  // Only the User kind is a prov:Person. Classifiers, models and the system are all software
  // agents, and "nuv:agentType" keeps the exact kind.
  json object = {
      {"prov:type", a.agent_type == ProvAgentType::User ? "prov:Person" : "prov:SoftwareAgent"},
      {"prov:label", a.name},
      {"nuv:agentType", variant_name(a.agent_type)}};
  set_attributes(object, a.attributes);
  return object;
}

template <class Node, class Write>
json section(const std::map<ProvenanceId, Node>& nodes, Write write) {
  json::object_t members;
  // The map is walked in ascending identifier order, so hinting at the end keeps each insertion
  // cheap when that order agrees with the JSON object's key order. When it does not, the hint only
  // costs time.
  for (const auto& [id, node] : nodes) members.emplace_hint(members.end(), id.str(), write(node));
  return members;
}

}  // namespace

std::string_view variant_name(ProvEntityType v) { return kEntityTypeNames[index(v)]; }
std::string_view variant_name(ProvActivityType v) { return kActivityTypeNames[index(v)]; }
std::string_view variant_name(ProvAgentType v) { return kAgentTypeNames[index(v)]; }
std::string_view variant_name(ProvRelationType v) { return kRelationTypeNames[index(v)]; }

ProvenanceId ProvenanceId::from_state_hash(const Hash& hash) {
  // For example, "nuv:state:" followed by the first 16 hex characters of the state hash.
  return ProvenanceId("nuv:state:" + first_16_hex(hash));
}

ProvenanceId ProvenanceId::from_record_position(std::uint64_t position, const Hash& chain_hash) {
  // The position separates records within the chain. For example, the fourth record becomes
  // "nuv:activity:3:<16 hex characters>".
  return ProvenanceId("nuv:activity:" + std::to_string(position) + ":" + first_16_hex(chain_hash));
}

ProvenanceGraph ProvenanceGraph::from_records(std::span<const EvolutionRecord> records) {
  ChainBuilder builder;
  // Positions are indexes into `records`, starting at 0. An empty span gives an empty graph.
  for (std::size_t i = 0; i < records.size(); ++i) builder.add(i, records[i]);
  return builder.take();
}

void ProvenanceGraph::add_entity(ProvEntity entity) {
  // The key is copied out before the node is moved into the map. A node with an existing
  // identifier replaces the old one, so the last one added wins; the two methods below behave the
  // same way.
  ProvenanceId id = entity.id;
  entities.insert_or_assign(std::move(id), std::move(entity));
}

void ProvenanceGraph::add_activity(ProvActivity activity) {
  ProvenanceId id = activity.id;
  activities.insert_or_assign(std::move(id), std::move(activity));
}

void ProvenanceGraph::add_agent(ProvAgent agent) {
  ProvenanceId id = agent.id;
  agents.insert_or_assign(std::move(id), std::move(agent));
}

const ProvenanceId& ProvenanceGraph::end_of(const ProvRelation& relation, End end) {
  return end == kSubject ? relation.subject : relation.object;
}

void ProvenanceGraph::thread(Chains& chains, End end, std::size_t position) {
  // Chains are keyed by a hash of the identifier's text, so one chain may mix identifiers that
  // share a hash, and readers must compare identifiers. For example, relations at positions 2, 5
  // and 9 with one subject form first=2, next_[2][end]=5, next_[5][end]=9, last=9.
  auto [it, fresh] = chains.try_emplace(text_hash(end_of(relations_[position], end)),
                                        Chain{position, position});
  // The link slot is chosen by `end`, so one relation can be threaded into both a subject chain
  // and an object chain. Derivation and association chains both use the subject slot, but a
  // relation belongs to only one of them, by its kind.
  if (!fresh) next_[std::exchange(it->second.last, position)][end] = position;
}

template <class Visit>
void ProvenanceGraph::for_each_in_chain(const Chains& chains, End end, const ProvenanceId& id,
                                        Visit visit) const {
  auto it = chains.find(text_hash(id));
  if (it == chains.end()) return;
  // Links are followed in insertion order until kNone. The equality test drops relations of other
  // identifiers that share the chain's hash.
  for (std::size_t p = it->second.first; p != kNone; p = next_[p][end]) {
    if (end_of(relations_[p], end) == id) visit(relations_[p]);
  }
}

template <class Node>
std::vector<const Node*> ProvenanceGraph::reported_nodes(
    const Chains& chains, End end, const ProvenanceId& id,
    const std::map<ProvenanceId, Node>& nodes) const {
  // The nodes reported are those at the opposite end from `id`. An end with no node in `nodes` is
  // skipped, and one node named by several relations is reported once per relation.
  const End other = end == kSubject ? kObject : kSubject;
  std::vector<const Node*> found;
  for_each_in_chain(chains, end, id, [&](const ProvRelation& r) {
    if (const Node* node = node_at(nodes, end_of(r, other))) found.push_back(node);
  });
  return found;
}

void ProvenanceGraph::add_relation(ProvRelation relation) {
  const std::size_t position = relations_.size();
  const ProvRelationType kind = relation.kind;
  relations_.push_back(std::move(relation));
  // The new relation is the end of any chain it joins, so both of its links start as kNone before
  // thread may link earlier relations to it.
  next_.push_back({kNone, kNone});
  // Only derivations and associations are indexed for queries. Every other kind is kept only for
  // coverage and the PROV-JSON document.
  if (kind == ProvRelationType::WasDerivedFrom) {
    thread(derivations_by_subject_, kSubject, position);
    thread(derivations_by_object_, kObject, position);
  } else if (kind == ProvRelationType::WasAssociatedWith) {
    thread(associations_by_subject_, kSubject, position);
  }
}

std::vector<const ProvEntity*> ProvenanceGraph::derived_from(const ProvenanceId& id) const {
  // Entities that `id` was derived from: the objects of derivations whose subject is `id`.
  return reported_nodes(derivations_by_subject_, kSubject, id, entities);
}

std::vector<const ProvEntity*> ProvenanceGraph::generated_from(const ProvenanceId& id) const {
  // Entities derived from `id`: the subjects of derivations whose object is `id`.
  return reported_nodes(derivations_by_object_, kObject, id, entities);
}

std::vector<const ProvAgent*> ProvenanceGraph::agents_for_activity(const ProvenanceId& id) const {
  return reported_nodes(associations_by_subject_, kSubject, id, agents);
}

// The identifiers on the stack and in the visited set are those of the argument
// and of the relations, which outlive the walk.
std::vector<const ProvEntity*> ProvenanceGraph::lineage(const ProvenanceId& id) const {
  std::vector<const ProvEntity*> found;
  std::unordered_set<std::string_view> visited;
  std::vector<const ProvenanceId*> stack{&id};
  // A depth-first walk up the derivations. For a chain v3 ← v2 ← v1, lineage(v3) gives v2, then
  // v1. A parent is recorded each time a child reaches it, but its own parents are walked only
  // once, and parents with no entity node are neither reported nor followed.
  while (!stack.empty()) {
    const ProvenanceId& current = *stack.back();
    stack.pop_back();
    if (!visited.insert(current.str()).second) continue;
    for_each_in_chain(derivations_by_subject_, kSubject, current, [&](const ProvRelation& r) {
      if (const ProvEntity* parent = node_at(entities, r.object)) {
        found.push_back(parent);
        stack.push_back(&r.object);
      }
    });
  }
  return found;
}

double ProvenanceGraph::coverage() const {
  // An empty graph counts as fully covered.
  if (entities.empty()) return 1.0;
  // The set holds pointers to the map's keys, so an entity that is the subject of several such
  // relations is counted once.
  std::set<const ProvenanceId*> covered;
  for (const ProvRelation& r : relations_) {
    if (r.kind != ProvRelationType::WasGeneratedBy && r.kind != ProvRelationType::WasDerivedFrom) {
      continue;
    }
    auto it = entities.find(r.subject);
    if (it != entities.end()) covered.insert(&it->first);
  }
  // For example, 3 covered entities out of 4 give 0.75.
  return static_cast<double>(covered.size()) / static_cast<double>(entities.size());
}

json ProvenanceGraph::to_prov_json() const {
  json document = {
      {"prefix",
       {{"nuv", kNuvNamespace},
        {"prov", "http://www.w3.org/ns/prov#"},
        {"xsd", "http://www.w3.org/2001/XMLSchema#"}}},
      {"entity", section(entities, entity_to_json)},
      {"activity", section(activities, activity_to_json)},
      {"agent", section(agents, agent_to_json)},
  };
  // All six relation sections are written, even when they are empty.
  for (const RelationSection& s : kRelationSections) document[s.section] = json::object();
  for (std::size_t j = 0; j < relations_.size(); ++j) {
    const ProvRelation& r = relations_[j];
    const RelationSection& s = kRelationSections[index(r.kind)];
    // The relation's attributes come first, so the two role members written next overwrite an
    // attribute of the same name.
    json entry(json::object_t(r.attributes.begin(), r.attributes.end()));
    entry[s.subject_role] = r.subject.str();
    entry[s.object_role] = r.object.str();
    // Each relation is keyed by its position, for example "_:r0" for the first.
    document[s.section]["_:r" + std::to_string(j)] = std::move(entry);
  }
  return document;
}

}  // namespace korvale
