// The provenance graph of a knowledge state, in the vocabulary of W3C PROV:
// entities (states, concept versions, relations), activities (evolution
// operations, or activities a caller adds), agents and typed relations.
//
// A graph is a plain value. Nodes are kept in maps ordered by identifier, one
// node per identifier, a new one replacing the old; relations are kept in the
// order they were added, repeats included, and nothing ties them to the maps: a
// relation may name identifiers no map holds. Nothing here fails. Queries read
// the graph only and return pointers into it, valid until the graph changes;
// an index kept beside the relations lets each query read only the relations
// it follows, whatever the size of the graph. Reading from several threads at
// once is safe; changing needs exclusive access.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvale/types.h"

namespace korvale {

// The identifier of a PROV node: a text ordered by its bytes, so that the
// activity of position 10 sorts before that of position 2.
class ProvenanceId {
 public:
  ProvenanceId() = default;
  explicit ProvenanceId(std::string text) : text_(std::move(text)) {}

  // Returns "nuv:state:" and the first 16 hexadecimal digits of the hash.
  static ProvenanceId from_state_hash(const Hash& hash);
  // Returns "nuv:activity:<position>:" and the first 16 hexadecimal digits of
  // the chain hash.
  static ProvenanceId from_record_position(std::uint64_t position, const Hash& chain_hash);

  const std::string& str() const { return text_; }

  friend bool operator==(const ProvenanceId&, const ProvenanceId&) = default;
  friend std::strong_ordering operator<=>(const ProvenanceId& a, const ProvenanceId& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

enum class ProvEntityType : std::uint8_t { ConceptDefinition, KnowledgeState, Evidence, ConceptRelation };
enum class ProvActivityType : std::uint8_t { EvolutionOperation, ClassificationDecision };
enum class ProvAgentType : std::uint8_t { User, System, EmbeddingClassifier, NliClassifier, LlmModel };
enum class ProvRelationType : std::uint8_t {
  WasGeneratedBy, Used, WasDerivedFrom, WasAttributedTo, WasAssociatedWith, WasInvalidatedBy
};

// Names of the values (PascalCase), as the PROV-JSON document writes them.
std::string_view variant_name(ProvEntityType v);
std::string_view variant_name(ProvActivityType v);
std::string_view variant_name(ProvAgentType v);
std::string_view variant_name(ProvRelationType v);

using ProvAttributes = std::map<std::string, std::string>;

struct ProvEntity {
  ProvenanceId id;
  ProvAttributes attributes;
  UtcInstant generated_at;
  ProvEntityType entity_type = ProvEntityType::ConceptDefinition;

  friend bool operator==(const ProvEntity&, const ProvEntity&) = default;
};

struct ProvActivity {
  ProvenanceId id;
  ProvAttributes attributes;
  UtcInstant started_at;
  UtcInstant ended_at;
  ProvActivityType activity_type = ProvActivityType::EvolutionOperation;

  friend bool operator==(const ProvActivity&, const ProvActivity&) = default;
};

struct ProvAgent {
  ProvenanceId id;
  std::string name;
  ProvAttributes attributes;
  ProvAgentType agent_type = ProvAgentType::System;

  friend bool operator==(const ProvAgent&, const ProvAgent&) = default;
};

// `subject` is the first node of the relation (the generated entity, the
// activity that used, the derived entity, ...), `object` the second.
struct ProvRelation {
  ProvenanceId subject;
  ProvenanceId object;
  ProvAttributes attributes;
  ProvRelationType kind = ProvRelationType::WasGeneratedBy;

  friend bool operator==(const ProvRelation&, const ProvRelation&) = default;
};

// The maps are open for reading and for the adding operations' callers; the
// relation list is read through `relations()` and grows only by `add_relation`,
// which keeps the queries' index in step with it.
class ProvenanceGraph {
 public:
  std::map<ProvenanceId, ProvEntity> entities;
  std::map<ProvenanceId, ProvActivity> activities;
  std::map<ProvenanceId, ProvAgent> agents;

  // Returns the graph of the records, in chain order: one activity per record,
  // one entity per state hash, per concept version and per relation created,
  // the agents of the records' sources, and the relations between them. Reads
  // the records only; checks nothing.
  static ProvenanceGraph from_records(std::span<const EvolutionRecord> records);

  // The relations in the order they were added, repeats included.
  const std::vector<ProvRelation>& relations() const { return relations_; }

  // Store the node under its identifier, replacing a node stored there.
  void add_entity(ProvEntity entity);
  void add_activity(ProvActivity activity);
  void add_agent(ProvAgent agent);
  // Appends the relation, unchecked.
  void add_relation(ProvRelation relation);

  // Returns the entities that `id` was derived from, one per WasDerivedFrom
  // relation with subject `id` whose object is an entity, in relation order.
  std::vector<const ProvEntity*> derived_from(const ProvenanceId& id) const;
  // Returns the entities derived from `id`, likewise.
  std::vector<const ProvEntity*> generated_from(const ProvenanceId& id) const;
  // Returns the agents of the WasAssociatedWith relations of the activity.
  std::vector<const ProvAgent*> agents_for_activity(const ProvenanceId& id) const;
  // Returns every ancestor over WasDerivedFrom relations, depth first, in order
  // of discovery: an ancestor is reported each time a relation leads to it, but
  // its own parents are scanned once.
  std::vector<const ProvEntity*> lineage(const ProvenanceId& id) const;
  // Returns the fraction of entities that are the subject of a WasGeneratedBy or
  // WasDerivedFrom relation; 1.0 when there are no entities.
  double coverage() const;

  // Returns the PROV-JSON document: "prefix", the three node sections keyed by
  // identifier and the six relation sections, whose entries are keyed "_:r<j>"
  // with j the relation's position in `relations()`. Times end in +00:00.
  nlohmann::json to_prov_json() const;

 private:
  // One end of a relation.
  enum End : std::uint8_t { kSubject, kObject };
  // The first and last position of a chain of relations.
  struct Chain {
    std::size_t first;
    std::size_t last;
  };
  // Chains by the hash of an identifier's text.
  using Chains = std::unordered_map<std::size_t, Chain>;

  static const ProvenanceId& end_of(const ProvRelation& relation, End end);
  // Appends the relation at `position` to the chain of its `end` in `chains`.
  void thread(Chains& chains, End end, std::size_t position);
  // Calls `visit` with each relation of the chain of `id` in `chains` whose
  // `end` is `id`, in list order.
  template <class Visit>
  void for_each_in_chain(const Chains& chains, End end, const ProvenanceId& id, Visit visit) const;
  // Returns the nodes named by the other end of each of those relations, where
  // the node exists.
  template <class Node>
  std::vector<const Node*> reported_nodes(const Chains& chains, End end, const ProvenanceId& id,
                                          const std::map<ProvenanceId, Node>& nodes) const;

  std::vector<ProvRelation> relations_;
  // The relations each query reads, threaded into one chain per identifier at
  // the end the query matches, in list order, so that a query costs what it
  // reads rather than the length of the list. Identifiers whose texts hash
  // alike share a chain; a walk skips the relations whose end differs. Nodes
  // are looked up when a query runs, so adding or replacing one needs no index
  // work.
  Chains derivations_by_subject_;
  Chains derivations_by_object_;
  Chains associations_by_subject_;
  // For the relation at each position, the next position of its chain by
  // subject and by object; kNone ends a chain.
  static constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::array<std::size_t, 2>> next_;
};

}  // namespace korvale
