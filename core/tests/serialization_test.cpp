/*
 * Pins the canonical byte form and hashes of knowledge states, and the layout rules behind them:
 * how doubles, times, strings, operations and justifications are written, and how derived
 * identifiers come out. The helpers capture what one writer appends to a fresh Buffer, so each
 * layout can be compared as a plain string. Fixed strings and hex hashes serve as golden values,
 * so any change to field order, number formatting or escaping shows up here. The randomized tests
 * check that doubles get the shortest round-trip digits and that string escaping holds at every
 * byte offset.
 */
#include "korvale/serialization.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvale/operations.h"
#include "test_util.h"

namespace korvale {
namespace {

using testing::id;
using testing::jan2;

// Fixed identifiers keep the expected bytes and hashes stable from run to run.
const ConceptId kC1 = id<ConceptId>("00000000-0000-4000-8000-000000000001");
const ConceptId kC2 = id<ConceptId>("00000000-0000-4000-8000-000000000002");

// One active concept with confidence 1.0 and a half-second fraction, shared by several golden
// tests; changing any field here changes their expected bytes and hashes.
KnowledgeState one_concept() {
  KnowledgeState s;
  s.concepts[kC1] = Concept{kC1, "alpha", "first letter", 1.0, ConceptStatus::Active,
                            jan2(500'000'000), {}};
  return s;
}

// Returns what `write` appends to an empty buffer.
template <class Write>
std::string written(Write write) {
  serialization::Buffer out;
  write(out);
  // Building a std::string from the view copies the bytes, so the result outlives the local
  // buffer.
  return std::string(out.view());
}

std::string f64(double x) {
  return written([&](serialization::Buffer& out) { serialization::write_f64(out, x); });
}

// time_text takes the text written for UTC as its second argument; these tests use Z, and one test
// uses +00:00.
std::string time_z(UtcInstant t) { return serialization::time_text(t, "Z"); }

TEST(CanonicalForm, EmptyState) {
  KnowledgeState s;
  // An empty state still writes all three maps, in the order concepts, relations, structure.
  EXPECT_EQ(serialization::canonical_serialize(s),
            R"({"concepts":{},"relations":{},"structure":{}})");
  EXPECT_EQ(s.state_hash().to_hex(),
            "01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a");
  // kEmptyStateHash must equal the hash computed for a default-constructed state.
  EXPECT_EQ(s.state_hash(), serialization::kEmptyStateHash);
  // structure_hash is separate from state_hash and has its own value even for an empty structure.
  EXPECT_EQ(s.structure_hash().to_hex(),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalForm, OneConcept) {
  KnowledgeState s = one_concept();
  std::string bytes = serialization::canonical_serialize(s);
  // Fields come in a fixed order, confidence 1.0 keeps its ".0", and 500,000,000 nanoseconds
  // appear as ".500".
  EXPECT_EQ(bytes,
            R"({"concepts":{"00000000-0000-4000-8000-000000000001":{"id":"00000000-0000-4000-8000-000000000001","term":"alpha","definition":"first letter","confidence":1.0,"status":"Active","created_at":"2024-01-02T03:04:05.500Z","source_evidence":[]}},"relations":{},"structure":{}})");
  EXPECT_EQ(bytes.size(), 268u);
  EXPECT_EQ(s.state_hash().to_hex(),
            "c00b7cad5b6c274b7272efcfb36b44dfb07ec9ea37919736765c68b4050d88ee");
}

TEST(CanonicalForm, OneConceptAndNode) {
  KnowledgeState s = one_concept();
  auto n1 = id<StructureNodeId>("00000000-0000-4000-8000-0000000000a1");
  // A root node with no parent and a default content hash, which is written as an array of byte
  // values rather than as hex.
  s.structure[n1] = StructureNode{n1, "Intro", "section", std::nullopt, 0, Hash{}, {kC1}};
  std::string structure = written(
      [&](serialization::Buffer& out) { serialization::write_structure_map(out, s.structure); });
  EXPECT_EQ(structure,
            R"({"00000000-0000-4000-8000-0000000000a1":{"id":"00000000-0000-4000-8000-0000000000a1","title":"Intro","node_type":"section","parent":null,"position":0,"content_hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"concept_refs":["00000000-0000-4000-8000-000000000001"]}})");
  EXPECT_EQ(structure.size(), 288u);
  EXPECT_EQ(s.structure_hash().to_hex(),
            "6be600f75d55828ce9201fe45d572facf2f5f1b253e5bb8a4a1c6d50b4611ada");
  // The one-concept document is 268 bytes with "structure":{}; swapping its 2-byte "{}" for the
  // 288-byte structure map gives 268 - 2 + 288 = 554.
  EXPECT_EQ(serialization::canonical_serialize(s).size(), 554u);
  EXPECT_EQ(s.state_hash().to_hex(),
            "e54e0efd3b76c7ee6ae5c651e176c0d0ade5602755114724d5e8a42937b5e2c4");
}

// Adds a concept with negative-zero confidence, a whole-second time and an excerpt that needs
// escaping, plus a relation whose classification confidence is negative zero.
KnowledgeState two_concepts_and_relation() {
  KnowledgeState s = one_concept();
  s.concepts[kC2] = Concept{kC2, "beta", "second letter", -0.0, ConceptStatus::Superseded,
                            jan2(), {{7, "said \"b\"\n"}}};
  // Moving one whole second on gives the written time 03:04:06 with no fractional part.
  s.concepts[kC2].created_at.seconds += 1;
  auto r = id<RelationId>("00000000-0000-4000-8000-000000000010");
  s.relations[r] = Relation{r, kC2, kC1, RelationType::DerivesFrom, {}, 0.75, std::nullopt, -0.0};
  return s;
}

TEST(CanonicalForm, NormalizesZerosOnlyInTheCanonicalForm) {
  KnowledgeState s = two_concepts_and_relation();
  std::string bytes = serialization::canonical_serialize(s);
  EXPECT_EQ(bytes.size(), 823u);
  // Inside the canonical state form, -0.0 is written as 0.0.
  EXPECT_NE(bytes.find(R"("confidence":0.0,"status":"Superseded")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("created_at":"2024-01-02T03:04:06Z")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("text_excerpt":"said \"b\"\n")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("confidence":0.75,"classification_confidence":0.0})"),
            std::string::npos);
  EXPECT_EQ(s.state_hash().to_hex(),
            "d1c483a2c11c57a32749d34101c65947503c12911488949fa7c6475aefa4402d");

