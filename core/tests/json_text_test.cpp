/*
 * Checks that check_json, which validates a text and hands back a JsonView over it, reads every
 * value the way parse_json's nlohmann::json does, and refuses bad texts with parse_json's own
 * messages. expect_same walks the view and the parsed value together, recursing through objects
 * and arrays and comparing leaves by kind. The StateText tests then check that exchange's text
 * entry points build the same state as its value entry point. They also check that malformed text
 * is reported as a JsonParseError, while well-formed but unusable content is reported as an
 * EngineError.
 */
#include "korvale/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvale/exchange.h"

namespace korvale {
namespace {

using json = nlohmann::json;
using json_text::JsonView;

// Texts of every shape the documents meet: repeated and escaped keys, members out
// of order, containers nested inside and after one another, numbers of each kind.
const char* const kTexts[] = {
    R"({"b": 1, "a": [1, -2, 0.5, -0, 1e-400, 18446744073709551615, 18446744073709551616]})",
    R"({"k": 1, "k": {"x": [[], {}]}, "\u006b": [2], "j": "\u00e9\ud83d\ude00\n\"\\/"})",
    " [ {\"a\" : [ {} , [ [ ] ] , {\"b\":[{\"c\":null}]} ] } , \"t\\u0000\" , 7 ] ",
    R"([[[[[1]]]], {"z": {"y": {"x": {}}}}, [{"m": [1, {"n": []}]}, 2], -9223372036854775808])",
    R"({"é": 1, "e": 2, "": 3, "a b": 4, "a": {"a": {"a": "a"}}, "a": {"b": 5}})",
    R"("just a string")",
    "4294967296",
    "-1.5e+3",
};

// Expects the view to read as parse_json read the same text.
void expect_same(const JsonView& view, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      ASSERT_TRUE(view.is_object());
      const json_text::JsonObject members = view.members();
      // With the default std::map object type, items() runs in sorted key order with one entry per
      // key, so the view's members must come out in that order with repeated keys reduced the same
      // way.
      auto expected = value.items().begin();
      for (const auto& [key, member] : members) {
        // Asserted before use, so a view with more members than the value never dereferences the
        // end iterator.
        ASSERT_NE(expected, value.items().end());
        EXPECT_EQ(key, expected.key());
        expect_same(member, expected.value());
        ++expected;
      }
      // Catches a view that yields fewer members than the value.
      EXPECT_EQ(expected, value.items().end());
      return;
    }
    case json::value_t::array: {
      ASSERT_TRUE(view.is_array());
      const auto items = view.items();
      // Sizes are asserted first so value[i] stays in range.
      ASSERT_EQ(items.size(), value.size());
      for (std::size_t i = 0; i < items.size(); ++i) expect_same(items[i], value[i]);
      return;
    }
    case json::value_t::string:
      ASSERT_TRUE(view.is_string());
      EXPECT_EQ(view.string(), value.get<std::string>());
      return;
    case json::value_t::null:
      EXPECT_TRUE(view.is_null());
      return;
    default:
      // Integer, unsigned and floating values all land here; -0 == 0 holds for doubles, so signbit
      // is compared separately to keep -0 apart from 0.
      ASSERT_TRUE(view.is_number());
      EXPECT_EQ(view.number(), value.get<double>());
      EXPECT_EQ(std::signbit(view.number()), std::signbit(value.get<double>()));
      // An unsigned integer must be offered exactly when the parser stored one:
      // 18446744073709551615 fits in std::uint64_t, while 18446744073709551616 does not and is
      // stored by the parser as a floating value.
      EXPECT_EQ(view.unsigned_integer().has_value(), value.is_number_unsigned());
      if (value.is_number_unsigned()) {
        EXPECT_EQ(*view.unsigned_integer(), value.get<std::uint64_t>());
      }
  }
}

TEST(JsonView, ReadsEveryValueAsTheParserDoes) {
  for (const char* text : kTexts) {
    // Names the text in any failure raised deep inside the recursive expect_same.
    SCOPED_TRACE(text);
    auto value = json_text::parse_json(text);
    ASSERT_TRUE(value);
    auto checked = json_text::check_json(text);
    ASSERT_TRUE(checked);
    expect_same(checked->root(), *value);
  }
}

