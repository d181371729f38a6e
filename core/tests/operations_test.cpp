/*
 * Tests the operations functions: turning terms into keys, checking doubles for JSON, building
 * evolution records with their chain hash, and deriving ids for merged and split concepts. The
 * chain hash tests build one fixed record through alpha_record and check both the exact hash input
 * and the hash it yields. The derived id tests rebuild each expected id by hand with derived() and
 * compare it with the library's result, so any change to the byte layout of the input fails.
 */
#include "korvale/operations.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cmath>
#include <limits>

#include "korvale/error.h"
#include "korvale/serialization.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::id;
using testing::jan2;

// Two fixed concept ids that differ only in their last byte, so the order of a pair of them can be
// told apart in merge ids.
const ConceptId kC1 = id<ConceptId>("00000000-0000-4000-8000-000000000001");
const ConceptId kC2 = id<ConceptId>("00000000-0000-4000-8000-000000000002");

// Hash of a default-constructed state, used as the prior state hash of the first record.
Hash empty_state_hash() { return serialization::state_hash(KnowledgeState{}); }

// Dereferences the optional without a check, so it is only for literal hex that is known to parse.
Hash hex(std::string_view text) { return *Hash::from_hex(text); }

struct TermCase {
  std::string term;
  std::string key;
};

TEST(NormalizeTerm, TrimsComposesAndLowercases) {
  using namespace std::string_literals;
  // Each case pairs a raw term with its key: Unicode white space (no-break, ideographic, next
  // line, line separator) is trimmed while the zero width space is kept; e plus a combining acute
  // composes to one é; case is lowered with root rules. The s suffix keeps embedded NULs in the
  // string, so " \0 " trims to a lone NUL.
  const TermCase cases[] = {
      {" \t\n\v\f\r\u00a0Alpha\u3000\u2003 ", "alpha"},
      {"\u0085Beta\u2028", "beta"},
      {"  Two   Words  ", "two   words"},
      {" \t\u00a0\u3000", ""},
      {"", ""},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not White_Space
      {"Caf\u0065\u0301", "caf\u00e9"},
      {"CAF\u00c9", "caf\u00e9"},
      {"\u2126", "\u03c9"},                                      // ohm sign
      {"\uff21\uff22", "\uff41\uff42"},                          // full width, no folding
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u03a3\u039f\u03a3 \u03a3\u039f\u03a3", "\u03c3\u03bf\u03c2 \u03c3\u03bf\u03c2"},
      {"Stra\u00dfe", "stra\u00dfe"},       // lowercase, not case folding
      {"\u0130stanbul", "i\u0307stanbul"},  // root locale, not Turkish
      {"\uFB01", "\uFB01"},                 // ligature kept
      {"A\0B"s, "a\0b"s},
      {" \0 "s, "\0"s},
      {"\u00c9\0B"s, "\u00e9\0b"s},
      {"\u3000\0\u00a0"s, "\0"s},
  };
  for (const TermCase& c : cases) {
    EXPECT_EQ(operations::normalize_term(c.term), c.key) << "term: " << c.term;
  }
}

// Changes the process-wide ICU default locale, so it puts the saved one back before the check.
// That way a failing expectation cannot leave Turkish rules active for later tests.
TEST(NormalizeTerm, IgnoresTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string key = operations::normalize_term("\u00c9I");
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(key, "\u00e9i");
}

// ASCII terms take a shorter road than the rest; both must agree. The text with
// É in place of Q goes through the full Unicode road.
TEST(NormalizeTerm, AsciiAgreesWithTheUnicodeRoad) {
  // Every ASCII byte, including NUL and the control characters, is placed at both ends, so
  // trimming is tested on the fast path and on the Unicode path.
  for (int b = 0; b < 128; ++b) {
    const std::string c(1, static_cast<char>(b));
    std::string unicode = operations::normalize_term(c + "x\u00c9Y" + c);
    // é takes two bytes in UTF-8, so two bytes are replaced by the single q that the ASCII run
    // produces from Q.
    unicode.replace(unicode.find("\u00e9"), 2, "q");
    EXPECT_EQ(operations::normalize_term(c + "xQY" + c), unicode) << "byte " << b;
  }
}

// Each value must come back exactly, including the subnormal 5e-324 and values next to 1/3, 2/3
// and 0.2.
TEST(NormalizeF64ForJson, ReturnsTheValueThatReadsBack) {
  const double values[] = {1.0,  0.0,   0.625,  2.0 / 3.0, 1.0 - 1.0 / 3.0,    0.1 + 0.2, 1e-7,
                           1e16, 1e300, 5e-324, -2.5,      0.19999999999999998};
  for (double x : values) {
    double y = operations::normalize_f64_for_json(x);
    EXPECT_EQ(y, x);
  }
  // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign bit is checked on its own.
  EXPECT_TRUE(std::signbit(operations::normalize_f64_for_json(-0.0)));
}