  // Written as an operation, the same relation keeps the sign of zero, as the next check shows.
  std::string relate = written([&](serialization::Buffer& out) {
    serialization::write_operation(out, op::Relate{s.relations.begin()->second});
  });
  EXPECT_NE(relate.find(R"("classification_confidence":-0.0})"), std::string::npos);

  // A copy with positive zeros must hash the same, so the sign of zero does not reach state_hash.
  KnowledgeState positive = s;
  positive.concepts[kC2].confidence = 0.0;
  positive.relations.begin()->second.classification_confidence = 0.0;
  // Filling cached_hash with 9s checks that state_hash works from the contents rather than
  // returning the cached value.
  positive.cached_hash.bytes.fill(9);
  EXPECT_EQ(positive.state_hash(), s.state_hash());
}

// Plain decimals keep at least one digit after the point. Exponent form starts at 1e16 and below
// 1e-5, with "+" only on positive exponents and no zero padding. Non-finite values become null.
TEST(HashInput, DoubleLayout) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {12.5, "12.5"},
      {123456.789, "123456.789"},
      {0.75, "0.75"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.2345678901234567e19, "1.2345678901234567e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {-1e-7, "-1e-7"},
      {123e-5, "0.00123"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  // The streamed text names the failing case.
  for (const auto& [x, text] : cases) EXPECT_EQ(f64(x), text) << text;
}

// The significant digits and the power of ten of the first, as the shortest
// round-trip conversion of the standard library gives them.
std::pair<std::string, int> shortest_of(double x) {
  char sci[32];
  // Scientific format with no precision gives the shortest round-trip digits. fabs drops the sign,
  // so both helpers compare magnitudes only.
  auto end = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific).ptr;
  std::string text(sci, end);
  std::string digits;
  // For 1.5e-07 this keeps the digits "15", and the line below reads the exponent as -7.
  for (char c : text.substr(0, text.find('e'))) {
    if (c != '.') digits += c;
  }
  return {digits, std::stoi(text.substr(text.find('e') + 1))};
}