TEST(JsonView, MembersOfAnythingButAnObjectAreNone) {
  auto checked = json_text::check_json(R"([1, "x", null, []])");
  ASSERT_TRUE(checked);
  for (const JsonView& item : checked->root().items()) {
    const json_text::JsonObject members = item.members();
    // A non-object gives an empty member range, and find reports absence with nullptr.
    EXPECT_EQ(members.begin(), members.end());
    EXPECT_EQ(members.find("x"), nullptr);
  }
}

TEST(CheckJson, RefusesWhatTheParserRefusesWithTheSameFault) {
  const char* const texts[] = {"", "{", "[1,]", "{\"a\" 1}", "\"\xC3\"", "\"\x01\"",
                               "[1e999]", "01", "{\"a\":1}}", "[\"\\ud800\"]", "nul",
                               "\"a\\qb\""};
  for (const char* text : texts) {
    auto parsed = json_text::parse_json(text);
    auto checked = json_text::check_json(text);
    ASSERT_FALSE(parsed) << text;
    ASSERT_FALSE(checked) << text;
    // Both must fail, and the checker's message must match the parser's word for word.
    EXPECT_EQ(checked.error().message(), parsed.error().message()) << text;
  }
  // These 128 unclosed brackets report the nesting limit rather than the early end of input, so
  // depth is checked as each bracket opens.
  std::string deep(128, '[');
  EXPECT_EQ(json_text::check_json(deep).error().description, "recursion limit exceeded");
}

// A state document as a person might write it: members in any order, a key
// spelled with an escape, a repeated element of which the last is kept.
TEST(StateText, ReadsAsItsParsedValue) {
  // The first concept key appears twice; the later entry must win on both the text path and the
  // value path.
  const std::string text = R"({
    "structure": {},
    "relations": {},
    "concepts": {
      "00000000-0000-4000-8000-000000000001": {"term": "first try"},
      "00000000-0000-4000-8000-000000000002": {
        "term": "beta", "definition": "b", "confidence": 1, "status": "Active",
        "created_at": "2024-01-02T03:04:05Z", "\u0069d": "00000000-0000-4000-8000-000000000002"},
      "00000000-0000-4000-8000-000000000001": {
        "status": "Active", "id": "00000000-0000-4000-8000-000000000001", "term": "alpha",
        "definition": "a", "confidence": 0.5, "created_at": "2024-01-02T03:04:05Z",
        "source_evidence": [{"text_excerpt": "said", "turn_number": 3}]}
    }
  })";
  auto from_text = exchange::state_from_text(text);
  ASSERT_TRUE(from_text);
  auto from_value = exchange::state_from_json(*json_text::parse_json(text));
  ASSERT_TRUE(from_value);
  // Equal cached hashes show the text path and the value path built the same state.
  EXPECT_EQ(from_text->cached_hash, from_value->cached_hash);
  EXPECT_TRUE(from_text->concepts == from_value->concepts);
  ASSERT_EQ(from_text->concepts.size(), 2u);
  // The term is alpha, not first try, because the later of the two repeated entries is kept.
  EXPECT_EQ(from_text->concepts.begin()->second.term, "alpha");
  EXPECT_EQ(from_text->concepts.begin()->second.source_evidence.at(0).turn_number, 3u);
}

TEST(StateText, MalformedTextIsAParseFaultAndBadContentAnEngineError) {
  auto malformed = exchange::state_from_text("{\"concepts\": {},");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(std::get<json_text::JsonParseError>(malformed.error()).message(),
            "EOF while parsing a value at line 1 column 16");
  // Well-formed JSON without a concepts member fails as content, not as parsing.
  auto invalid = exchange::state_from_text("[]");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(std::get<EngineError>(invalid.error()).display(),
            "serialization error: missing or invalid concepts");
  auto records = exchange::records_from_text("{}");
  ASSERT_FALSE(records);
  EXPECT_EQ(std::get<EngineError>(records.error()).display(),
            "serialization error: expected JSON array for records");
}

}  // namespace
}  // namespace korvale
