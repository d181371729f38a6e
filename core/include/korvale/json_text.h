// JSON text: our parser, the pretty writer, and JsonView, which reads the values of
// a checked text where they lie so that a document becomes engine values without a
// generic value of the whole of it.
//
// The parser either builds an nlohmann::json value or only checks the text; both
// accept and refuse exactly the same texts with the same fault and position. A
// check keeps where each array and object ends, so that views step over them
// without reading them again. Views must not outlive the CheckedText they come
// from, nor it the text. Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvale::json_text {

// Where and why a JSON text failed to parse. The line counts from 1; the column
// counts the bytes of that line up to and including the faulty byte (at the end of
// the text, all bytes of its last line).
struct JsonParseError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // Returns "<description> at line L column C".
  std::string message() const;
};

// Returns the one JSON value of the text, white space allowed around it, or the
// fault. At most 127 levels of arrays and objects nest; numbers are read as the
// nearest double unless they are integers that fit 64 bits; the last of repeated
// keys wins; strings must be valid UTF-8.
std::expected<nlohmann::json, JsonParseError> parse_json(std::string_view text);

class JsonView;

// A text that parse_json accepts, with the extent of each of its arrays and objects.
class CheckedText {
 public:
  // An array or object, by the order of its opening bracket in the text.
  struct Container {
    std::size_t close = 0;  // offset of the closing bracket
    std::size_t after = 0;  // ordinal of the first container after this one's last
  };

  // The value of the whole text.
  JsonView root() const;

 private:
  friend class JsonView;
  friend std::expected<CheckedText, JsonParseError> check_json(std::string_view text);

  std::string_view text_;
  std::vector<Container> containers_;
};

// Returns the checked text when parse_json would return a value, else the same fault.
std::expected<CheckedText, JsonParseError> check_json(std::string_view text);

// Returns the value printed with two-space indentation, one member or element per
// line, members in key order, without a final line break. Cannot fail.
std::string to_pretty_text(const nlohmann::json& value);

// Returns the length of the well-formed UTF-8 sequence of a non-ASCII lead byte at
// p, or 0 when it is ill-formed or cut off by `end`.
std::size_t utf8_sequence_length(const char* p, const char* end);

class JsonObject;

// One value of a checked text, typed as parse_json would type it.
class JsonView {
 public:
  bool is_object() const { return *p_ == '{'; }
  bool is_array() const { return *p_ == '['; }
  bool is_string() const { return *p_ == '"'; }
  bool is_null() const { return *p_ == 'n'; }
  bool is_number() const { return *p_ == '-' || (*p_ >= '0' && *p_ <= '9'); }

  // A string's text, escapes decoded.
  std::string string() const;
  // A number as the nearest double; a literal too small for one is a zero of its sign.
  double number() const;
  // A number that is an integer token from 0 to 2^64 - 1, else nothing.
  std::optional<std::uint64_t> unsigned_integer() const;
  // An array's elements in order.
  std::vector<JsonView> items() const;
  // An object's members; anything else has none.
  JsonObject members() const;

 private:
  friend class CheckedText;
  JsonView(const char* p, const CheckedText* text, std::size_t container)
      : p_(p), text_(text), container_(container) {}
  // Returns where the value ends.
  const char* skip() const;
  const char* text_end() const { return text_->text_.data() + text_->text_.size(); }
  // Returns the child value at p of this array or object; `next` is the ordinal
  // the next container among the children takes, and moves past this child's.
  JsonView child(const char* p, std::size_t& next) const;
  // Returns where the child after `child` starts, or the closing bracket.
  const char* after(const JsonView& child) const;

  const char* p_;  // the value's first byte
  const CheckedText* text_;
  std::size_t container_;  // the ordinal of an array or object
};

// The members of an object in ascending key order, the last of repeated keys kept,
// as parse_json keeps them.
class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(JsonObject&&) = default;
  JsonObject& operator=(JsonObject&&) = default;

  struct Member {
    std::string_view key;
    JsonView value;
  };

  // Returns the member's value, or nullptr when there is none.
  const JsonView* find(std::string_view key) const;
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }

 private:
  friend class JsonView;
  std::vector<Member> members_;
  std::deque<std::string> decoded_keys_;  // keys written with escapes, decoded
};

}  // namespace korvale::json_text