// Same as shortest_of, read from what write_f64 wrote.
std::pair<std::string, int> written_digits(const std::string& text) {
  // Trace for "0.00123": zeros after the point lower the exponent to -2, the digits become "123",
  // and the result is exponent -3. For "100.0" the exponent counts up to 3, giving 2.
  std::string digits;
  int exponent = 0;
  bool before_point = true;
  std::size_t i = text[0] == '-' ? 1 : 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      before_point = false;
    } else if (digits.empty() && text[i] == '0') {
      if (!before_point) --exponent;
    } else {
      digits += text[i];
      if (before_point) ++exponent;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // In exponent form the written exponent is used as it stands.
  if (i < text.size()) return {digits, std::stoi(text.substr(i + 1))};
  return {digits, exponent - 1};
}

// Short decimals, their neighbours, and doubles of random bits all get the
// shortest round-trip digits.
TEST(HashInput, DoubleDigitsAreTheShortest) {
  // The fixed seed draws the same values on every run.
  std::mt19937_64 random(11);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Up to six digits scaled down by zero to eleven powers of ten. Each value is joined by its
    // neighbouring double toward 2.0 and by its negation.
    const double decimal = static_cast<double>(random() % 1000000) /
                           std::pow(10.0, static_cast<double>(random() % 12));
    values.insert(values.end(), {decimal, std::nextafter(decimal, 2.0), -decimal});
    std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // Random bit patterns reach subnormal and huge magnitudes; NaN, infinities and zeros are
    // filtered out.
    if (std::isfinite(any) && any != 0.0) values.push_back(any);
  }
  for (double x : values) {
    // Zeros, which the decimal draw can produce, are skipped.
    if (x == 0.0) continue;
    const std::string text = f64(x);
    EXPECT_EQ(written_digits(text), shortest_of(x)) << text;
    // strtod must read the text back to exactly the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
  }
}

