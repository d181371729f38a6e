// Justification and record chain: term keys, the scores of an applied operation,
// evolution records and their chain hash, and the merged-concept identifier.
#include "korvale/operations.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <limits>
#include <vector>

#include "korvale/error.h"
#include "korvale/serialization.h"

namespace korvale::operations {
namespace {

constexpr std::string_view kMergeConceptTag = "korvale.op.merge.concept.v1";
constexpr std::string_view kSplitConceptTag = "korvale.op.split.concept.v1";

}  // namespace

Hash compute_structure_hash(const StructureMap& structure) {
  std::string out;
  serialization::write_structure_map(out, structure);
  return serialization::compute_hash(out);
}

std::string normalize_term(std::string_view term) {
  if (term.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw InternalFault("term too long to normalize");
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(term.data(), static_cast<std::int32_t>(term.size())));
  std::int32_t begin = 0;
  std::int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) {
    begin = text.moveIndex32(begin, 1);
  }
  while (end > begin && u_isUWhiteSpace(text.char32At(end - 1))) {
    end = text.moveIndex32(end, -1);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString key;
  if (U_SUCCESS(status)) key = nfc->normalize(text.tempSubStringBetween(begin, end), status);
  if (U_FAILURE(status)) throw InternalFault("Unicode normalization failed");
  key.toLower(icu::Locale::getRoot());
  std::string out;
  key.toUTF8String(out);
  return out;
}

double normalize_f64_for_json(double x) {
  std::string text;
  serialization::write_f64(text, x);
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw InternalFault("f64 deserialization should never fail");
  }
  return value;
}

EvolutionRecord build_evolution_record(EvolutionOperation operation, const ApplyCtx& ctx,
                                       UtcInstant timestamp, const Hash& prior_state_hash,
                                       const Hash& resulting_state_hash,
                                       OperationJustification justification) {
  EvolutionRecord record{RecordId::new_v4(),   std::move(operation),
                         timestamp,            ctx.source,
                         prior_state_hash,     resulting_state_hash,
                         Hash{},               std::move(justification)};
  record.chain_hash = recompute_chain_hash(record, ctx.prev_chain_hash);
  return record;
}

void write_chain_hash_input(std::string& out, const EvolutionRecord& record) {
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
  std::string input(serialization::raw_bytes(prev_chain_hash));
  write_chain_hash_input(input, record);
  return serialization::compute_hash(input);
}

ConceptId derive_merged_concept_id(const Hash& prior_state_hash,
                                   std::span<const ConceptId> concept_ids,
                                   std::string_view merged_term,
                                   std::string_view merged_definition) {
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
  const std::string position = serialization::be32(index);
  return ConceptId{serialization::derive_uuid(
      kSplitConceptTag, {serialization::raw_bytes(prior_state_hash),
                         serialization::raw_bytes(concept_id.uuid), position, term, definition})};
}

}  // namespace korvale::operations
