// Justification and record chain: term keys, the scores of an applied operation,
// evolution records and their chain hash, and the merged-concept identifier.
//
// Every function here is pure and returns a new value; none returns an error.
// Scores that enter records are computed in a fixed order of operations, since
// chain hashes depend on their exact bits. The only failures are InternalFaults
// on paths that valid data never reaches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvale/serialization.h"
#include "korvale/types.h"

namespace korvale::operations {

// Returns SHA-256 of the structure map in the hash-input encoding.
Hash compute_structure_hash(const StructureMap& structure);

// Returns the comparison key of a term: leading and trailing White_Space removed,
// then Normalization Form C, then the full lowercase mapping of the root locale
// (final sigma included). The key of every duplicate-term check.
std::string normalize_term(std::string_view term);

// Returns true iff every byte of the text is ASCII.
bool is_ascii(std::string_view text);

// Writes normalize_term(term) of an ASCII term to `key`, which has room for
// term.size() bytes, and returns its size. Needs no allocation, for callers
// that look a key up for every concept of a state.
std::size_t write_ascii_term_key(std::string_view term, char* key);

// Returns the minimality score of an operation that turned `before` into `after`:
// 1.0 for an untouched state, lower the more of it the operation changed.
double compute_minimality(const KnowledgeState& before, const EvolutionOperation& operation,
                          const KnowledgeState& after);

// Returns the value a JSON write and read-back of x yields, which is what records
// store. x must be finite; otherwise throws InternalFault.
double normalize_f64_for_json(double x);

// Returns the justification of an operation that turned `before` into `after`.
OperationJustification build_justification(const KnowledgeState& before,
                                           const EvolutionOperation& operation,
                                           const KnowledgeState& after);

// Returns a record with a fresh random id, the context's source, and its chain
// hash computed from ctx.prev_chain_hash.
EvolutionRecord build_evolution_record(EvolutionOperation operation, const ApplyCtx& ctx,
                                       UtcInstant timestamp, const Hash& prior_state_hash,
                                       const Hash& resulting_state_hash,
                                       OperationJustification justification);

// Appends the part of the record that its chain hash covers, as compact JSON:
// operation, timestamp, source, both state hashes and justification (not the id
// or the stored chain hash).
void write_chain_hash_input(serialization::Buffer& out, const EvolutionRecord& record);

// Returns the chain hash of the record when it follows `prev_chain_hash`: SHA-256
// of those 32 bytes followed by the record's chain hash input.
Hash recompute_chain_hash(const EvolutionRecord& record, const Hash& prev_chain_hash);

// Returns the identifier of the concept that a Merge of these sources, applied to
// the state with hash `prior_state_hash`, creates. Order and repeats of the
// sources matter; texts are taken as given.
ConceptId derive_merged_concept_id(const Hash& prior_state_hash,
                                   std::span<const ConceptId> concept_ids,
                                   std::string_view merged_term,
                                   std::string_view merged_definition);

// Returns the identifier of the new concept at `index` of a Split of `concept_id`
// into (term, definition), applied to the state with hash `prior_state_hash`.
ConceptId derive_split_concept_id(const Hash& prior_state_hash, const ConceptId& concept_id,
                                  std::uint32_t index, std::string_view term,
                                  std::string_view definition);

}  // namespace korvale::operations
