// Justification and record chain: term keys, the scores of an applied operation,
// evolution records and their chain hash, and the merged-concept identifier.
#include "korvale/operations.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "korvale/diff.h"
#include "korvale/error.h"
#include "korvale/serialization.h"
#include "korvale/structure.h"
#include "korvale/unicode.h"

namespace korvale::operations {
namespace {

// Domain tags keeping merged and split concept ids apart; changing one changes every id replay
// derives under it.
constexpr std::string_view kMergeConceptTag = "korvale.op.merge.concept.v1";
constexpr std::string_view kSplitConceptTag = "korvale.op.split.concept.v1";

// The justification's agm_type by operation kind (the variant index).
constexpr AgmType kAgmTypes[] = {
    AgmType::Expansion, AgmType::Revision,  AgmType::Contraction,
    AgmType::Expansion, AgmType::Revision,  AgmType::Expansion,
    AgmType::Revision,  AgmType::Expansion, AgmType::Revision,
};
// Only the count is checked. The entries must also follow the order of EvolutionOperation's
// alternatives, because build_justification indexes the table by operation.index().
static_assert(std::size(kAgmTypes) == std::variant_size_v<EvolutionOperation>);

// The comparisons of the two states that the scores share, each computed at
// most once: Revise and Retract need the diff twice, Restructure the delta.
class Comparison {
 public:
  // A Comparison holds references only, so it must not outlive either state.
  Comparison(const KnowledgeState& before, const KnowledgeState& after)
      : before_(before), after_(after) {}

  const KnowledgeState& before() const { return before_; }
  const KnowledgeState& after() const { return after_; }

  // Computed on first use and cached, so later calls reuse the same diff.
  const StateDiff& state_diff() {
    if (!diff_) diff_ = diff::diff(before_, after_);
    return *diff_;
  }

  double structure_delta() {
    if (!delta_) delta_ = structure::structure_delta(before_.structure, after_.structure);
    return *delta_;
  }

