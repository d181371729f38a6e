/*
 * Exercises the JSON exchange layer end to end: a strict JSON parser whose faults carry a line, a
 * column and a description, a pretty printer, readers for UUID and RFC 3339 text, and the import
 * and export of state and records documents. Helpers turn each failed import into its display
 * string, so a case is one edit plus the exact message expected. state_doc supplies a valid state
 * document without state_hash for the edit tests. nine_operations builds a record chain through
 * KnowledgeState::apply, and its records document backs the record tests. Referential integrity is
 * checked both directly and as part of import.
 */
#include "korvale/exchange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "korvale/knowledge_state.h"
#include "korvale/merkle.h"
#include "korvale/serialization.h"
#include "test_util.h"

namespace korvale {
namespace {

using json = nlohmann::json;
using testing::id;
using testing::jan2;

// Canonical identifier texts, used directly as document keys and compared with exported ids.
const std::string kC1 = "00000000-0000-4000-8000-000000000001";
const std::string kC2 = "00000000-0000-4000-8000-000000000002";
const std::string kC3 = "00000000-0000-4000-8000-000000000003";
const std::string kR1 = "00000000-0000-4000-8000-000000000010";
const std::string kR2 = "00000000-0000-4000-8000-000000000011";
const std::string kN1 = "00000000-0000-4000-8000-0000000000a1";
const std::string kN2 = "00000000-0000-4000-8000-0000000000a2";
const std::string kRec = "00000000-0000-4000-8000-0000000000e1";

// On a parse failure, records a non-fatal failure and returns a null value. The calling test then
// fails on its own expectations instead of dereferencing an error.
json parsed(std::string_view text) {
  auto value = exchange::parse_json(text);
  if (!value) {
    ADD_FAILURE() << "parse failed: " << value.error().message() << " in " << text;
    return json();
  }
  return std::move(*value);
}

std::string pretty(const json& value) { return exchange::to_pretty_text(value); }

// The display text of a failed import, or "imported".
std::string state_error(const json& doc) {
  // Every import failure must be of kind SerializationFailed. Its display text begins with the
  // prefix that ser adds.
  auto state = exchange::state_from_json(doc);
  if (state) return "imported";
  EXPECT_EQ(state.error().kind(), ErrorKind::SerializationFailed);
  return state.error().display();
}

std::string records_error(const json& doc) {
  auto records = exchange::records_from_json(doc);
  if (records) return "imported";
  EXPECT_EQ(records.error().kind(), ErrorKind::SerializationFailed);
  return records.error().display();
}

// Expected display text of a SerializationFailed error carrying the given message.
std::string ser(std::string_view message) { return "serialization error: " + std::string(message); }

// ---------------------------------------------------------------------------
// Parser

struct ParseFault {
  std::string text;
  // The description alone, without the position.
  std::string description;
  // One-based line, advanced by each newline.
  std::size_t line;
  std::size_t column;
};

TEST(JsonParser, EveryFaultAtItsLineAndColumn) {
  // An exponent sign with no digits ends as EOF while parsing a value. A leading zero and a dot
  // without digits are invalid numbers. 128 open brackets exceed the depth limit at column 128. An
  // object member counts as one level, so 127 brackets after {"a": fail at column 132. A trailing
  // comma has its own description.
  const ParseFault cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"x", "expected value", 1, 1},
      {"{} x", "trailing characters", 1, 4},
      {"[1, 2", "EOF while parsing a list", 1, 5},
      {"{\"a\": 1", "EOF while parsing an object", 1, 7},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"[\"abc", "EOF while parsing a string", 1, 5},
      {"[\"\\", "EOF while parsing a string", 1, 3},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1, \n ", "EOF while parsing a value", 2, 1},
      {"\n  nul", "EOF while parsing a value", 2, 5},
      {"-", "EOF while parsing a value", 1, 1},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}`", 1, 9},
      {"[tru]", "expected ident", 1, 5},
      {"nulL", "expected ident", 1, 4},
      {"{\n  \"a\": [1,\n  }", "expected value", 3, 3},
      {"[,1]", "expected value", 1, 2},
      {"\"a\\qb\"", "invalid escape", 1, 4},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"[-]", "invalid number", 1, 3},
      {"01", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"[1e400]", "number out of range", 1, 6},
      {"-1e400", "number out of range", 1, 6},
      {"123456789e301", "number out of range", 1, 13},
      {"\"\xC3\x28\"", "invalid unicode code point", 1, 2},
      {"\"ok\xED\xA0\x80\"", "invalid unicode code point", 1, 4},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"{1: 2}", "key must be a string", 1, 2},
      {"{\"a\": 1, }", "trailing comma", 1, 10},
      {"[\n1\n,\n]", "trailing comma", 4, 1},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\x\"", "unexpected end of hex escape", 1, 9},
      {std::string(128, '['), "recursion limit exceeded", 1, 128},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded", 1, 132},
  };
  // Each case must fail, and description, line and column are checked separately.
  for (const ParseFault& c : cases) {
    auto value = exchange::parse_json(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().description, c.description) << c.text;
    EXPECT_EQ(value.error().line, c.line) << c.text;
    EXPECT_EQ(value.error().column, c.column) << c.text;
  }
}

// message() joins the description and the position into one sentence.
TEST(JsonParser, MessageNamesLineAndColumn) {
  EXPECT_EQ(exchange::parse_json("").error().message(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(exchange::parse_json("{} x").error().message(),
            "trailing characters at line 1 column 4");
}

TEST(JsonParser, NestsUpTo127Levels) {
  // 127 nested arrays in 254 characters, the deepest nesting accepted.
  std::string deepest = std::string(127, '[') + std::string(127, ']');
  // Surrounding spaces, tabs, CR and LF are skipped.
  json value = parsed(" \t\r\n" + deepest + "\n");
  int depth = 0;
  // Walks down the first element of each array, counting levels down to and including the
  // innermost empty array.
  for (const json* v = &value; v->is_array(); v = v->empty() ? nullptr : &(*v)[0]) {
    ++depth;
    if (v->empty()) break;
  }
  EXPECT_EQ(depth, 127);
  EXPECT_FALSE(exchange::parse_json(std::string(128, '[') + std::string(128, ']')));
  // Levels closed again do not count against later ones.
  EXPECT_TRUE(
      exchange::parse_json("[" + deepest.substr(1, 252) + "," + deepest.substr(1, 252) + "]"));
}

// Non-negative integers that fit in 64 bits are number_unsigned, and negative ones that fit int64
// are number_integer. One past either limit becomes number_float. Any fraction or exponent makes a
// float, even for an integral value such as 5.0.
TEST(JsonParser, NumberKinds) {
  struct Case {
    std::string text;
    json::value_t kind;
    double value;
  };
  // The decimal rows check rounding: 2^53 + 1 rounds to 2^53, and the tiny value rounds to 5e-324,
  // the smallest subnormal.
  const Case cases[] = {
      {"5", json::value_t::number_unsigned, 5},
      {"18446744073709551615", json::value_t::number_unsigned, 18446744073709551615.0},
      {"18446744073709551616", json::value_t::number_float, 18446744073709551616.0},
      {"-5", json::value_t::number_integer, -5},
      {"-9223372036854775808", json::value_t::number_integer, -9223372036854775808.0},
      {"-9223372036854775809", json::value_t::number_float, -9223372036854775809.0},
      {"5.0", json::value_t::number_float, 5},
      {"1e3", json::value_t::number_float, 1000},
      {"1E+3", json::value_t::number_float, 1000},
      {"0.1", json::value_t::number_float, 0.1},
      {"-0.5e-3", json::value_t::number_float, -0.0005},
      {"9007199254740993.0", json::value_t::number_float, 9007199254740992.0},
      {"2.4703282292062328e-324", json::value_t::number_float, 5e-324},
      {"1.7976931348623157e308", json::value_t::number_float, 1.7976931348623157e308},
      {"2.2250738585072011e-308", json::value_t::number_float, 2.2250738585072011e-308},
  };
  for (const Case& c : cases) {
    json v = parsed(c.text);
    EXPECT_EQ(v.type(), c.kind) << c.text;
    EXPECT_EQ(v.get<double>(), c.value) << c.text;
  }
  // The extreme integers also read back exactly in their own integer types, not only through
  // double.
  EXPECT_EQ(parsed("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parsed("-9223372036854775808").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(JsonParser, ZerosKeepTheirSign) {
  // Negative zero, and negative values that underflow, stay floats with the sign bit set.
  for (std::string text :
       {"-0", "-0.0", "-1e-400", "-0e5", "-0.000000000000000000000000001e-400"}) {
    json v = parsed(text);
    ASSERT_TRUE(v.is_number_float()) << text;
    EXPECT_EQ(v.get<double>(), 0.0) << text;
    EXPECT_TRUE(std::signbit(v.get<double>())) << text;
  }
  // Positive underflow, even with exponents too long for any integer type, gives +0. It does not
  // raise the out-of-range fault that 1e400 does.
  for (std::string text : {"1e-400", "0e99999999999999999999", "123e-99999999999999999999"}) {
    json v = parsed(text);
    EXPECT_EQ(v.get<double>(), 0.0) << text;
    EXPECT_FALSE(std::signbit(v.get<double>())) << text;
  }
}

TEST(JsonParser, EveryWrittenDoubleReadsBack) {
  const double values[] = {
      0.1,        1.0 / 3, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
      123456.789, 1e21,    1e-7,   0.30000000000000004,    9007199254740993.0};
  // Each value and its negation is written with serialization::write_f64 and must parse back to
  // the identical double. The values include the smallest subnormal, the largest finite double,
  // the smallest normal and 0.30000000000000004.
  for (double x : values) {
    for (double v : {x, -x}) {
      serialization::Buffer buffer;
      serialization::write_f64(buffer, v);
      const std::string text(buffer.view());
      EXPECT_EQ(parsed(text).get<double>(), v) << text;
    }
  }
}

TEST(JsonParser, StringsAndKeys) {
  // A repeated key keeps its last value, so the object has two members. All short escapes decode,
  // and the surrogate pair forms one four-byte character.
  json v = parsed(R"({"b": "\"\\\/\b\f\n\r\t", "a": "\u00e9\ud83d\ude00x", "a": "last"})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["a"], "last");
  EXPECT_EQ(v["b"], "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parsed(R"("\u00e9\ud83d\ude00\u0000")"), std::string("\xC3\xA9\xF0\x9F\x98\x80\0", 7));
  // Raw UTF-8 inside a string passes through unchanged.
  EXPECT_EQ(parsed("\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""),
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(parsed("[true, false, null, {}, []]"), json::parse("[true,false,null,{},[]]"));
}

// ---------------------------------------------------------------------------
// Pretty text

TEST(PrettyText, Layout) {
  // Keys are written sorted and nesting indents by two spaces. Empty containers stay on one line,
  // 100.0 keeps its fraction, and there is no trailing newline.
  json value =
      parsed(R"({"z": [], "a": [1, -2, 0.5, true, null, "x", {"k": {}}], "m": {"n": 100.0}})");
  EXPECT_EQ(pretty(value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    0.5,\n"
            "    true,\n"
            "    null,\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"n\": 100.0\n"
            "  },\n"
            "  \"z\": []\n"
            "}");
  EXPECT_EQ(pretty(json::array()), "[]");
  EXPECT_EQ(pretty(json("s")), "\"s\"");
}

TEST(PrettyText, ScalarForms) {
  struct Case {
    json value;
    std::string text;
  };
  const Case cases[] = {
      {json(1.0), "1.0"},
      {json(0.1), "0.1"},
      {json(1e21), "1e+21"},
      {json(0.000001), "1e-6"},
      {json(-0.0), "-0.0"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(std::int64_t{-7}), "-7"},
      {json(false), "false"},
      {json("a\"\\\x01\x7F/\xC3\xA9\t\b\f\n\r\x1F"),
       "\"a\\\"\\\\\\u0001\x7F/\xC3\xA9\\t\\b\\f\\n\\r\\u001f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty(c.value), c.text);
}

// ---------------------------------------------------------------------------
// UUID and RFC 3339 text

TEST(UuidText, FourFormsReadAsOneIdentifier) {
  // One identifier in five spellings: lowercase, uppercase, without hyphens, in braces, and behind
  // a lowercase urn:uuid: prefix with mixed-case hex. Each reads to the same value and prints back
  // lowercase and hyphenated.
  const Uuid expected = testing::uuid("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  for (std::string text :
       {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
        "0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3", "{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3}",
        "urn:uuid:0a1b2c3d-4e5F-4a6b-8c7d-8e9fa0b1c2d3"}) {
    auto uuid = exchange::parse_uuid(text);
    ASSERT_TRUE(uuid) << text << ": " << uuid.error();
    EXPECT_EQ(*uuid, expected) << text;
    EXPECT_EQ(uuid->to_string(), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  }
}

TEST(UuidText, Faults) {
  // Shared start of the invalid-character message; each case appends the offending character and
  // its one-based position.
  const std::string bad_char =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  // Text without braces, prefix or hyphens must be 32 characters long. Otherwise a body with no
  // hyphens is a group-count fault. Group lengths 8, 4, 4, 4, 12 are checked with zero-based group
  // numbers. Positions count bytes, and a multi-byte character is quoted whole at its first byte.
  // The prefix must be lowercase, and an unclosed brace is blamed on the brace itself.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3ff",
       "invalid length: expected length 32 for simple format, found 34"},
      {"{abc}", "invalid group count: expected 5, found 1"},
      {"00000000-0000-4000-8000", "invalid group count: expected 5, found 4"},
      {"urn:uuid:00000000000040008000000000000001", "invalid group count: expected 5, found 1"},
      {"0000000-00000-4000-8000-000000000001",
       "invalid group length in group 0: expected 8, found 7"},
      {"{00000000-0000-4000-80000-00000000001}",
       "invalid group length in group 3: expected 4, found 5"},
      {"00000000-0000-4000-8000-0000000000012",
       "invalid group length in group 4: expected 12, found 13"},
      {"00000000-0000-4000-8000-00000000000g", bad_char + "`g` at 36"},
      {"URN:UUID:00000000-0000-4000-8000-000000000001", bad_char + "`U` at 1"},
      {"{00000000-0000-4000-8000-00000000000\xC3\xA9}", bad_char + "`\xC3\xA9` at 37"},
      {"urn:uuid:{00000000-0000-4000-8000-000000000001}", bad_char + "`{` at 10"},
      {"{00000000-0000-4000-8000-000000000001", bad_char + "`{` at 1"},
  };
  for (const auto& [text, message] : cases) {
    auto uuid = exchange::parse_uuid(text);
    ASSERT_FALSE(uuid) << text;
    EXPECT_EQ(uuid.error(), message) << text;
  }
}

// The strict reader takes T, t or a space as separator and Z or z as zone. Fractions beyond nine
// digits are cut, not rounded. Offsets are subtracted to give UTC, and -00:00 is accepted. The
// multi-byte sign in the fifth case acts as a minus, as its expected 03:04:05 shows.
TEST(TimeText, StrictReading) {
  struct Case {
    std::string text;
    UtcInstant instant;
    std::string written;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", jan2(), "2024-01-02T03:04:05+00:00"},
      {"2024-01-02t04:04:05.123456789999+01:00", jan2(123456789),
       "2024-01-02T03:04:05.123456789+00:00"},
      {"2024-01-02 03:04:05.5z", jan2(500'000'000), "2024-01-02T03:04:05.500+00:00"},
      {"2024-01-02T03:04:05.000120-00:00", jan2(120'000), "2024-01-02T03:04:05.000120+00:00"},
      {"2024-01-02T01:04:05\xE2\x88\x92"
       "02:00",
       jan2(), "2024-01-02T03:04:05+00:00"},
      {"2016-12-31T23:59:60.25Z", UtcInstant{1483228799, 1'250'000'000},
       "2016-12-31T23:59:60.250+00:00"},
      {"2024-02-29T00:00:00+23:59", UtcInstant{1709078460, 0}, "2024-02-28T00:01:00+00:00"},
      {"0000-01-01T00:00:00Z", UtcInstant{-62167219200, 0}, "0000-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:60.999999999-00:00", UtcInstant{253402300799, 1'999'999'999},
       "9999-12-31T23:59:60.999999999+00:00"},
  };
  for (const Case& c : cases) {
    auto instant = exchange::parse_rfc3339(c.text);
    ASSERT_TRUE(instant) << c.text << ": " << instant.error();
    EXPECT_EQ(*instant, c.instant) << c.text;
    // time_text writes the fraction in groups of three digits, as in 500, 000120 and 123456789,
    // and none for a whole second, followed by the given offset text.
    EXPECT_EQ(serialization::time_text(*instant, "+00:00"), c.written);
  }
}

TEST(TimeText, Faults) {
  // Faults fall into four kinds: early end, wrong character, value out of range and leftover text.
  // The offset needs its colon, and a plus before the year is refused. Range covers calendar
  // dates, hour 24, minute 60, second 61, offsets of 24 hours or 60 minutes, and offsets that move
  // the instant outside years 0000 to 9999.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-01-02", "premature end of input"},
      {"20", "premature end of input"},
      {"2024-01-02T03:04", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02T03:04:05.", "premature end of input"},
      {"2024-01-02T03:04:05+01", "premature end of input"},
      {"2024-01-02T03:04:05+01:0", "premature end of input"},
      {"2024-01-02X03:04:05Z", "input contains invalid characters"},
      {"2024-1-02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05UTC", "input contains invalid characters"},
      {"2024-01-02T03:04:05+0100", "input contains invalid characters"},
      {"+2024-01-02T03:04:05Z", "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-04-31T03:04:05Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:60:00Z", "input is out of range"},
      {"2024-01-02T03:04:61Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      {"2024-01-02T03:04:05+01:60", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"2024-01-02T03:04:05Z ", "trailing input"},
      {"2024-01-02T03:04:05+01:00:00", "trailing input"},
  };
  for (const auto& [text, message] : cases) {
    auto instant = exchange::parse_rfc3339(text);
    ASSERT_FALSE(instant) << text;
    EXPECT_EQ(instant.error(), message) << text;
  }
}

// The relaxed reader agrees with the strict one on every strict text. It also accepts UTC in any
// letter case, spaces or tabs before a separator, an offset without its colon, and trailing
// whitespace. Instants that the offset pushes past year 0000 or 9999 are kept and written with a
// signed year.
TEST(TimeText, RelaxedReadingTakesEveryStrictTextAndMore) {
  for (const char* strict : {"2024-01-02T03:04:05Z", "2024-01-02t04:04:05.5+01:00",
                             "2024-01-02 03:04:05z", "2016-12-31T23:59:60.25Z",
                             "2024-01-02T01:04:05\xE2\x88\x92" "02:00"}) {
    EXPECT_EQ(exchange::parse_rfc3339_relaxed(strict), exchange::parse_rfc3339(strict)) << strict;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"2024-01-02 03:04:05 UTC", "2024-01-02T03:04:05+00:00"},
      {"2024-01-02T03:04:05uTc", "2024-01-02T03:04:05+00:00"},
      {"2024 -01\t-02T03 :04 :05.5 +0200 ", "2024-01-02T01:04:05.500+00:00"},
      {"2024-01-02T03:04:05-01 :30", "2024-01-02T04:34:05+00:00"},
      {"2024-01-02T03:04:05Z\n", "2024-01-02T03:04:05+00:00"},
      {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00+00:00"},
      {"9999-12-31T23:59:59-00:01", "+10000-01-01T00:00:59+00:00"},
  };
  for (const auto& [text, written] : cases) {
    auto instant = exchange::parse_rfc3339_relaxed(text);
    ASSERT_TRUE(instant) << text << ": " << instant.error();
    EXPECT_EQ(serialization::time_text(*instant, "+00:00"), written) << text;
  }
}

TEST(TimeText, RelaxedFaults) {
  // Even when relaxed, a zone is required, and a lone U counts as an early end. Other zone names
  // are refused. Whitespace is allowed only before a separator, not after T or a hyphen. Offset
  // minutes above 59 are out of range without the colon too.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02T03:04:05 ", "premature end of input"},
      {"2024-01-02T03:04:05U", "premature end of input"},
      {"2024-01-02T03:04:05+01", "premature end of input"},
      {"2024-01-02T03:04:05UTX", "input contains invalid characters"},
      {"2024-01-02T03:04:05 GMT", "input contains invalid characters"},
      {"2024-01-02T 03:04:05Z", "input contains invalid characters"},
      {"2024- 01-02T03:04:05Z", "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:60:00Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      {"2024-01-02T03:04:05+0160", "input is out of range"},
      {"2024-01-02T03:04:05Zx", "trailing input"},
      {"2024-01-02T03:04:05 UTC x", "trailing input"},
  };
  for (const auto& [text, message] : cases) {
    auto instant = exchange::parse_rfc3339_relaxed(text);
    ASSERT_FALSE(instant) << text;
    EXPECT_EQ(instant.error(), message) << text;
  }
}

// ---------------------------------------------------------------------------
// State document

const char kOneConceptText[] = R"({
  "concepts": {
    "00000000-0000-4000-8000-000000000001": {
      "confidence": 1.0,
      "created_at": "2024-01-02T03:04:05.500+00:00",
      "definition": "first letter",
      "id": "00000000-0000-4000-8000-000000000001",
      "source_evidence": [],
      "status": "Active",
      "term": "alpha"
    }
  },
  "relations": {},
  "state_hash": "c00b7cad5b6c274b7272efcfb36b44dfb07ec9ea37919736765c68b4050d88ee",
  "structure": {}
})";

// The state_hash member is kept as cached_hash and equals a fresh computation. Export then
// reproduces the text byte for byte.
TEST(StateDocument, OneConceptExample) {
  auto state = exchange::state_from_json(parsed(kOneConceptText));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->cached_hash.to_hex(),
            "c00b7cad5b6c274b7272efcfb36b44dfb07ec9ea37919736765c68b4050d88ee");
  EXPECT_EQ(state->state_hash(), state->cached_hash);
  EXPECT_EQ(pretty(exchange::state_to_json(*state)), kOneConceptText);
}

TEST(StateDocument, EmptyState) {
  // Even an empty state is written with all three maps and a state_hash. Importing that text gives
  // empty maps and the same hash.
  const std::string text =
      "{\n"
      "  \"concepts\": {},\n"
      "  \"relations\": {},\n"
      "  \"state_hash\": \"01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a\",\n"
      "  \"structure\": {}\n"
      "}";
  EXPECT_EQ(pretty(exchange::state_to_json(KnowledgeState{})), text);
  auto state = exchange::state_from_json(parsed(text));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->concepts.empty() && state->relations.empty() && state->structure.empty());
  EXPECT_EQ(state->cached_hash.to_hex(),
            "01ea42171f2295cbb54a24c017724becb37a712b2fcd5b9f525d1e9ea045650a");
}

// Every member kind with awkward values: key and inner id apart, a leap second,
// zeros of both signs, the largest turn number, optional members set and unset.
KnowledgeState awkward_state() {
  // Map key c2 holds a concept whose own id is kC3. Its creation time has a nanosecond count of
  // exactly one second: a leap second with no fraction.
  KnowledgeState s;
  const auto c1 = id<ConceptId>(kC1);
  const auto c2 = id<ConceptId>(kC2);
  // A term with surrounding whitespace, a definition with quote, newline, control and non-ASCII
  // bytes, and evidence with the largest turn number and an empty excerpt.
  s.concepts[c1] = Concept{c1,
                           " Alpha\t",
                           "first \"letter\"\n\x01\xC3\xA9",
                           0.1,
                           ConceptStatus::Active,
                           jan2(123'456'789),
                           {{4294967295u, "said \\ so"}, {0, ""}}};
  s.concepts[c2] = Concept{id<ConceptId>(kC3),
                           "alpha",
                           "",
                           -0.0,
                           ConceptStatus::Superseded,
                           UtcInstant{1483228799, 1'000'000'000},
                           {}};
  const auto r1 = id<RelationId>(kR1);
  // One relation has its source document set and a negative-zero classification confidence. The
  // other has both unset and a confidence of 1e-7.
  s.relations[r1] =
      Relation{r1, c2, c1, RelationType::DerivesFrom, {{7, "e"}}, 0.75, "doc.pdf", -0.0};
  const auto r2 = id<RelationId>(kR2);
  s.relations[r2] =
      Relation{r2, c1, c1, RelationType::Independent, {}, 1e-7, std::nullopt, std::nullopt};
  const auto n1 = id<StructureNodeId>(kN1);
  const auto n2 = id<StructureNodeId>(kN2);
  Hash h;
  h.bytes[0] = 0xab;
  h.bytes[31] = 0x01;
  // This node refers to c1 twice. The comparison after the round trip shows that duplicates and
  // order are kept.
  s.structure[n1] = StructureNode{n1, "Intro", "section", std::nullopt, 0, Hash{}, {c1, c2, c1}};
  // A node with empty title and type, a parent, the largest position, and a content hash with only
  // its first and last bytes set.
  s.structure[n2] = StructureNode{n2, "", "", n1, 4294967295u, h, {}};
  return s;
}

// A round trip through text keeps every field, including the sign of negative zero checked below,
// and re-export gives identical text.
TEST(StateDocument, RoundTripKeepsEveryField) {
  KnowledgeState s = awkward_state();
  json doc = exchange::state_to_json(s);
  EXPECT_EQ(doc["state_hash"], s.state_hash().to_hex());
  auto back = exchange::state_from_json(parsed(pretty(doc)));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->concepts, s.concepts);
  EXPECT_EQ(back->relations, s.relations);
  EXPECT_EQ(back->structure, s.structure);
  EXPECT_EQ(back->cached_hash, s.state_hash());
  EXPECT_TRUE(std::signbit(back->concepts.at(id<ConceptId>(kC2)).confidence));
  EXPECT_EQ(pretty(exchange::state_to_json(*back)), pretty(doc));
}

TEST(StateDocument, ElementObjects) {
  json doc = exchange::state_to_json(awkward_state());
  // Relation members are written sorted by key, and evidence entries are objects of excerpt and
  // turn number.
  EXPECT_EQ(pretty(doc["relations"][kR1]),
            "{\n"
            "  \"classification_confidence\": -0.0,\n"
            "  \"confidence\": 0.75,\n"
            "  \"evidence\": [\n"
            "    {\n"
            "      \"text_excerpt\": \"e\",\n"
            "      \"turn_number\": 7\n"
            "    }\n"
            "  ],\n"
            "  \"from_concept\": \"" +
                kC2 +
                "\",\n"
                "  \"id\": \"" +
                kR1 +
                "\",\n"
                "  \"relation_type\": \"DerivesFrom\",\n"
                "  \"source_document\": \"doc.pdf\",\n"
                "  \"to_concept\": \"" +
                kC1 +
                "\"\n"
                "}");
  // Unset optional relation members are left out rather than written as null.
  EXPECT_FALSE(doc["relations"][kR2].contains("source_document"));
  EXPECT_FALSE(doc["relations"][kR2].contains("classification_confidence"));
  // 1e-7 is written in exponent form.
  EXPECT_EQ(pretty(doc["relations"][kR2]["confidence"]), "1e-7");
  // The inner id is written as stored, not replaced by the map key.
  EXPECT_EQ(doc["concepts"][kC2]["id"], kC3);
  // A leap second with no fraction is written as second 60 without a fractional part.
  EXPECT_EQ(doc["concepts"][kC2]["created_at"], "2016-12-31T23:59:60+00:00");
  EXPECT_EQ(pretty(doc["structure"][kN2]),
            "{\n"
            "  \"concept_refs\": [],\n"
            "  \"content_hash\": \"ab" +
                std::string(60, '0') +
                "01\",\n"
                "  \"id\": \"" +
                kN2 +
                "\",\n"
                "  \"node_type\": \"\",\n"
                "  \"parent\": \"" +
                kN1 +
                "\",\n"
                "  \"position\": 4294967295,\n"
                "  \"title\": \"\"\n"
                "}");
  // An unset parent is written as null, unlike the relation's optional members, which are omitted.
  EXPECT_TRUE(doc["structure"][kN1]["parent"].is_null());
}

// A valid document without "state_hash", so that edits are not refused for it.
json state_doc() {
  KnowledgeState s;
  const auto c1 = id<ConceptId>(kC1);
  const auto c2 = id<ConceptId>(kC2);
  s.concepts[c1] = Concept{c1, "alpha", "a", 1.0, ConceptStatus::Active, jan2(), {{1, "x"}}};
  s.concepts[c2] = Concept{c2, "beta", "b", 0.5, ConceptStatus::Superseded, jan2(), {}};
  const auto r1 = id<RelationId>(kR1);
  s.relations[r1] =
      Relation{r1, c2, c1, RelationType::DerivesFrom, {}, 1.0, std::nullopt, std::nullopt};
  const auto n1 = id<StructureNodeId>(kN1);
  s.structure[n1] = StructureNode{n1, "Intro", "section", std::nullopt, 0, Hash{}, {c1}};
  json doc = exchange::state_to_json(s);
  // Without state_hash, an edited document is never refused for a hash mismatch before the fault
  // under test is reached.
  doc.erase("state_hash");
  return doc;
}

// An edit of one element of the state document.
std::function<void(json&)> element_edit(std::string map, std::string key,
                                        std::function<void(json&)> f) {
  // Captures by copy, so the returned edit outlives its arguments.
  return [=](json& d) { f(d[map][key]); };
}

struct Edit {
  std::function<void(json&)> edit;
  std::string message;
};

// Each case starts from a fresh document, and a failure names the case index and the edited
// document.
void expect_state_errors(const std::vector<Edit>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json doc = state_doc();
    cases[i].edit(doc);
    EXPECT_EQ(state_error(doc), ser(cases[i].message)) << "case " << i << ": " << doc.dump();
  }
}

// A non-object document, or a missing or ill-typed map, fails with that map's name. Keys must read
// as identifiers, and the UUID reader's message follows a map-specific prefix.
TEST(StateDocument, MapFaults) {
  expect_state_errors({
      {[](json& d) { d = json::array(); }, "missing or invalid concepts"},
      {[](json& d) { d.erase("concepts"); }, "missing or invalid concepts"},
      {[](json& d) { d["relations"] = "x"; }, "missing or invalid relations"},
      {[](json& d) { d.erase("structure"); }, "missing or invalid structure"},
      {[](json& d) { d["concepts"]["not-a-uuid"] = d["concepts"][kC1]; },
       "invalid concept id: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `n` at 1"},
      {[](json& d) { d["relations"]["abc"] = d["relations"][kR1]; },
       "invalid relation id: invalid length: expected length 32 for simple format, found 3"},
      {[](json& d) { d["structure"]["{abc}"] = d["structure"][kN1]; },
       "invalid node id: invalid group count: expected 5, found 1"},
      // A bad concept member is reported before the missing relations.
      {[](json& d) {
         d["concepts"][kC1].erase("term");
         d.erase("relations");
       },
       "missing or invalid field: term"},
  });
}

// The concept's id is read first: with both id and status broken, the missing id is reported. Turn
// numbers must be unsigned integers below 2^32, so 5.0, -1, 2^32 and 2^32 + 1 all fail. Timestamps
// use the strict reader, so the signed extended-year form is refused.
TEST(StateDocument, ConceptFaults) {
  // Each edit applies to the kC1 concept of state_doc.
  auto concept_edit = [](auto f) { return element_edit("concepts", kC1, f); };
  expect_state_errors({
      {concept_edit([](json& c) { c.erase("id"); }), "missing concept id"},
      {concept_edit([](json& c) { c["id"] = 5; }), "expected string for concept_id"},
      {concept_edit([](json& c) { c["id"] = nullptr; }), "expected string for concept_id"},
      {concept_edit([](json& c) { c["id"] = "abc"; }),
       "invalid uuid: invalid length: expected length 32 for simple format, found 3"},
      {concept_edit([](json& c) { c["status"] = "active"; }), "unknown status: active"},
      {concept_edit([](json& c) { c["status"] = nullptr; }), "missing or invalid field: status"},
      {concept_edit([](json& c) { c["created_at"] = "2024-01-02"; }),
       "invalid timestamp: premature end of input"},
      {concept_edit([](json& c) { c["created_at"] = "+10000-01-01T00:00:00+00:00"; }),
       "invalid timestamp: input contains invalid characters"},
      {concept_edit([](json& c) { c["created_at"] = 5; }), "missing or invalid field: created_at"},
      {concept_edit([](json& c) { c["source_evidence"] = nullptr; }),
       "expected array for evidence_refs"},
      {concept_edit([](json& c) { c["source_evidence"] = {"x"}; }),
       "missing or invalid field: turn_number"},
      {concept_edit([](json& c) { c["source_evidence"][0].erase("text_excerpt"); }),
       "missing or invalid field: text_excerpt"},
      {concept_edit([](json& c) { c["source_evidence"][0]["turn_number"] = 5.0; }),
       "missing or invalid field: turn_number"},
      {concept_edit([](json& c) { c["source_evidence"][0]["turn_number"] = -1; }),
       "missing or invalid field: turn_number"},
      {concept_edit([](json& c) { c["source_evidence"][0]["turn_number"] = 4294967296u; }),
       "missing or invalid field: turn_number"},
      {concept_edit([](json& c) { c["source_evidence"][0]["turn_number"] = 4294967297u; }),
       "missing or invalid field: turn_number"},
      {concept_edit([](json& c) { c["term"] = nullptr; }), "missing or invalid field: term"},
      {concept_edit([](json& c) { c["definition"] = 5; }), "missing or invalid field: definition"},
      {concept_edit([](json& c) { c["confidence"] = "1"; }),
       "missing or invalid field: confidence"},
      {concept_edit([](json& c) {
         c.erase("id");
         c["status"] = "bad";
       }),
       "missing concept id"},
  });
}

// Neither all-lowercase nor upper snake case is accepted as a relation type. Here relation_type is
// read before id, the opposite of the concept order.
TEST(StateDocument, RelationFaults) {
  auto relation_edit = [](auto f) { return element_edit("relations", kR1, f); };
  expect_state_errors({
      {relation_edit([](json& r) { r["relation_type"] = "derivesfrom"; }),
       "unknown relation_type: derivesfrom"},
      {relation_edit([](json& r) { r["relation_type"] = "DERIVES_FROM"; }),
       "unknown relation_type: DERIVES_FROM"},
      {relation_edit([](json& r) { r.erase("relation_type"); }),
       "missing or invalid field: relation_type"},
      {relation_edit([](json& r) { r.erase("id"); }), "missing relation id"},
      {relation_edit([](json& r) { r["id"] = 5; }), "expected string for relation_id"},
      {relation_edit([](json& r) { r["id"] = "0"; }),
       "invalid uuid: invalid length: expected length 32 for simple format, found 1"},
      {relation_edit([](json& r) { r.erase("from_concept"); }), "missing from_concept"},
      {relation_edit([](json& r) { r.erase("to_concept"); }), "missing to_concept"},
      {relation_edit([](json& r) { r["from_concept"] = 5; }), "expected string for concept_id"},
      {relation_edit([](json& r) { r["evidence"] = "x"; }), "expected array for evidence_refs"},
      {relation_edit([](json& r) { r.erase("confidence"); }),
       "missing or invalid field: confidence"},
      {relation_edit([](json& r) {
         r["relation_type"] = "bad";
         r.erase("id");
       }),
       "unknown relation_type: bad"},
  });
}

// Here parent is read before id. The content hash must be a string of exactly 64 characters before
// its digits are checked. Position must be an unsigned integer below 2^32.
TEST(StateDocument, NodeFaults) {
  auto node_edit = [](auto f) { return element_edit("structure", kN1, f); };
  expect_state_errors({
      {node_edit([](json& n) { n["parent"] = 5; }), "expected string for node_id"},
      {node_edit([](json& n) { n["parent"] = "0"; }),
       "invalid uuid: invalid length: expected length 32 for simple format, found 1"},
      {node_edit([](json& n) { n["concept_refs"] = {5}; }), "expected string for concept_id"},
      {node_edit([](json& n) { n.erase("id"); }), "missing node id"},
      {node_edit([](json& n) { n["id"] = true; }), "expected string for node_id"},
      {node_edit([](json& n) { n.erase("title"); }), "missing or invalid field: title"},
      {node_edit([](json& n) { n["node_type"] = nullptr; }), "missing or invalid field: node_type"},
      {node_edit([](json& n) { n["position"] = -1; }), "missing or invalid field: position"},
      {node_edit([](json& n) { n["position"] = 2.0; }), "missing or invalid field: position"},
      {node_edit([](json& n) { n["position"] = 4294967296u; }),
       "missing or invalid field: position"},
      {node_edit([](json& n) { n.erase("content_hash"); }), "missing content_hash"},
      {node_edit([](json& n) { n["content_hash"] = 5; }), "expected hex string for hash"},
      {node_edit([](json& n) { n["content_hash"] = std::string(63, '0'); }),
       "expected 64 hex chars, got 63"},
      {node_edit([](json& n) { n["content_hash"] = "zz" + std::string(62, '0'); }),
       "invalid hex at position 0: invalid digit found in string"},
      {node_edit([](json& n) {
         n["parent"] = 5;
         n.erase("id");
       }),
       "expected string for node_id"},
  });
}

// Differently spelled keys for one identifier count as duplicates, whether hyphenless, braced or
// uppercase. The error names the identifier in canonical form.
TEST(StateDocument, KeysSpellingOneIdentifierTwiceAreRefused) {
  expect_state_errors({
      {[](json& d) { d["concepts"]["00000000000040008000000000000001"] = d["concepts"][kC1]; },
       "duplicate concept id: " + kC1},
      {[](json& d) { d["relations"]["{" + kR1 + "}"] = d["relations"][kR1]; },
       "duplicate relation id: " + kR1},
      {[](json& d) {
         d["structure"]["00000000-0000-4000-8000-0000000000A1"] = d["structure"][kN1];
       },
       "duplicate node id: " + kN1},
      // The second member's value is read before it is put in the map.
      {[](json& d) {
         d["structure"]["00000000-0000-4000-8000-0000000000A1"] = d["structure"][kN1];
         d["structure"][kN1].erase("title");
       },
       "missing or invalid field: title"},
  });
}

// A state_hash member may be absent, but when present it must be a 64-digit hex string equal to
// the hash of the content.
TEST(StateDocument, StateHashMemberMustMatchTheContent) {
  json doc = state_doc();
  // The hash the content yields, read from an import with no state_hash member.
  const std::string content = exchange::state_from_json(doc).value().cached_hash.to_hex();
  json altered = state_doc();
  altered["concepts"][kC1]["definition"] = "altered";
  const std::string altered_hash = exchange::state_from_json(altered).value().cached_hash.to_hex();

  doc["state_hash"] = content;
  EXPECT_EQ(state_error(doc), "imported");
  altered["state_hash"] = content;
  // The mismatch message gives the stated hash first, then the computed one.
  EXPECT_EQ(state_error(altered), ser("state_hash mismatch: the document states " + content +
                                      ", its content hashes to " + altered_hash));
  // A state_hash of the wrong type or length is reported on its own, before any comparison.
  doc["state_hash"] = 5;
  EXPECT_EQ(state_error(doc), ser("expected hex string for hash"));
  doc["state_hash"] = "abc";
  EXPECT_EQ(state_error(doc), ser("expected 64 hex chars, got 3"));
}

// Import tolerates an integer confidence, a braced inner id, a missing evidence list and unknown
// members. It also accepts a snake-case relation type, ill-typed optional relation members (read
// as unset), concept_refs of a wrong type or null (read as empty), no parent, a urn-prefixed key
// and the largest position.
TEST(StateDocument, LenientReadings) {
  json doc = state_doc();
  json& c = doc["concepts"][kC1];
  c["confidence"] = 1;
  c["id"] = "{" + kC3 + "}";
  c.erase("source_evidence");
  c["extra"] = "ignored";
  json& r = doc["relations"][kR1];
  r["relation_type"] = "derives_from";
  r["source_document"] = 5;
  r["classification_confidence"] = "0.9";
  r.erase("evidence");
  doc["structure"][kN1]["concept_refs"] = "x";
  doc["structure"][kN1].erase("parent");
  doc["structure"]["urn:uuid:" + kN2] = doc["structure"][kN1];
  doc["structure"]["urn:uuid:" + kN2]["concept_refs"] = nullptr;
  doc["structure"]["urn:uuid:" + kN2]["position"] = 4294967295u;

  auto state = exchange::state_from_json(doc);
  ASSERT_TRUE(state) << state.error().display();
  const Concept& alpha = state->concepts.at(id<ConceptId>(kC1));
  EXPECT_EQ(alpha.id, id<ConceptId>(kC3));
  EXPECT_EQ(alpha.confidence, 1.0);
  EXPECT_TRUE(alpha.source_evidence.empty());
  const Relation& rel = state->relations.at(id<RelationId>(kR1));
  EXPECT_EQ(rel.relation_type, RelationType::DerivesFrom);
  EXPECT_FALSE(rel.source_document);
  EXPECT_FALSE(rel.classification_confidence);
  EXPECT_TRUE(rel.evidence.empty());
  EXPECT_TRUE(state->structure.at(id<StructureNodeId>(kN1)).concept_refs.empty());
  EXPECT_EQ(state->structure.at(id<StructureNodeId>(kN2)).position, 4294967295u);

  // Export rewrites these in its own forms: the relation type spelled DerivesFrom, confidence as a
  // float and the id hyphenated.
  json written = exchange::state_to_json(*state);
  EXPECT_EQ(written["relations"][kR1]["relation_type"], "DerivesFrom");
  EXPECT_EQ(pretty(written["concepts"][kC1]["confidence"]), "1.0");
  EXPECT_EQ(written["concepts"][kC1]["id"], kC3);
}

// ---------------------------------------------------------------------------
// Referential integrity

Concept concept_at(const std::string& key, std::string term,
                   ConceptStatus status = ConceptStatus::Active) {
  // Concept with definition "d", confidence 1.0 and no evidence; only term and status vary.
  return Concept{id<ConceptId>(key), std::move(term), "d", 1.0, status, jan2(), {}};
}

// DerivesFrom unless stated otherwise. The diamond case shows that a Supports edge is not followed
// when looking for cycles.
Relation relation_at(const std::string& key, const std::string& from, const std::string& to,
                     RelationType type = RelationType::DerivesFrom) {
  return Relation{id<RelationId>(key), id<ConceptId>(from), id<ConceptId>(to), type, {}, 1.0,
                  std::nullopt,        std::nullopt};
}

// Stores each element under its own id.
void put(KnowledgeState& s, const Concept& c) { s.concepts[c.id] = c; }
void put(KnowledgeState& s, const Relation& r) { s.relations[r.id] = r; }

// Returns "valid", or the display text of the violation.
std::string integrity_error(const KnowledgeState& s) {
  auto result = exchange::validate_referential_integrity(s);
  if (result) return "valid";
  EXPECT_EQ(result.error().kind(), ErrorKind::SerializationFailed);
  return result.error().display();
}

// Relations are checked in identifier order, kR1 before kR2, and the from end before the to end.
// After kC3 is added, the from fault is gone, so a Superseded concept satisfies a reference.
TEST(Integrity, DanglingRelationEnds) {
  KnowledgeState s;
  put(s, relation_at(kR2, kC1, kC2));
  put(s, relation_at(kR1, kC3, kC2, RelationType::Supports));
  EXPECT_EQ(integrity_error(s), ser("relation " + kR1 + " has a dangling from_concept: " + kC3));
  put(s, concept_at(kC3, "gamma", ConceptStatus::Superseded));
  EXPECT_EQ(integrity_error(s), ser("relation " + kR1 + " has a dangling to_concept: " + kC2));
  // Dangling ends are found before shared terms and cycles.
  put(s, concept_at(kC1, "gamma"));
  put(s, concept_at("00000000-0000-4000-8000-000000000004", "Gamma"));
  s.relations.erase(id<RelationId>(kR1));
  EXPECT_EQ(integrity_error(s), ser("relation " + kR2 + " has a dangling to_concept: " + kC2));
}

// Only Active concepts compete for a term, so Superseded and Coexisting ones may share it.
// Normalizing ignores case and the leading space of " Alpha". The message quotes the term of the
// second id as stored, after the two ids in order.
TEST(Integrity, SharedNormalizedTerms) {
  KnowledgeState s;
  put(s, concept_at(kC1, "alpha"));
  put(s, concept_at(kC2, "alpha", ConceptStatus::Superseded));
  put(s, concept_at(kC3, "ALPHA", ConceptStatus::Coexisting));
  EXPECT_EQ(integrity_error(s), "valid");
  put(s, concept_at("00000000-0000-4000-8000-000000000004", " Alpha"));
  EXPECT_EQ(integrity_error(s), ser("two Active concepts share the normalized term \" Alpha\": " +
                                    kC1 + " and 00000000-0000-4000-8000-000000000004"));
  // A shared term is found before a cycle.
  put(s, relation_at(kR1, kC2, kC2));
  EXPECT_TRUE(integrity_error(s).starts_with(ser("two Active concepts share the normalized term")));
}

TEST(Integrity, TermsAreQuotedAsStored) {
  struct Case {
    std::string term;
    std::string quoted;
  };
  const Case cases[] = {
      {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
      {std::string("a\\b\tc\rd\0e'f", 11), R"("a\\b\tc\rd\0e'f")"},
      {"e\xCC\x81 caf\xC3\xA9", R"("e\u{301} caf)"
                                "\xC3\xA9\""},
      {"zero\xE2\x80\x8Bwidth\xC2\xA0nbsp\x7F", R"("zero\u{200b}width\u{a0}nbsp\u{7f}")"},
      {"repl\xEF\xBF\xBD bad\xFF", "\"repl\xEF\xBF\xBD bad\\u{fffd}\""},
      {"line\xE2\x80\xA8"
       "sep\xEE\x80\x80",
       R"("line\u{2028}sep\u{e000}")"},
  };
  for (const Case& c : cases) {
    KnowledgeState s;
    put(s, concept_at(kC1, c.term));
    // Two Active concepts with the same stored term always clash, giving the message under test.
    put(s, concept_at(kC2, c.term));
    EXPECT_EQ(integrity_error(s), ser("two Active concepts share the normalized term " + c.quoted +
                                      ": " + kC1 + " and " + kC2));
  }
}

TEST(Integrity, DerivesFromCycles) {
  const std::string x = "00000000-0000-4000-8000-0000000000c1";
  const std::string y = "00000000-0000-4000-8000-0000000000c2";
  const std::string z = "00000000-0000-4000-8000-0000000000c3";
  const std::string w = "00000000-0000-4000-8000-0000000000c0";
  KnowledgeState s;
  // w sorts before x, y and z, and each concept's term is its own key text.
  for (const std::string& key : {w, x, y, z}) put(s, concept_at(key, key));

  // Two DerivesFrom paths lead from w to z, and a Supports edge leads back to w. Neither the
  // shared target nor the Supports edge forms a cycle.
  KnowledgeState diamond = s;
  put(diamond, relation_at("00000000-0000-4000-8000-000000000101", w, x));
  put(diamond, relation_at("00000000-0000-4000-8000-000000000102", w, y));
  put(diamond, relation_at("00000000-0000-4000-8000-000000000103", x, z));
  put(diamond, relation_at("00000000-0000-4000-8000-000000000104", y, z));
  put(diamond, relation_at("00000000-0000-4000-8000-000000000105", z, w, RelationType::Supports));
  EXPECT_EQ(integrity_error(diamond), "valid");

  // x to y to z and back to y: the message names y.
  KnowledgeState cycle = s;
  put(cycle, relation_at("00000000-0000-4000-8000-000000000101", x, y));
  put(cycle, relation_at("00000000-0000-4000-8000-000000000102", y, z));
  put(cycle, relation_at("00000000-0000-4000-8000-000000000103", z, y));
  EXPECT_EQ(integrity_error(cycle), ser("DerivesFrom cycle reachable from concept " + y));

  KnowledgeState self = cycle;
  // A DerivesFrom from w to itself switches the report to the self-reference message, although the
  // y-z cycle remains.
  put(self, relation_at("00000000-0000-4000-8000-000000000100", w, w));
  EXPECT_EQ(integrity_error(self), ser("self-referential DerivesFrom on concept " + w));

  // A long chain is walked without recursion.
  KnowledgeState chain;
  const int length = 50000;
  // Builds an id whose last group is i in twelve hex digits. The buffer holds the 36 characters
  // plus the terminator.
  auto key = [](int i) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", i);
    return std::string(text);
  };
  for (int i = 0; i < length; ++i) {
    // Each concept is Superseded and has a distinct term, so only the chain shape decides the
    // result.
    Concept c = concept_at(key(i), "t" + std::to_string(i), ConceptStatus::Superseded);
    chain.concepts.emplace(c.id, c);
    if (i > 0) {
      // Relation i reuses concept i's text as its id and derives concept i from concept i - 1.
      Relation r = relation_at(key(i), key(i), key(i - 1));
      chain.relations.emplace(r.id, r);
    }
  }
  EXPECT_EQ(integrity_error(chain), "valid");
  // The relation from the first concept to the last closes one cycle through all 50000 concepts.
  Relation back = relation_at(key(0), key(0), key(length - 1));
  chain.relations.emplace(back.id, back);
  EXPECT_TRUE(integrity_error(chain).starts_with(ser("DerivesFrom cycle reachable from concept ")));
}

// Import runs the integrity check too, so a relation end missing from concepts is refused with the
// same message.
TEST(Integrity, FailedImportReportsTheViolation) {
  json doc = state_doc();
  doc["relations"][kR1]["to_concept"] = kC3;
  EXPECT_EQ(state_error(doc), ser("relation " + kR1 + " has a dangling to_concept: " + kC3));
}

// ---------------------------------------------------------------------------
// Records document

// A chain of all nine operations made through apply, each with its own time and
// source, and the state it ends in.
struct Chain {
  KnowledgeState state;
  std::vector<EvolutionRecord> records;
};

// Each apply receives the previous record's chain hash (zero for the first), a timestamp 1001
// nanoseconds later than the last, and the given source. A failed apply is reported and skipped,
// leaving the state as it was.
Chain nine_operations() {
  Chain chain;
  std::uint32_t step = 0;
  auto apply = [&](const EvolutionOperation& operation, OperationSource source) {
    Hash prev = chain.records.empty() ? Hash{} : chain.records.back().chain_hash;
    auto applied = chain.state.apply(operation, ApplyCtx{prev, jan2(++step * 1001), source});
    if (!applied) {
      ADD_FAILURE() << variant_name(operation) << ": " << applied.error().display();
      return;
    }
    chain.state = std::move(applied->state);
    chain.records.push_back(std::move(applied->record));
  };
  const auto a = id<ConceptId>(kC1);
  const auto b = id<ConceptId>(kC2);
  const auto g = id<ConceptId>(kC3);
  apply(op::Assert{Concept{a,
                           "alpha",
                           "first \"letter\"\n",
                           0.1,
                           ConceptStatus::Active,
                           jan2(5),
                           {{1, "said alpha"}}}},
        OperationSource::UserExplicit);
  apply(op::Assert{Concept{b, "beta", "second", 0.9, ConceptStatus::Active, jan2(), {}}},
        OperationSource::UserImplicit);
  apply(op::Assert{Concept{g, "gamma", "third", 1.0, ConceptStatus::Active, jan2(), {}}},
        OperationSource::SystemEnrichment);
  apply(op::Relate{Relation{
            id<RelationId>(kR1), a, b, RelationType::Supports, {{2, "why"}}, 0.75, "doc.pdf", 0.5}},
        OperationSource::SystemEnrichment);
  // Revises a with a new definition and conflict set {g}.
  apply(op::Revise{a, "first letter", {g}, {{3, "revised"}}}, OperationSource::UserExplicit);
  apply(op::Refine{b, "second letter", {{4, "refined"}, {5, "twice"}}},
        OperationSource::UserExplicit);
  apply(op::Reinforce{a, {{6, "again"}}}, OperationSource::UserExplicit);
  Hash content;
  content.bytes.fill(0x5a);
  // Restructure takes the current structure hash and replaces the structure with two nodes, kN2
  // under kN1.
  apply(
      op::Restructure{
          chain.state.structure_hash(),
          {StructureNode{
               id<StructureNodeId>(kN1), "Intro", "section", std::nullopt, 0, content, {a, b}},
           StructureNode{id<StructureNodeId>(kN2),
                         "Body",
                         "paragraph",
                         id<StructureNodeId>(kN1),
                         1,
                         Hash{},
                         {g}}},
          "outline"},
      OperationSource::SystemRestructure);
  apply(op::Merge{{a, b}, "alpha beta", "both letters", {{7, "merged"}}},
        OperationSource::UserExplicit);
  // apply chooses the merged concept's id, so the concept is found by its term.
  ConceptId merged;
  for (const auto& [key, c] : chain.state.concepts) {
    if (c.term == "alpha beta") merged = key;
  }
  apply(op::Split{merged, {{"alpha part", "one"}, {"beta part", "two"}}, {{8, "split"}}},
        OperationSource::UserExplicit);
  apply(op::Retract{g, RetractionReason::Cascade}, OperationSource::UserExplicit);
  return chain;
}

TEST(RecordsDocument, RoundTripOfAllNineOperations) {
  Chain chain = nine_operations();
  // Eleven records, because Assert is used three times and each other operation kind once.
  ASSERT_EQ(chain.records.size(), 11u);
  std::string text = pretty(exchange::records_to_json(chain.records));
  auto records = exchange::records_from_json(parsed(text));
  ASSERT_TRUE(records) << records.error().display();
  // The records compare equal after the text round trip, and re-export reproduces the text.
  EXPECT_EQ(*records, chain.records);
  EXPECT_EQ(pretty(exchange::records_to_json(*records)), text);

  // Replaying the records from an empty state and a zero hash must reach the chain's final state
  // hash.
  auto replayed = merkle::reconstruct_state(KnowledgeState{}, *records, Hash{});
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->state_hash(), chain.state.state_hash());

  // The final state also survives its own document round trip.
  auto state = exchange::state_from_json(parsed(pretty(exchange::state_to_json(chain.state))));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->cached_hash, chain.state.state_hash());
  EXPECT_EQ(state->concepts, chain.state.concepts);
  EXPECT_EQ(state->relations, chain.state.relations);
  EXPECT_EQ(state->structure, chain.state.structure);
}

// A standalone Retract record with each hash filled with one repeated byte and two of the three
// scores unset.
EvolutionRecord retract_record() {
  EvolutionRecord r;
  r.id = id<RecordId>(kRec);
  r.operation = op::Retract{id<ConceptId>(kC1), RetractionReason::Contradiction};
  r.timestamp = jan2(500'000'000);
  r.source = OperationSource::SystemRestructure;
  r.prior_state_hash.bytes.fill(0xaa);
  r.resulting_state_hash.bytes.fill(0xbb);
  r.chain_hash.bytes.fill(0xcc);
  r.justification = {AgmType::Contraction, 0.5, std::nullopt, std::nullopt, {{3, "x"}}};
  return r;
}

TEST(RecordsDocument, RecordText) {
  // An empty span gives an empty array.
  EXPECT_EQ(pretty(exchange::records_to_json({})), "[]");
  EvolutionRecord r = retract_record();
  // Unset justification scores are written as null, whereas a relation's unset optional members
  // are omitted. The operation is an object tagged by its type member.
  EXPECT_EQ(pretty(exchange::records_to_json({&r, 1})),
            "[\n"
            "  {\n"
            "    \"chain_hash\": \"" +
                std::string(64, 'c') +
                "\",\n"
                "    \"id\": \"" +
                kRec +
                "\",\n"
                "    \"justification\": {\n"
                "      \"agm_type\": \"Contraction\",\n"
                "      \"content_shift_score\": null,\n"
                "      \"evidence_refs\": [\n"
                "        {\n"
                "          \"text_excerpt\": \"x\",\n"
                "          \"turn_number\": 3\n"
                "        }\n"
                "      ],\n"
                "      \"minimality_score\": 0.5,\n"
                "      \"structure_delta_score\": null\n"
                "    },\n"
                "    \"operation\": {\n"
                "      \"concept_id\": \"" +
                kC1 +
                "\",\n"
                "      \"reason\": \"Contradiction\",\n"
                "      \"type\": \"Retract\"\n"
                "    },\n"
                "    \"prior_state_hash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"resulting_state_hash\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "    \"source\": \"SystemRestructure\",\n"
                "    \"timestamp\": \"2024-01-02T03:04:05.500+00:00\"\n"
                "  }\n"
                "]");
}

TEST(RecordsDocument, OperationObjects) {
  Chain chain = nine_operations();
  json doc = exchange::records_to_json(chain.records);
  // Restructure records the structure hash it replaced.
  EXPECT_EQ(doc[7]["operation"]["old_structure_hash"],
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Split's new concepts are written as objects of term and definition.
  EXPECT_EQ(doc[9]["operation"]["new_concepts"][1].dump(),
            R"({"definition":"two","term":"beta part"})");
  EXPECT_EQ(doc[4]["operation"]["conflict_set"].dump(), "[\"" + kC3 + "\"]");
  EXPECT_EQ(doc[10]["operation"].dump(),
            R"({"concept_id":")" + kC3 + R"(","reason":"Cascade","type":"Retract"})");
  // Collects each operation object's sorted member names, pinning the exact set per kind; Retract
  // carries no evidence.
  std::vector<std::string> keys;
  for (const json& r : doc) {
    std::string names;
    for (const auto& [key, value] : r["operation"].items()) names += key + " ";
    keys.push_back(names);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "concept type ", "concept type ", "concept type ", "relation type ",
                      "concept_id conflict_set evidence new_definition type ",
                      "concept_id evidence new_definition type ", "concept_id evidence type ",
                      "justification new_nodes old_structure_hash type ",
                      "concept_ids evidence merged_definition merged_term type ",
                      "concept_id evidence new_concepts type ", "concept_id reason type "}));
}

// The records document of the nine-operation chain, one record per operation kind.
json operation_records() {
  // Built once. Returning by value gives each caller its own copy to edit.
  static const json doc = exchange::records_to_json(nine_operations().records);
  return doc;
}

// Index of the record of each operation kind in operation_records().
enum : std::size_t {
  // Records 1 and 2 are the other two Asserts.
  kAssert = 0,
  kRelate = 3,
  kRevise = 4,
  kRefine = 5,
  kReinforce = 6,
  kRestructure = 7,
  kMerge = 8,
  kSplit = 9,
  kRetract = 10
};

// Edits one record of a fresh copy and expects the import of the whole document to fail with that
// message.
void expect_record_errors(const std::vector<std::pair<std::size_t, Edit>>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [index, edit] = cases[i];
    json doc = operation_records();
    edit.edit(doc[index]);
    EXPECT_EQ(records_error(doc), ser(edit.message)) << "case " << i << ": " << doc[index].dump();
  }
}

TEST(RecordsDocument, DocumentFaults) {
  // Anything but an array is refused. A record that is not an object fails on source.
  for (json doc : {json::object(), json("x"), json(nullptr)}) {
    EXPECT_EQ(records_error(doc), ser("expected JSON array for records"));
  }
  EXPECT_EQ(records_error(json::array({5})), ser("missing or invalid field: source"));
  EXPECT_EQ(records_error(json::array({json::array()})), ser("missing or invalid field: source"));
  // The first failing record is the result.
  json doc = operation_records();
  // Records are read in order, so the second broken record is never reached.
  doc[2]["source"] = "two";
  doc[5]["source"] = "five";
  EXPECT_EQ(records_error(doc), ser("unknown source: two"));
  EXPECT_EQ(records_error(json::array()), "imported");
}

TEST(RecordsDocument, RecordFaults) {
  // source is read before timestamp. Id, hashes, operation and justification each have their own
  // messages for missing and malformed values, and enum texts must match in case.
  expect_record_errors({
      {kRetract, {[](json& r) { r["source"] = "userExplicit"; }, "unknown source: userExplicit"}},
      {kRetract, {[](json& r) { r.erase("source"); }, "missing or invalid field: source"}},
      {kRetract,
       {[](json& r) {
          r["source"] = "bad";
          r["timestamp"] = "bad";
        },
        "unknown source: bad"}},
      {kRetract,
       {[](json& r) { r["timestamp"] = "2024-01-02T03:04:05"; },
        "invalid timestamp: premature end of input"}},
      {kRetract, {[](json& r) { r["timestamp"] = 5; }, "missing or invalid field: timestamp"}},
      {kRetract, {[](json& r) { r.erase("id"); }, "missing record id"}},
      {kRetract, {[](json& r) { r["id"] = 5; }, "expected string for record_id"}},
      {kRetract,
       {[](json& r) { r["id"] = "abc"; },
        "invalid uuid: invalid length: expected length 32 for simple format, found 3"}},
      {kRetract, {[](json& r) { r.erase("operation"); }, "missing operation"}},
      {kRetract, {[](json& r) { r["operation"] = "x"; }, "missing or invalid field: type"}},
      {kRetract,
       {[](json& r) { r["operation"] = json::array(); }, "missing or invalid field: type"}},
      {kRetract,
       {[](json& r) { r["operation"]["type"] = "retract"; }, "unknown operation type: retract"}},
      {kRetract, {[](json& r) { r.erase("prior_state_hash"); }, "missing prior_state_hash"}},
      {kRetract, {[](json& r) { r["prior_state_hash"] = "ab"; }, "expected 64 hex chars, got 2"}},
      {kRetract,
       {[](json& r) { r.erase("resulting_state_hash"); }, "missing resulting_state_hash"}},
      {kRetract,
       {[](json& r) { r["resulting_state_hash"] = nullptr; }, "expected hex string for hash"}},
      {kRetract, {[](json& r) { r.erase("chain_hash"); }, "missing chain_hash"}},
      {kRetract,
       {[](json& r) { r["chain_hash"] = "0g" + std::string(62, '0'); },
        "invalid hex at position 0: invalid digit found in string"}},
      {kRetract, {[](json& r) { r.erase("justification"); }, "missing justification"}},
      {kRetract, {[](json& r) { r["justification"] = "x"; }, "missing or invalid field: agm_type"}},
      {kRetract,
       {[](json& r) { r["justification"]["agm_type"] = "contraction"; },
        "unknown agm_type: contraction"}},
      {kRetract,
       {[](json& r) { r["justification"]["minimality_score"] = nullptr; },
        "missing or invalid field: minimality_score"}},
      {kRetract,
       {[](json& r) { r["justification"]["evidence_refs"] = nullptr; },
        "expected array for evidence_refs"}},
      {kRetract,
       {[](json& r) {
          // A turn number of 2^32 + 1 in justification evidence fails just as in concept evidence.
          r["justification"]["evidence_refs"] = {{{"turn_number", 4294967297u}}};
        },
        "missing or invalid field: turn_number"}},
  });
}

// Each operation kind reads its members in a fixed order. Revise checks conflict_set before
// concept_id, and Retract checks reason before concept_id. Restructure checks new_nodes before
// old_structure_hash, and Split checks new_concepts before concept_id. A conflict_set that is not
// an array is reported as missing.
TEST(RecordsDocument, OperationFaults) {
  // Wraps an edit of one record's operation object.
  auto op_edit = [](std::function<void(json&)> f) { return [f](json& r) { f(r["operation"]); }; };
  expect_record_errors({
      {kAssert, {op_edit([](json& o) { o.erase("concept"); }), "missing concept"}},
      {kAssert, {op_edit([](json& o) { o["concept"]["status"] = "x"; }), "unknown status: x"}},
      {kRevise,
       {op_edit([](json& o) {
          o.erase("conflict_set");
          o.erase("concept_id");
        }),
        "missing conflict_set"}},
      {kRevise, {op_edit([](json& o) { o["conflict_set"] = "x"; }), "missing conflict_set"}},
      {kRevise,
       {op_edit([](json& o) { o["conflict_set"] = {5}; }), "expected string for concept_id"}},
      {kRevise, {op_edit([](json& o) { o.erase("concept_id"); }), "missing concept_id"}},
      {kRevise,
       {op_edit([](json& o) { o.erase("new_definition"); }),
        "missing or invalid field: new_definition"}},
      {kRevise,
       {op_edit([](json& o) { o["evidence"] = nullptr; }), "expected array for evidence_refs"}},
      {kRetract,
       {op_edit([](json& o) {
          o.erase("reason");
          o.erase("concept_id");
        }),
        "missing or invalid field: reason"}},
      {kRetract,
       {op_edit([](json& o) { o["reason"] = "cascade"; }), "unknown retraction reason: cascade"}},
      {kRetract, {op_edit([](json& o) { o["concept_id"] = 1; }), "expected string for concept_id"}},
      {kRelate, {op_edit([](json& o) { o.erase("relation"); }), "missing relation"}},
      {kRelate,
       {op_edit([](json& o) { o["relation"]["relation_type"] = "x"; }),
        "unknown relation_type: x"}},
      {kRestructure,
       {op_edit([](json& o) {
          o.erase("new_nodes");
          o.erase("old_structure_hash");
        }),
        "missing new_nodes"}},
      {kRestructure,
       {op_edit([](json& o) { o["new_nodes"] = {json::object()}; }), "missing node id"}},
      {kRestructure,
       {op_edit([](json& o) { o.erase("old_structure_hash"); }), "missing old_structure_hash"}},
      {kRestructure,
       {op_edit([](json& o) { o.erase("justification"); }),
        "missing or invalid field: justification"}},
      {kRefine, {op_edit([](json& o) { o.erase("concept_id"); }), "missing concept_id"}},
      {kRefine,
       {op_edit([](json& o) { o["new_definition"] = 1; }),
        "missing or invalid field: new_definition"}},
      {kMerge, {op_edit([](json& o) { o["concept_ids"] = nullptr; }), "missing concept_ids"}},
      {kMerge,
       {op_edit([](json& o) { o.erase("merged_term"); }), "missing or invalid field: merged_term"}},
      {kMerge,
       {op_edit([](json& o) { o.erase("merged_definition"); }),
        "missing or invalid field: merged_definition"}},
      {kReinforce, {op_edit([](json& o) { o.erase("concept_id"); }), "missing concept_id"}},
      {kReinforce,
       {op_edit([](json& o) { o["evidence"] = {5}; }), "missing or invalid field: turn_number"}},
      {kSplit,
       {op_edit([](json& o) {
          o.erase("new_concepts");
          o.erase("concept_id");
        }),
        "missing new_concepts"}},
      {kSplit,
       {op_edit([](json& o) {
          // Split entries must be objects; pairs given as arrays fail for a missing term.
          o["new_concepts"] = json::array({json::array({"a", "p"}), json::array({"b", "q"})});
        }),
        "missing term in new_concepts"}},
      {kSplit,
       {op_edit([](json& o) { o["new_concepts"][1]["definition"] = 5; }),
        "missing definition in new_concepts"}},
      {kSplit, {op_edit([](json& o) { o.erase("concept_id"); }), "missing concept_id"}},
  });
}

// Import also tolerates evidence on a Retract, no evidence on a Reinforce and a merge of one id.
// Scores of the wrong type are read as unset, and integer scores are accepted. So are a missing
// justification evidence list and uppercase hex, which to_hex then prints lowercase.
TEST(RecordsDocument, LenientReadings) {
  json doc = operation_records();
  doc[kRetract]["operation"]["evidence"] = "ignored";
  doc[kReinforce]["operation"].erase("evidence");
  doc[kMerge]["operation"]["concept_ids"] = {kC1};
  json& j = doc[kRevise]["justification"];
  j["content_shift_score"] = "0.5";
  j["structure_delta_score"] = true;
  j["minimality_score"] = 1;
  doc[kRefine]["justification"].erase("evidence_refs");
  doc[kRefine]["justification"]["content_shift_score"] = 2;
  doc[kRefine]["prior_state_hash"] = std::string(64, 'A');

  auto records = exchange::records_from_json(doc);
  ASSERT_TRUE(records) << records.error().display();
  EXPECT_TRUE(std::get<op::Reinforce>((*records)[kReinforce].operation).evidence.empty());
  EXPECT_EQ(std::get<op::Merge>((*records)[kMerge].operation).concept_ids.size(), 1u);
  const OperationJustification& revise = (*records)[kRevise].justification;
  EXPECT_FALSE(revise.content_shift_score);
  EXPECT_FALSE(revise.structure_delta_score);
  EXPECT_EQ(revise.minimality_score, 1.0);
  EXPECT_TRUE((*records)[kRefine].justification.evidence_refs.empty());
  EXPECT_EQ((*records)[kRefine].justification.content_shift_score, 2.0);
  EXPECT_EQ((*records)[kRefine].prior_state_hash.to_hex(), std::string(64, 'a'));
}

// An infinite optional score is written as null and reads back as unset. A NaN minimality score is
// also written as null, but that score is required, so the import fails.
TEST(RecordsDocument, NonFiniteScores) {
  EvolutionRecord r = retract_record();
  r.justification.content_shift_score = std::numeric_limits<double>::infinity();
  json doc = exchange::records_to_json({&r, 1});
  EXPECT_TRUE(doc[0]["justification"]["content_shift_score"].is_null());
  EXPECT_FALSE(exchange::records_from_json(doc).value()[0].justification.content_shift_score);
  r.justification.minimality_score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(records_error(parsed(pretty(exchange::records_to_json({&r, 1})))),
            ser("missing or invalid field: minimality_score"));
}

}  // namespace
}  // namespace korvale