TEST(NormalizeF64ForJson, NonFiniteIsAnInternalFault) {
  for (double x :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // NaN and infinity must throw InternalFault with this exact message. If nothing is thrown,
    // ADD_FAILURE reports it; a different exception type would end the test with an error.
    try {
      operations::normalize_f64_for_json(x);
      ADD_FAILURE() << "no fault for " << x;
    } catch (const InternalFault& fault) {
      EXPECT_STREQ(fault.what(), "f64 deserialization should never fail");
    }
  }
}

// The record of asserting "alpha" into an empty state at 2024-01-02T03:04:06Z.
EvolutionRecord alpha_record() {
  Concept alpha{kC1, "alpha", "first letter", 1.0, ConceptStatus::Active, jan2(500'000'000), {}};
  OperationJustification j{AgmType::Expansion, 1.0, 1.0, std::nullopt, {}};
  // A zero previous chain hash makes this the first record of a chain.
  ApplyCtx ctx{Hash{}, std::nullopt, OperationSource::UserExplicit};
  // The timestamp 1704164646 seconds shows up as 03:04:06Z in the hash input.
  return operations::build_evolution_record(
      op::Assert{alpha}, ctx, UtcInstant{1704164646, 0}, empty_state_hash(),
      hex("c00b7cad5b6c274b7272efcfb36b44dfb07ec9ea37919736765c68b4050d88ee"), j);
}

// The hash input is JSON text of 691 bytes: the operation comes first, then the timestamp and
// source, then the state hashes as arrays of decimal byte values, and the justification last.
TEST(ChainHash, WorkedExample) {
  EvolutionRecord record = alpha_record();
  serialization::Buffer buffer;
  operations::write_chain_hash_input(buffer, record);
  const std::string input(buffer.view());
  EXPECT_EQ(input.size(), 691u);
  EXPECT_EQ(input.substr(0, 60), R"({"operation":{"Assert":{"concept":{"id":"00000000-0000-4000-)");
  EXPECT_NE(input.find(R"("timestamp":"2024-01-02T03:04:06Z","source":"UserExplicit")"),
            std::string::npos);
  // The resulting_state_hash array holds the same bytes as the hex passed in alpha_record, written
  // in decimal: c0 is 192 and 0b is 11.
  const std::string tail =
      R"(,"resulting_state_hash":[192,11,124,173,91,108,39,75,114,114,239,207,179,107,68,223,)"
      R"(176,126,201,234,55,145,151,54,118,92,104,180,5,13,136,238],"justification":)"
      R"({"agm_type":"Expansion","minimality_score":1.0,"content_shift_score":1.0,)"
      R"("structure_delta_score":null,"evidence_refs":[]}})";
  EXPECT_TRUE(input.ends_with(tail)) << input;
  EXPECT_EQ(record.chain_hash.to_hex(),
            "cf4b37bdcc426a00452ebe18f98b812dae2e9ecafb5d79173447d3d3d6d62ecb");
  // Recomputing from a zero previous hash gives back the stored hash, because
  // build_evolution_record chained from the context's Hash{}.
  EXPECT_EQ(operations::recompute_chain_hash(record, Hash{}), record.chain_hash);
  EXPECT_EQ(record.source, OperationSource::UserExplicit);
  EXPECT_EQ(record.timestamp, (UtcInstant{1704164646, 0}));
}

TEST(ChainHash, CoversEverythingButTheId) {
  const EvolutionRecord original = alpha_record();
  const Hash stored = original.chain_hash;

  // A new id and a zeroed chain_hash field leave the hash unchanged, so neither of them is part of
  // the input.
  EvolutionRecord renamed = original;
  renamed.id = RecordId::new_v4();
  renamed.chain_hash = Hash{};
  EXPECT_EQ(operations::recompute_chain_hash(renamed, Hash{}), stored);

  Hash other_prev;
  other_prev.bytes[31] = 1;
  EXPECT_NE(operations::recompute_chain_hash(original, other_prev), stored);

  // Six copies, each with one field changed, and each change must move the hash.
  std::vector<EvolutionRecord> altered(6, original);
  std::get<op::Assert>(altered[0].operation).concept_.source_evidence.push_back({1, "x"});
  altered[1].timestamp.nanos = 1;
  altered[2].source = OperationSource::UserImplicit;
  altered[3].prior_state_hash.bytes[0] ^= 1;
  altered[4].resulting_state_hash.bytes[0] ^= 1;
  // A null structure_delta_score and 0.0 must hash differently.
  altered[5].justification.structure_delta_score = 0.0;
  for (const EvolutionRecord& r : altered) {
    EXPECT_NE(operations::recompute_chain_hash(r, Hash{}), stored);
  }
}