 private:
  const KnowledgeState& before_;
  const KnowledgeState& after_;
  std::optional<StateDiff> diff_;
  std::optional<double> delta_;
};

// max(n, 1) as a double; sizes convert exactly.
double divisor(std::size_t n) { return static_cast<double>(std::max<std::size_t>(n, 1)); }

// Computes 1 - (parts + 1) / concepts, clamped at zero, with concepts counted before the
// operation. E.g. merging 2 of 10 concepts gives 1 - 3/10 = 0.7; merging 3 of 3 gives a negative
// value, which clamps to 0.
double consolidation_minimality(std::size_t parts, std::size_t concepts) {
  return std::max(0.0, 1.0 - static_cast<double>(parts + 1) / divisor(concepts));
}

double minimality(Comparison& cmp, const EvolutionOperation& operation) {
  const std::size_t concepts = cmp.before().concepts.size();
  const std::size_t relations = cmp.before().relations.size();
  if (std::holds_alternative<op::Revise>(operation)) {
    const StateDiff& d = cmp.state_diff();
    // Revise scores the share of prior concepts that the diff reports as modified.
    return 1.0 - static_cast<double>(d.concepts_modified.size()) / divisor(concepts);
  }
  if (std::holds_alternative<op::Retract>(operation)) {
    const StateDiff& d = cmp.state_diff();
    // Retract weighs removed concepts and relations against both prior totals. E.g. if the diff
    // reports one concept and two relations removed from 5 concepts and 5 relations, the score is
    // 1 - 3/10 = 0.7.
    return 1.0 - static_cast<double>(d.concepts_removed.size() + d.relations_removed.size()) /
                     divisor(concepts + relations);
  }
  if (std::holds_alternative<op::Restructure>(operation)) return 1.0 - cmp.structure_delta();
  if (const auto* merge = std::get_if<op::Merge>(&operation)) {
    return consolidation_minimality(merge->concept_ids.size(), concepts);
  }
  if (const auto* split = std::get_if<op::Split>(&operation)) {
    return consolidation_minimality(split->new_concepts.size(), concepts);
  }
  // Assert, Relate, Refine and Reinforce score 1.0.
  return 1.0;
}

// The evidence list of the operation that its justification copies.
struct JustifiedEvidence {
  std::vector<EvidenceRef> operator()(const op::Assert& o) const {
    return o.concept_.source_evidence;
  }
  std::vector<EvidenceRef> operator()(const op::Revise& o) const { return o.evidence; }
  // Retract and Restructure carry no evidence, so their justification lists none.
  std::vector<EvidenceRef> operator()(const op::Retract&) const { return {}; }
  std::vector<EvidenceRef> operator()(const op::Relate& o) const { return o.relation.evidence; }
  std::vector<EvidenceRef> operator()(const op::Restructure&) const { return {}; }
  std::vector<EvidenceRef> operator()(const op::Refine& o) const { return o.evidence; }
  std::vector<EvidenceRef> operator()(const op::Merge& o) const { return o.evidence; }
  std::vector<EvidenceRef> operator()(const op::Reinforce& o) const { return o.evidence; }
  std::vector<EvidenceRef> operator()(const op::Split& o) const { return o.evidence; }
};

std::optional<double> content_shift(Comparison& cmp) {
  // Equal concept maps give no score rather than 0, so the justification leaves the field empty.
  if (cmp.before().concepts == cmp.after().concepts) return std::nullopt;
  const StateDiff& d = cmp.state_diff();
  const std::size_t changed =
      d.concepts_added.size() + d.concepts_removed.size() + d.concepts_modified.size();
  // Added, removed and modified concepts are counted over the prior count; e.g. if the diff
  // reports one added concept against four before, the score is 0.25.
  return normalize_f64_for_json(static_cast<double>(changed) /
                                divisor(cmp.before().concepts.size()));
}

std::optional<double> structure_delta_score(Comparison& cmp) {
  // This is also left empty when the structure is unchanged.
  if (cmp.before().structure == cmp.after().structure) return std::nullopt;
  return normalize_f64_for_json(cmp.structure_delta());
}

}  // namespace

Hash compute_structure_hash(const StructureMap& structure) {
  // Hashes the map's serialized form; Restructure compares this with the operation's
  // old_structure_hash.
  serialization::Buffer out;
  serialization::write_structure_map(out, structure);
  return serialization::compute_hash(out.view());
}

std::string normalize_term(std::string_view term) {
  // ASCII terms take the byte-wise path, which gives the same key as trimming, NFC and lowercasing
  // would, without the Unicode library.
  if (is_ascii(term)) {
    // The string is sized to the term and then shrunk to the key, which is never longer.
    std::string key(term.size(), '\0');
    key.resize(write_ascii_term_key(term, key.data()));
    return key;
  }
  // Other terms are trimmed of White_Space, then NFC-normalized and lowercased, so case and
  // surrounding space never separate two terms.
  return unicode::to_nfc_lower(unicode::trim_white_space(term));
}

bool is_ascii(std::string_view text) {
  // True when no byte has its high bit set; empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// ASCII text is its own NFC form, its White_Space characters are 9 to 13 and the
// space, and its full lowercase mapping changes only A to Z.
std::size_t write_ascii_term_key(std::string_view term, char* key) {
  constexpr std::string_view kWhiteSpace = "\t\n\v\f\r ";
  const std::size_t begin = term.find_first_not_of(kWhiteSpace);
  // An empty or all-white-space term has an empty key, so two such terms clash with each other.
  if (begin == std::string_view::npos) return 0;
  const std::size_t end = term.find_last_not_of(kWhiteSpace) + 1;
  // Inner white space is kept; e.g. "  Foo Bar\t" writes "foo bar" and returns 7. `key` needs room
  // for term.size() bytes.
  for (std::size_t i = begin; i < end; ++i) {
    const char c = term[i];
    key[i - begin] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return end - begin;
}

double compute_minimality(const KnowledgeState& before, const EvolutionOperation& operation,
                          const KnowledgeState& after) {
  // This builds its own Comparison, so its diff is not shared with a later build_justification.
  Comparison cmp(before, after);
  return minimality(cmp, operation);
}

double normalize_f64_for_json(double x) {
  // Writes x as the serializer's text and parses it back, so the returned value is exactly the
  // number that text denotes, and a record read back from its text holds the same score.
  serialization::Buffer buffer;
  serialization::write_f64(buffer, x);
  std::string_view text = buffer.view();
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A parse error or leftover text means the writer and from_chars disagree; this is raised as an
  // internal fault.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw InternalFault("f64 deserialization should never fail");
  }
  return value;
}

OperationJustification build_justification(const KnowledgeState& before,
                                           const EvolutionOperation& operation,
                                           const KnowledgeState& after) {
  Comparison cmp(before, after);
  OperationJustification j;
  j.agm_type = kAgmTypes[operation.index()];
  // One Comparison serves all three scores, so the diff and the structure delta are each computed
  // at most once.
  j.minimality_score = normalize_f64_for_json(minimality(cmp, operation));
  j.content_shift_score = content_shift(cmp);
  j.structure_delta_score = structure_delta_score(cmp);
  j.evidence_refs = std::visit(JustifiedEvidence{}, operation);
  return j;
}

EvolutionRecord build_evolution_record(EvolutionOperation operation, const ApplyCtx& ctx,
                                       UtcInstant timestamp, const Hash& prior_state_hash,
                                       const Hash& resulting_state_hash,
                                       OperationJustification justification) {
  // The record id is random, but neither it nor the chain hash enters the chain hash input, so
  // replay reproduces the chain hash despite a fresh id.
  EvolutionRecord record{
      RecordId::new_v4(), std::move(operation), timestamp, ctx.source,
      prior_state_hash,   resulting_state_hash, Hash{},    std::move(justification)};
  // The previous record's chain hash, or genesis for the first record, links this record into the
  // chain.
  record.chain_hash = recompute_chain_hash(record, ctx.prev_chain_hash);
  return record;
}

void write_chain_hash_input(serialization::Buffer& out, const EvolutionRecord& record) {
  // Key names and their order are fixed here. Changing them changes every chain hash, and records
  // made before would then fail verification.
  out += "{\"operation\":";
  serialization::write_operation(out, record.operation);
  out += ",\"timestamp\":\"";
  serialization::write_time_text(out, record.timestamp, "Z");
  out += "\",\"source\":";
  serialization::write_str(out, variant_name(record.source));
  out += ",\"prior_state_hash\":";
  serialization::write_hash(out, record.prior_state_hash);
  out += ",\"resulting_state_hash\":";
  serialization::write_hash(out, record.resulting_state_hash);
  out += ",\"justification\":";
  serialization::write_justification(out, record.justification);
  out += '}';
}

Hash recompute_chain_hash(const EvolutionRecord& record, const Hash& prev_chain_hash) {
  serialization::Buffer input;
  // The previous chain hash goes first, as raw bytes, so altering any record changes every chain
  // hash after it.
  input += serialization::raw_bytes(prev_chain_hash);
  write_chain_hash_input(input, record);
  return serialization::compute_hash(input.view());
}

ConceptId derive_merged_concept_id(const Hash& prior_state_hash,
                                   std::span<const ConceptId> concept_ids,
                                   std::string_view merged_term,
                                   std::string_view merged_definition) {
  // Parts are the prior state hash, the term, the definition, then each source id in the given
  // order; a repeated id is hashed each time it occurs.
  std::vector<std::string_view> parts;
  parts.reserve(3 + concept_ids.size());
  parts.push_back(serialization::raw_bytes(prior_state_hash));
  parts.push_back(merged_term);
  parts.push_back(merged_definition);
  for (const ConceptId& id : concept_ids) parts.push_back(serialization::raw_bytes(id.uuid));
  return ConceptId{serialization::derive_uuid(kMergeConceptTag, parts)};
}

ConceptId derive_split_concept_id(const Hash& prior_state_hash, const ConceptId& concept_id,
                                  std::uint32_t index, std::string_view term,
                                  std::string_view definition) {
  // The index is encoded by be32 before hashing, so each position gives a different input even for
  // equal term and definition.
  const std::string position = serialization::be32(index);
  return ConceptId{serialization::derive_uuid(
      kSplitConceptTag, {serialization::raw_bytes(prior_state_hash),
                         serialization::raw_bytes(concept_id.uuid), position, term, definition})};
}

}  // namespace korvale::operations