TEST(HashInput, TimeLayout) {
  // Fractions use as few digits as needed in groups of three (.500, .000120, .123456789) and are
  // left out when zero.
  EXPECT_EQ(time_z(jan2()), "2024-01-02T03:04:05Z");
  EXPECT_EQ(time_z(jan2(500'000'000)), "2024-01-02T03:04:05.500Z");
  EXPECT_EQ(time_z(jan2(120'000)), "2024-01-02T03:04:05.000120Z");
  EXPECT_EQ(time_z(jan2(123'456'789)), "2024-01-02T03:04:05.123456789Z");
  EXPECT_EQ(time_z(UtcInstant{0, 0}), "1970-01-01T00:00:00Z");
  // Negative seconds count back from the epoch.
  EXPECT_EQ(time_z(UtcInstant{-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(serialization::time_text(UtcInstant{-62135596800, 0}, "+00:00"),
            "0001-01-01T00:00:00+00:00");
  // A year before 1 gets a minus sign, and a year past 9999 gets a plus sign.
  EXPECT_EQ(time_z(UtcInstant{-62167219200 - 86400 * 365LL, 0}), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(time_z(UtcInstant{253402300800, 0}), "+10000-01-01T00:00:00Z");
  // 2016-12-31T23:59:59 plus a leap second and a half.
  EXPECT_EQ(time_z(UtcInstant{1483228799, 1'500'000'000}), "2016-12-31T23:59:60.500Z");
  // Nanoseconds of 1e9 or more show as second 60; exactly one extra second gives ":60" with no
  // fraction.
  EXPECT_EQ(time_z(UtcInstant{1483228799, 1'000'000'000}), "2016-12-31T23:59:60Z");
}

TEST(HashInput, StringEscapes) {
  serialization::Buffer out;
  // Only quote, backslash and bytes below 0x20 are escaped. DEL, slash and UTF-8 bytes pass
  // through unchanged.
  serialization::write_str(out, std::string("a\"\\\x01\x7f/\xc3\xa9\t", 9));
  EXPECT_EQ(out.view(), std::string("\"a\\\"\\\\\\u0001\x7f/\xc3\xa9\\t\""));
  out.clear();
  serialization::write_str(out, std::string("\b\f\n\r\x1f\0", 6));
  EXPECT_EQ(out.view(), "\"\\b\\f\\n\\r\\u001f\\u0000\"");
}

// Every byte value at every offset of a text longer than one machine word.
TEST(HashInput, StringEscapesAnywhere) {
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 18; ++at) {
      std::string text(18, 'x');
      text[at] = static_cast<char>(c);
      std::string expected = "\"" + text.substr(0, at);
      if (c == '"' || c == '\\') {
        expected += '\\';
        expected += static_cast<char>(c);
      } else if (c < 0x20) {
        const char* shorts[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        expected += c >= 8 && c <= 13 && shorts[c - 8] ? shorts[c - 8] : buf;
      } else {
        expected += static_cast<char>(c);
      }
      expected += text.substr(at + 1) + "\"";
      serialization::Buffer out;
      serialization::write_str(out, text);
      // ASSERT stops at the first mismatch instead of reporting thousands of cases.
      ASSERT_EQ(out.view(), expected) << "byte " << c << " at " << at;
    }
  }
}

TEST(HashInput, Operations) {
  serialization::Buffer out;
  // Each operation is wrapped in an object keyed by its variant name.
  serialization::write_operation(out, op::Retract{kC1, RetractionReason::UserExplicit});
  EXPECT_EQ(out.view(),
            R"({"Retract":{"concept_id":"00000000-0000-4000-8000-000000000001","reason":"UserExplicit"}})");

  out.clear();
  serialization::write_operation(
      out, op::Split{kC1, {{"alpha one", "first half"}, {"alpha two", "second half"}}, {}});
  EXPECT_EQ(out.view(),
            R"({"Split":{"concept_id":"00000000-0000-4000-8000-000000000001","new_concepts":[["alpha one","first half"],["alpha two","second half"]],"evidence":[]}})");
  EXPECT_EQ(out.size(), 149u);

  out.clear();
  // Restructure writes the old structure hash as a byte array.
  serialization::write_operation(
      out, op::Restructure{operations::compute_structure_hash({}), {}, "flatten"});
  EXPECT_EQ(out.view(),
            R"({"Restructure":{"old_structure_hash":[68,19,111,163,85,179,103,138,17,70,173,22,247,232,100,158,148,251,79,194,31,231,126,131,16,192,96,246,28,170,255,138],"new_nodes":[],"justification":"flatten"}})");

  out.clear();
  // Evidence entries are written as objects with turn_number and text_excerpt.
  serialization::write_operation(out, op::Merge{{kC1, kC2}, "gamma", "g", {{3, "x"}}});
  EXPECT_EQ(out.view(),
            R"({"Merge":{"concept_ids":["00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000002"],"merged_term":"gamma","merged_definition":"g","evidence":[{"turn_number":3,"text_excerpt":"x"}]}})");

  out.clear();
  // An absent structure_delta_score is written as null.
  serialization::write_justification(
      out, OperationJustification{AgmType::Revision, 0.625, 0.5, std::nullopt, {}});
  EXPECT_EQ(out.view(),
            R"({"agm_type":"Revision","minimality_score":0.625,"content_shift_score":0.5,"structure_delta_score":null,"evidence_refs":[]})");
}

TEST(DerivedIds, SplitConceptVector) {
  Hash empty = KnowledgeState{}.state_hash();
  // The piece index enters the derivation as the bytes from be32.
  std::string index = serialization::be32(0);
  // derive_uuid takes a label and ordered parts: the empty state hash bytes, the concept's raw
  // UUID bytes, the index, and the piece's term and definition. Changing any part or their order
  // changes the expected identifier.
  Uuid u = serialization::derive_uuid(
      "korvale.op.split.concept.v1",
      {serialization::raw_bytes(empty), serialization::raw_bytes(kC1.uuid), index, "alpha one",
       "first half"});
  EXPECT_EQ(u.to_string(), "d905a645-3d4c-8d54-90ea-37b730bb2c37");
}

}  // namespace
}  // namespace korvale