TEST(ChainHash, BuildDrawsFreshIdsAndChainsFromTheContext) {
  EvolutionRecord a = alpha_record();
  EvolutionRecord b = alpha_record();
  // The ids are random, yet the chain hashes match because the id is not hashed. The high nibble
  // of byte 6 is the UUID version, 4 here.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.chain_hash, b.chain_hash);
  EXPECT_EQ(a.id.uuid.bytes[6] >> 4, 4);

  // Chaining from a's hash with another source must give a different hash, and one that
  // recompute_chain_hash reproduces from a's hash.
  ApplyCtx ctx{a.chain_hash, std::nullopt, OperationSource::SystemRestructure};
  EvolutionRecord next = operations::build_evolution_record(
      a.operation, ctx, a.timestamp, a.prior_state_hash, a.resulting_state_hash, a.justification);
  EXPECT_EQ(next.source, OperationSource::SystemRestructure);
  EXPECT_EQ(next.chain_hash, operations::recompute_chain_hash(next, a.chain_hash));
  EXPECT_NE(next.chain_hash, a.chain_hash);
}

// SHA-256 over the length-prefixed tag and parts, written out here by hand.
Uuid derived(std::string_view tag, std::initializer_list<std::string_view> parts) {
  std::string input;
  auto prefixed = [&](std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) input += static_cast<char>(n >> shift & 0xff);
    input += bytes;
  };
  prefixed(tag);
  for (std::string_view part : parts) prefixed(part);
  Hash digest = serialization::compute_hash(input);
  Uuid u;
  std::copy_n(digest.bytes.begin(), 16, u.bytes.begin());
  // Sets the version nibble to 8 and the variant bits to 10, which is why the split id below has 8
  // as the first digit of its third group.
  u.bytes[6] = static_cast<std::uint8_t>(0x80 | (u.bytes[6] & 0x0f));
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3f));
  return u;
}

// Views the raw id bytes, not their hex text, because raw bytes are what derived() hashes.
std::string_view bytes_of(const Hash& h) {
  return {reinterpret_cast<const char*>(h.bytes.data()), 32};
}
std::string_view bytes_of(const ConceptId& c) {
  return {reinterpret_cast<const char*>(c.uuid.bytes.data()), 16};
}

// Merge ids hash the prior state, the term, the definition and then the ids in the order given. So
// swapping the ids, repeating one, changing the case of the term or changing the prior state each
// gives a different id.
TEST(DerivedIds, MergedConcept) {
  const Hash prior = empty_state_hash();
  const std::vector<ConceptId> ab{kC1, kC2}, ba{kC2, kC1}, aa{kC1, kC1};
  ConceptId m_ab = operations::derive_merged_concept_id(prior, ab, "Gamma", "both");
  EXPECT_EQ(m_ab.uuid, derived("korvale.op.merge.concept.v1",
                               {bytes_of(prior), "Gamma", "both", bytes_of(kC1), bytes_of(kC2)}));
  EXPECT_EQ(operations::derive_merged_concept_id(prior, aa, "Gamma", "both").uuid,
            derived("korvale.op.merge.concept.v1",
                    {bytes_of(prior), "Gamma", "both", bytes_of(kC1), bytes_of(kC1)}));
  EXPECT_NE(operations::derive_merged_concept_id(prior, ba, "Gamma", "both"), m_ab);
  EXPECT_NE(operations::derive_merged_concept_id(prior, ab, "gamma", "both"), m_ab);
  Hash other = prior;
  other.bytes[0] ^= 1;
  EXPECT_NE(operations::derive_merged_concept_id(other, ab, "Gamma", "both"), m_ab);
}

TEST(DerivedIds, SplitConcept) {
  const Hash prior = empty_state_hash();
  ConceptId first = operations::derive_split_concept_id(prior, kC1, 0, "alpha one", "first half");
  EXPECT_EQ(first.to_string(), "d905a645-3d4c-8d54-90ea-37b730bb2c37");
  EXPECT_EQ(operations::derive_split_concept_id(prior, kC1, 1, "alpha two", "second half").uuid,
            derived("korvale.op.split.concept.v1",
                    {bytes_of(prior), bytes_of(kC1), std::string_view("\0\0\0\1", 4), "alpha two",
                     "second half"}));
  // The same texts under index 1 must not give the id of index 0.
  EXPECT_NE(operations::derive_split_concept_id(prior, kC1, 1, "alpha one", "first half"), first);
}

}  // namespace
}  // namespace korvale
