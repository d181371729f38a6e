// The JSON exchange documents: a recursive-descent parser and a pretty writer over
// nlohmann::json, UUID and RFC 3339 text, and the document writers and readers.
#include "korvale/exchange.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "korvale/operations.h"
#include "korvale/serialization.h"

namespace korvale::exchange {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// JSON parser

enum class Fault : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

constexpr std::string_view kFaultTexts[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

constexpr int kMaxDepth = 127;

// Bytes that stand for themselves inside a string: printable ASCII but the quote
// and the backslash.
struct PlainBytes {
  std::array<bool, 256> plain{};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs the steps in order and returns the first failure, or success when none fails.
template <class Error, class... Steps>
std::expected<void, Error> in_order(Steps&&... steps) {
  std::expected<void, Error> result;
  (void)((result = steps()) && ...);
  return result;
}

// Returns the length of the well-formed UTF-8 sequence of a non-ASCII lead byte at
// p, or 0 when it is ill-formed or cut off by `end`.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const auto size = static_cast<std::size_t>(end - p);
  const unsigned char lead = byte(0);
  if (in(lead, 0xC2, 0xDF)) return size >= 2 && in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    if (size < 3) return 0;
    unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (size < 4) return 0;
    unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Returns the decimal exponent of the leading non-zero digit of a number token
// (saturated far beyond the range of a double); the token has such a digit.
std::int64_t leading_digit_exponent(const char* p, const char* end) {
  constexpr std::int64_t kSaturation = std::int64_t{1} << 40;
  if (*p == '-') ++p;
  std::int64_t int_digits_after_lead = -1;  // -1: no non-zero digit before the point yet
  std::int64_t position = 0;
  for (; p != end && is_digit(*p); ++p) {
    if (int_digits_after_lead >= 0) {
      ++int_digits_after_lead;
    } else if (*p != '0') {
      int_digits_after_lead = 0;
    }
  }
  if (int_digits_after_lead >= 0) {
    position = int_digits_after_lead;
    while (p != end && *p != 'e' && *p != 'E') ++p;
  } else if (p != end && *p == '.') {
    ++p;
    for (position = -1; p != end && *p == '0'; ++p) --position;
    while (p != end && is_digit(*p)) ++p;
  }
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), kSaturation);
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

// Recursive descent over the text with a depth counter; builds the value in place.
// Every parse_* returns false after recording the fault and the byte it was found at.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()) {}

  std::expected<json, JsonParseError> parse() {
    json value;
    if (parse_value(value)) {
      skip_space();
      if (p_ == end_) return value;
      fail(Fault::TrailingCharacters, p_);
    }
    return std::unexpected(error());
  }

 private:
  bool fail(Fault fault, const char* at) {
    fault_ = fault;
    fault_at_ = at;
    return false;
  }

  JsonParseError error() const {
    const char* stop = fault_at_ == end_ ? end_ : fault_at_ + 1;
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q != stop; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return {std::string(kFaultTexts[static_cast<int>(fault_)]), line,
            static_cast<std::size_t>(stop - line_start)};
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool parse_value(json& out) {
    skip_space();
    if (p_ == end_) return fail(Fault::EofValue, end_);
    switch (*p_) {
      case '{':
        return parse_object(out);
      case '[':
        return parse_array(out);
      case '"':
        ++p_;
        out = json::string_t();
        return parse_string(out.get_ref<json::string_t&>());
      case 't':
        return parse_literal("true", true, out);
      case 'f':
        return parse_literal("false", false, out);
      case 'n':
        return parse_literal("null", nullptr, out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail(Fault::ExpectedValue, p_);
    }
  }

  bool parse_literal(std::string_view word, json value, json& out) {
    for (char c : word) {
      if (p_ == end_) return fail(Fault::EofValue, end_);
      if (*p_ != c) return fail(Fault::ExpectedIdent, p_);
      ++p_;
    }
    out = std::move(value);
    return true;
  }

  // Consumes one or more digits.
  bool parse_digits() {
    if (p_ == end_) return fail(Fault::EofValue, end_);
    if (!is_digit(*p_)) return fail(Fault::InvalidNumber, p_);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool parse_number(json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail(Fault::InvalidNumber, p_);
    } else if (!parse_digits()) {
      return false;
    }
    const char* int_end = p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!parse_digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!parse_digits()) return false;
    }
    if (p_ == int_end && store_integer(start + negative, int_end, negative, out)) return true;
    return store_double(start, out);
  }

  // Stores an integer token that fits its 64-bit form; false when it does not.
  static bool store_integer(const char* digits, const char* end, bool negative, json& out) {
    std::uint64_t value = 0;
    for (const char* q = digits; q != end; ++q) {
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<unsigned>(*q - '0'), &value)) {
        return false;
      }
    }
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out = value;
    } else if (value == 0) {
      out = -0.0;
    } else if (value <= kMinSignedMagnitude) {
      out = static_cast<std::int64_t>(~(value - 1));
    } else {
      return false;
    }
    return true;
  }

  // Stores the nearest double; a literal too small for a double is a zero of its sign.
  bool store_double(const char* start, json& out) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      if (leading_digit_exponent(start, p_) >= 0) return fail(Fault::NumberOutOfRange, p_ - 1);
      value = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      throw InternalFault("f64 deserialization should never fail");
    }
    out = value;
    return true;
  }

  // Reads the rest of a string whose opening quote is consumed.
  bool parse_string(std::string& out) {
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return fail(Fault::EofString, end_);
      const auto c = static_cast<unsigned char>(*p_);
      if (kPlain.plain[c]) {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(p_, end_);
        if (n == 0) return fail(Fault::InvalidUnicodeCodePoint, p_);
        p_ += n;
        continue;
      }
      out.append(run, p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail(Fault::ControlCharacter, p_);
      if (!parse_escape(out)) return false;
      run = p_;
    }
  }

  bool parse_escape(std::string& out) {
    ++p_;
    if (p_ == end_) return fail(Fault::EofString, end_);
    char c = *p_++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail(Fault::InvalidEscape, p_ - 1);
    }
  }

  bool parse_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return fail(Fault::EofString, end_);
      int v = hex_value(*p_);
      if (v < 0) return fail(Fault::InvalidEscape, p_);
      unit = unit << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Reads the digits after \u, and a second escape when the first is a leading
  // surrogate; unpaired surrogates are refused.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(Fault::LoneLeadingSurrogate, p_ - 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (p_ == end_) return fail(Fault::EofString, end_);
        if (*p_ != expected) return fail(Fault::UnexpectedEndOfHexEscape, p_);
        ++p_;
      }
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(Fault::LoneLeadingSurrogate, p_ - 1);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // Counts one more level of nesting at the opening bracket.
  bool enter() {
    if (++depth_ > kMaxDepth) return fail(Fault::RecursionLimit, p_);
    ++p_;
    skip_space();
    return true;
  }

  bool parse_array(json& out) {
    if (!enter()) return false;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    if (p_ == end_) return fail(Fault::EofList, end_);
    while (*p_ != ']') {
      if (!parse_value(items.emplace_back())) return false;
      skip_space();
      if (p_ == end_) return fail(Fault::EofList, end_);
      if (*p_ == ']') break;
      if (*p_ != ',') return fail(Fault::ExpectedListCommaOrEnd, p_);
      ++p_;
      skip_space();
      if (p_ == end_) return fail(Fault::EofValue, end_);
      if (*p_ == ']') return fail(Fault::TrailingComma, p_);
    }
    ++p_;
    --depth_;
    return true;
  }

  bool parse_object(json& out) {
    if (!enter()) return false;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    if (p_ == end_) return fail(Fault::EofObject, end_);
    while (*p_ != '}') {
      if (*p_ != '"') return fail(Fault::KeyMustBeString, p_);
      ++p_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (p_ == end_) return fail(Fault::EofObject, end_);
      if (*p_ != ':') return fail(Fault::ExpectedColon, p_);
      ++p_;
      // Keys usually arrive in order, so the hint is right; a repeated key finds its
      // earlier member, whose value the later one replaces.
      auto member = members.emplace_hint(members.end(), std::move(key), nullptr);
      if (!parse_value(member->second)) return false;
      skip_space();
      if (p_ == end_) return fail(Fault::EofObject, end_);
      if (*p_ == '}') break;
      if (*p_ != ',') return fail(Fault::ExpectedObjectCommaOrEnd, p_);
      ++p_;
      skip_space();
      if (p_ == end_) return fail(Fault::EofValue, end_);
      if (*p_ == '}') return fail(Fault::TrailingComma, p_);
    }
    ++p_;
    --depth_;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Fault fault_ = Fault::EofValue;
  const char* fault_at_ = nullptr;
};

// ---------------------------------------------------------------------------
// Pretty writer

void write_pretty(serialization::Buffer& out, const json& value, std::size_t depth);

void write_indented_line_start(serialization::Buffer& out, std::size_t depth, bool first) {
  out += first ? "\n" : ",\n";
  out.append(2 * depth, ' ');
}

void write_pretty_array(serialization::Buffer& out, const json::array_t& items, std::size_t depth) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const json& item : items) {
    write_indented_line_start(out, depth + 1, first);
    first = false;
    write_pretty(out, item, depth + 1);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += ']';
}

void write_pretty_object(serialization::Buffer& out, const json::object_t& members,
                         std::size_t depth) {
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    write_indented_line_start(out, depth + 1, first);
    first = false;
    serialization::write_str(out, key);
    out += ": ";
    write_pretty(out, value, depth + 1);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += '}';
}

void write_pretty(serialization::Buffer& out, const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      serialization::write_integer(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      serialization::write_integer(out, value.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      serialization::write_f64(out, value.get<double>());
      return;
    case json::value_t::string:
      serialization::write_str(out, value.get_ref<const json::string_t&>());
      return;
    case json::value_t::array:
      write_pretty_array(out, value.get_ref<const json::array_t&>(), depth);
      return;
    case json::value_t::object:
      write_pretty_object(out, value.get_ref<const json::object_t&>(), depth);
      return;
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  throw InternalFault("a binary or discarded JSON value has no text");
}

// ---------------------------------------------------------------------------
// UUID text

constexpr std::size_t kUuidGroupLengths[5] = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Reads 32 hexadecimal digits, or the 8-4-4-4-12 form when `hyphenated`.
bool read_uuid_digits(std::string_view text, bool hyphenated, Uuid& out) {
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return false;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return false;
    auto& byte = out.bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return true;
}

// Returns the length of the character at text[i], a whole UTF-8 sequence when it is one.
std::size_t character_length(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  std::size_t n = utf8_sequence_length(text.data() + i, text.data() + text.size());
  return n == 0 ? 1 : n;
}

// Returns the description of why a text that failed to read is no UUID: the first
// stray character, else the length, the group count or the first wrong group length.
std::string uuid_fault(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }
  std::vector<std::size_t> group_lengths{0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      group_lengths.push_back(0);
    } else if (hex_value(body[i]) >= 0) {
      ++group_lengths.back();
    } else {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" +
             std::string(body.substr(i, character_length(body, i))) + "` at " +
             std::to_string(offset + i + 1);
    }
  }
  if (group_lengths.size() == 1 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(text.size());
  }
  if (group_lengths.size() != 5) {
    return "invalid group count: expected 5, found " + std::to_string(group_lengths.size());
  }
  for (std::size_t g = 0; g < 5; ++g) {
    if (group_lengths[g] != kUuidGroupLengths[g]) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kUuidGroupLengths[g]) + ", found " + std::to_string(group_lengths[g]);
    }
  }
  return "failed to parse a UUID";
}

// ---------------------------------------------------------------------------
// RFC 3339 text

constexpr std::string_view kTimeTooShort = "premature end of input";
constexpr std::string_view kTimeInvalid = "input contains invalid characters";
constexpr std::string_view kTimeOutOfRange = "input is out of range";
constexpr std::string_view kTimeTrailing = "trailing input";
constexpr std::string_view kUnicodeMinus = "\u2212";

using TimeStep = std::expected<void, std::string_view>;

// The fields of a date-time as read. Checks that need several fields (does the
// day exist in that month) wait until the whole text is read.
struct DateTimeFields {
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;
};

// A cursor over a date-time text. Each step consumes what it accepts or returns the
// description of the fault: too short, a character out of place, or out of range.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view text) : rest_(text) {}

  // Reads `count` digits as a number that must lie in [min, max].
  TimeStep number(std::size_t count, unsigned min, unsigned max, unsigned& value) {
    if (rest_.size() < count) return std::unexpected(kTimeTooShort);
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(rest_[i])) return std::unexpected(kTimeInvalid);
      value = value * 10 + static_cast<unsigned>(rest_[i] - '0');
    }
    if (value < min || value > max) return std::unexpected(kTimeOutOfRange);
    rest_.remove_prefix(count);
    return {};
  }

  // Reads one of the given bytes.
  TimeStep byte(std::string_view accepted) {
    if (rest_.empty()) return std::unexpected(kTimeTooShort);
    if (accepted.find(rest_.front()) == std::string_view::npos) {
      return std::unexpected(kTimeInvalid);
    }
    rest_.remove_prefix(1);
    return {};
  }

  // Reads an optional fraction: a point and at least one digit. Digits after the
  // ninth are dropped.
  TimeStep fraction(std::uint32_t& nanos) {
    nanos = 0;
    if (!rest_.starts_with('.')) return {};
    rest_.remove_prefix(1);
    if (rest_.empty()) return std::unexpected(kTimeTooShort);
    if (!is_digit(rest_.front())) return std::unexpected(kTimeInvalid);
    std::uint32_t scale = 100'000'000;
    for (; !rest_.empty() && is_digit(rest_.front()); rest_.remove_prefix(1)) {
      nanos += static_cast<std::uint32_t>(rest_.front() - '0') * scale;
      scale /= 10;
    }
    return {};
  }

  // Reads the offset: Z or z, or a sign (+, -, U+2212) and HH:MM below 24 hours.
  TimeStep offset(std::int32_t& seconds) {
    seconds = 0;
    if (rest_.empty()) return std::unexpected(kTimeTooShort);
    if (rest_.front() == 'Z' || rest_.front() == 'z') {
      rest_.remove_prefix(1);
      return {};
    }
    int sign = 1;
    if (rest_.starts_with(kUnicodeMinus)) {
      sign = -1;
      rest_.remove_prefix(kUnicodeMinus.size());
    } else if (rest_.front() == '+' || rest_.front() == '-') {
      sign = rest_.front() == '-' ? -1 : 1;
      rest_.remove_prefix(1);
    } else {
      return std::unexpected(kTimeInvalid);
    }
    unsigned hours = 0;
    unsigned minutes = 0;
    auto read = in_order<std::string_view>([&] { return number(2, 0, 99, hours); },
                                           [&] { return byte(":"); },
                                           [&] { return number(2, 0, 59, minutes); });
    if (!read) return read;
    if (hours > 23) return std::unexpected(kTimeOutOfRange);
    seconds = sign * static_cast<std::int32_t>(hours * 3600 + minutes * 60);
    return {};
  }

  TimeStep end() const {
    if (!rest_.empty()) return std::unexpected(kTimeTrailing);
    return {};
  }

 private:
  std::string_view rest_;
};

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Returns the UTC instant of the fields; a date that does not exist is out of range,
// and so is an instant whose UTC date leaves the years 0000 to 9999 (an offset can
// move it there), since its text could not be read back. Second 60 is kept as a
// leap second: the instant of second 59 plus a whole second of nanoseconds.
std::expected<UtcInstant, std::string_view> instant_of(const DateTimeFields& f) {
  if (f.day > days_in_month(f.year, f.month)) return std::unexpected(kTimeOutOfRange);
  const bool leap = f.second == 60;
  std::int64_t seconds = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                         f.minute * 60 + (leap ? 59 : f.second) - f.offset_seconds;
  static const std::int64_t kFirst = days_from_civil(0, 1, 1) * 86400;
  static const std::int64_t kEnd = days_from_civil(10000, 1, 1) * 86400;
  if (seconds < kFirst || seconds >= kEnd) return std::unexpected(kTimeOutOfRange);
  return UtcInstant{seconds, f.nanos + (leap ? 1'000'000'000u : 0u)};
}

// ---------------------------------------------------------------------------
// Field readers and value writers

using Status = std::expected<void, EngineError>;

std::unexpected<EngineError> fail(std::string message) {
  return std::unexpected(EngineError::serialization_failed(std::move(message)));
}

std::string invalid_field(std::string_view key) {
  return "missing or invalid field: " + std::string(key);
}

// Returns the member of an object, or nullptr when it is absent or `value` is no object.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& members = value.get_ref<const json::object_t&>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// Returns the member when it is an array, else nullptr.
const json::array_t* array_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_array() ? &m->get_ref<const json::array_t&>() : nullptr;
}

Status str_field(const json& object, std::string_view key, std::string& out) {
  const json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return fail(invalid_field(key));
  out = m->get_ref<const json::string_t&>();
  return {};
}

Status f64_field(const json& object, std::string_view key, double& out) {
  const json* m = member(object, key);
  if (m == nullptr || !m->is_number()) return fail(invalid_field(key));
  out = m->get<double>();
  return {};
}

// An unsigned 32-bit member: an integer token from 0 to 4294967295.
Status u32_field(const json& object, std::string_view key, std::uint32_t& out) {
  const json* m = member(object, key);
  if (m == nullptr || !m->is_number_unsigned() ||
      m->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_field(key));
  }
  out = static_cast<std::uint32_t>(m->get<std::uint64_t>());
  return {};
}

// A number member that may be absent: anything but a number gives no value.
std::optional<double> optional_f64(const json& object, std::string_view key) {
  const json* m = member(object, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

Status hash_from_value(const json& value, Hash& out) {
  if (!value.is_string()) return fail("expected hex string for hash");
  auto hash = Hash::from_hex(value.get_ref<const json::string_t&>());
  if (!hash) return fail(std::move(hash.error()));
  out = *hash;
  return {};
}

template <class IdType>
Status id_from_json(const json& value, std::string_view kind, IdType& out) {
  if (!value.is_string()) return fail("expected string for " + std::string(kind));
  auto uuid = parse_uuid(value.get_ref<const json::string_t&>());
  if (!uuid) return fail("invalid uuid: " + uuid.error());
  out = IdType{*uuid};
  return {};
}

Status concept_id_from_json(const json& value, ConceptId& out) {
  return id_from_json(value, "concept_id", out);
}
Status structure_node_id_from_json(const json& value, StructureNodeId& out) {
  return id_from_json(value, "node_id", out);
}
Status relation_id_from_json(const json& value, RelationId& out) {
  return id_from_json(value, "relation_id", out);
}
Status record_id_from_json(const json& value, RecordId& out) {
  return id_from_json(value, "record_id", out);
}

// Reads a member that must be present; `missing` is the message when it is absent.
template <class T>
Status required_member(const json& object, std::string_view key, std::string_view missing,
                       Status (*read)(const json&, T&), T& out) {
  const json* m = member(object, key);
  if (m == nullptr) return fail(std::string(missing));
  return read(*m, out);
}

Status time_field(const json& object, std::string_view key, UtcInstant& out) {
  std::string text;
  if (auto s = str_field(object, key, text); !s) return s;
  auto instant = parse_rfc3339(text);
  if (!instant) return fail("invalid timestamp: " + instant.error());
  out = *instant;
  return {};
}

// Reads a name member into the enumeration value of that variant name.
template <class Enum>
Status enum_field(const json& object, std::string_view key, std::size_t count,
                  std::string_view unknown, Enum& out) {
  std::string text;
  if (auto s = str_field(object, key, text); !s) return s;
  for (std::size_t i = 0; i < count; ++i) {
    if (variant_name(static_cast<Enum>(i)) == text) {
      out = static_cast<Enum>(i);
      return {};
    }
  }
  return fail(std::string(unknown) + text);
}

Status evidence_refs_from_json(const json& value, std::vector<EvidenceRef>& out) {
  if (!value.is_array()) return fail("expected array for evidence_refs");
  const auto& items = value.get_ref<const json::array_t&>();
  out.clear();
  out.reserve(items.size());
  for (const json& item : items) {
    EvidenceRef ref;
    if (auto s = u32_field(item, "turn_number", ref.turn_number); !s) return s;
    if (auto s = str_field(item, "text_excerpt", ref.text_excerpt); !s) return s;
    out.push_back(std::move(ref));
  }
  return {};
}

// An evidence member that may be absent; absent gives an empty list.
Status optional_evidence(const json& object, std::string_view key, std::vector<EvidenceRef>& out) {
  const json* m = member(object, key);
  if (m == nullptr) {
    out.clear();
    return {};
  }
  return evidence_refs_from_json(*m, out);
}

Status concept_ids_from_json(const json::array_t& items, std::vector<ConceptId>& out) {
  out.clear();
  out.reserve(items.size());
  for (const json& item : items) {
    if (auto s = concept_id_from_json(item, out.emplace_back()); !s) return s;
  }
  return {};
}

// Objects are built with their members inserted in key order, each at the end.
class ObjectBuilder {
 public:
  ObjectBuilder& add(std::string_view key, json value) {
    members_.emplace_hint(members_.end(), key, std::move(value));
    return *this;
  }
  json build() { return json(std::move(members_)); }

 private:
  json::object_t members_;
};

template <class Tag>
json id_to_json(const Id<Tag>& id) {
  return id.to_string();
}

json time_to_json(UtcInstant t) { return serialization::time_text(t, "+00:00"); }

json f64_to_json(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

json optional_f64_to_json(const std::optional<double>& x) {
  return x ? f64_to_json(*x) : json(nullptr);
}

json evidence_ref_to_json(const EvidenceRef& e) {
  return ObjectBuilder()
      .add("text_excerpt", e.text_excerpt)
      .add("turn_number", e.turn_number)
      .build();
}

json evidence_to_json(const std::vector<EvidenceRef>& list) {
  json::array_t items;
  items.reserve(list.size());
  for (const EvidenceRef& e : list) items.push_back(evidence_ref_to_json(e));
  return items;
}

json concept_ids_to_json(const std::vector<ConceptId>& ids) {
  json::array_t items;
  items.reserve(ids.size());
  for (const ConceptId& id : ids) items.push_back(id_to_json(id));
  return items;
}

// ---------------------------------------------------------------------------
// Concepts, relations and structure nodes

json concept_to_json(const Concept& c) {
  return ObjectBuilder()
      .add("confidence", f64_to_json(c.confidence))
      .add("created_at", time_to_json(c.created_at))
      .add("definition", c.definition)
      .add("id", id_to_json(c.id))
      .add("source_evidence", evidence_to_json(c.source_evidence))
      .add("status", variant_name(c.status))
      .add("term", c.term)
      .build();
}

json relation_to_json(const Relation& r) {
  ObjectBuilder b;
  if (r.classification_confidence) {
    b.add("classification_confidence", f64_to_json(*r.classification_confidence));
  }
  b.add("confidence", f64_to_json(r.confidence))
      .add("evidence", evidence_to_json(r.evidence))
      .add("from_concept", id_to_json(r.from_concept))
      .add("id", id_to_json(r.id))
      .add("relation_type", variant_name(r.relation_type));
  if (r.source_document) b.add("source_document", *r.source_document);
  return b.add("to_concept", id_to_json(r.to_concept)).build();
}

json structure_node_to_json(const StructureNode& n) {
  return ObjectBuilder()
      .add("concept_refs", concept_ids_to_json(n.concept_refs))
      .add("content_hash", n.content_hash.to_hex())
      .add("id", id_to_json(n.id))
      .add("node_type", n.node_type)
      .add("parent", n.parent ? id_to_json(*n.parent) : json(nullptr))
      .add("position", n.position)
      .add("title", n.title)
      .build();
}

constexpr std::size_t kConceptStatusCount = 3;
constexpr std::size_t kAgmTypeCount = 3;
constexpr std::size_t kOperationSourceCount = 4;
constexpr std::size_t kRetractionReasonCount = 3;

Status concept_from_json(const json& value, Concept& out) {
  return in_order<EngineError>(
      [&] {
        return required_member(value, "id", "missing concept id", concept_id_from_json, out.id);
      },
      [&] {
        return enum_field(value, "status", kConceptStatusCount, "unknown status: ", out.status);
      },
      [&] { return time_field(value, "created_at", out.created_at); },
      [&] { return optional_evidence(value, "source_evidence", out.source_evidence); },
      [&] { return str_field(value, "term", out.term); },
      [&] { return str_field(value, "definition", out.definition); },
      [&] { return f64_field(value, "confidence", out.confidence); });
}

Status relation_type_field(const json& value, RelationType& out) {
  std::string text;
  if (auto s = str_field(value, "relation_type", text); !s) return s;
  auto type = relation_type::from_wire_str(text);
  if (!type) return fail("unknown relation_type: " + text);
  out = *type;
  return {};
}

Status relation_from_json(const json& value, Relation& out) {
  auto read = in_order<EngineError>(
      [&] { return relation_type_field(value, out.relation_type); },
      [&] {
        return required_member(value, "id", "missing relation id", relation_id_from_json, out.id);
      },
      [&] {
        return required_member(value, "from_concept", "missing from_concept", concept_id_from_json,
                               out.from_concept);
      },
      [&] {
        return required_member(value, "to_concept", "missing to_concept", concept_id_from_json,
                               out.to_concept);
      },
      [&] { return optional_evidence(value, "evidence", out.evidence); },
      [&] { return f64_field(value, "confidence", out.confidence); });
  if (!read) return read;
  const json* document = member(value, "source_document");
  if (document != nullptr && document->is_string()) {
    out.source_document = document->get_ref<const json::string_t&>();
  }
  out.classification_confidence = optional_f64(value, "classification_confidence");
  return {};
}

Status parent_from_json(const json& value, std::optional<StructureNodeId>& out) {
  const json* parent = member(value, "parent");
  if (parent == nullptr || parent->is_null()) {
    out.reset();
    return {};
  }
  return structure_node_id_from_json(*parent, out.emplace());
}

Status structure_node_from_json(const json& value, StructureNode& out) {
  return in_order<EngineError>(
      [&] { return parent_from_json(value, out.parent); },
      [&]() -> Status {
        const json::array_t* refs = array_member(value, "concept_refs");
        if (refs == nullptr) return {};
        return concept_ids_from_json(*refs, out.concept_refs);
      },
      [&] {
        return required_member(value, "id", "missing node id", structure_node_id_from_json, out.id);
      },
      [&] { return str_field(value, "title", out.title); },
      [&] { return str_field(value, "node_type", out.node_type); },
      [&] { return u32_field(value, "position", out.position); },
      [&] {
        return required_member(value, "content_hash", "missing content_hash", hash_from_value,
                               out.content_hash);
      });
}

// ---------------------------------------------------------------------------
// State document

template <class Map, class ElementToJson>
json map_to_json(const Map& map, ElementToJson element_to_json) {
  ObjectBuilder b;
  for (const auto& [key, element] : map) b.add(key.to_string(), element_to_json(element));
  return b.build();
}

// Reads one map of the state document: each member's key, then its value, then
// its place in the map. The key is the element's identity; two keys that spell one
// identifier differently are refused rather than one of them lost.
template <class Map>
Status map_from_json(const json& doc, std::string_view name, std::string_view kind,
                     Status (*read)(const json&, typename Map::mapped_type&), Map& out) {
  const json* m = member(doc, name);
  if (m == nullptr || !m->is_object()) return fail("missing or invalid " + std::string(name));
  for (const auto& [key, value] : m->get_ref<const json::object_t&>()) {
    auto uuid = parse_uuid(key);
    if (!uuid) return fail("invalid " + std::string(kind) + " id: " + uuid.error());
    typename Map::mapped_type element;
    if (auto s = read(value, element); !s) return s;
    if (!out.emplace(typename Map::key_type{*uuid}, std::move(element)).second) {
      return fail("duplicate " + std::string(kind) + " id: " + uuid->to_string());
    }
  }
  return {};
}

// A present "state_hash" must be the state hash of the content read.
Status check_stated_hash(const json& doc, const Hash& content_hash) {
  const json* stated = member(doc, "state_hash");
  if (stated == nullptr) return {};
  Hash hash;
  if (auto s = hash_from_value(*stated, hash); !s) return s;
  if (hash != content_hash) {
    return fail("state_hash mismatch: the document states " + hash.to_hex() +
                ", its content hashes to " + content_hash.to_hex());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Referential integrity

// True for the characters a quoted term shows as \u{hex}: those that extend a grapheme and the
// invisible ones (controls, formats, surrogates, private use, unassigned, and line,
// paragraph and space separators other than the space itself).
bool needs_code_point_escape(UChar32 c) {
  if (c == ' ') return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Returns the text between double quotes with backslash, quote, tab, carriage
// return, line feed and NUL escaped and the characters above as \u{hex}, so that a
// term in a message shows exactly what is stored.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  const auto size = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, size, c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // Imported texts are UTF-8; an ill-formed sequence shows as the replacement character.
    const bool ill_formed = c < 0;
    if (ill_formed || needs_code_point_escape(c)) {
      const auto code_point = static_cast<unsigned>(ill_formed ? 0xFFFD : c);
      char hex[8];
      auto end = std::to_chars(hex, hex + sizeof hex, code_point, 16).ptr;
      out += "\\u{";
      out.append(hex, end);
      out += '}';
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

Status check_relation_ends(const KnowledgeState& state) {
  for (const auto& [key, relation] : state.relations) {
    for (auto [end, name] : {std::pair{relation.from_concept, "from_concept"},
                             std::pair{relation.to_concept, "to_concept"}}) {
      if (!state.concepts.contains(end)) {
        return fail("relation " + key.to_string() + " has a dangling " + name + ": " +
                    end.to_string());
      }
    }
  }
  return {};
}

Status check_normalized_terms(const KnowledgeState& state) {
  std::map<std::string, ConceptId, std::less<>> first_with_term;
  for (const auto& [key, c] : state.concepts) {
    if (c.status != ConceptStatus::Active) continue;
    auto [it, inserted] = first_with_term.try_emplace(operations::normalize_term(c.term), key);
    if (!inserted) {
      return fail("two Active concepts share the normalized term " + quoted_literal(c.term) + ": " +
                  it->second.to_string() + " and " + key.to_string());
    }
  }
  return {};
}

// Depth-first search with an explicit stack, so that a long chain cannot exhaust
// the call stack; each concept is entered once and each relation followed once.
Status check_derives_from_cycles(const KnowledgeState& state) {
  std::map<ConceptId, std::vector<ConceptId>> targets;
  for (const auto& [key, relation] : state.relations) {
    if (relation.relation_type == RelationType::DerivesFrom) {
      targets[relation.from_concept].push_back(relation.to_concept);
    }
  }
  enum class Mark : std::uint8_t { OnPath, Finished };
  std::map<ConceptId, Mark> marks;
  std::vector<std::pair<ConceptId, bool>> stack;  // (concept, leaving)
  for (const auto& [start, c] : state.concepts) {
    if (marks.contains(start)) continue;
    stack.assign(1, {start, false});
    while (!stack.empty()) {
      auto [id, leaving] = stack.back();
      stack.pop_back();
      if (leaving) {
        marks[id] = Mark::Finished;
        continue;
      }
      auto [mark, unmarked] = marks.try_emplace(id, Mark::OnPath);
      if (!unmarked) {
        if (mark->second == Mark::Finished) continue;
        return fail("DerivesFrom cycle reachable from concept " + id.to_string());
      }
      stack.push_back({id, true});
      auto adjacent = targets.find(id);
      if (adjacent == targets.end()) continue;
      for (const ConceptId& target : adjacent->second) {
        if (target == id) return fail("self-referential DerivesFrom on concept " + id.to_string());
        auto target_mark = marks.find(target);
        if (target_mark == marks.end() || target_mark->second != Mark::Finished) {
          stack.push_back({target, false});
        }
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Records document

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

json new_concepts_to_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json::array_t items;
  for (const auto& [term, definition] : pairs) {
    items.push_back(ObjectBuilder().add("definition", definition).add("term", term).build());
  }
  return items;
}

json operation_to_json(const EvolutionOperation& operation) {
  ObjectBuilder b;
  std::visit(
      Overloaded{
          [&](const op::Assert& o) { b.add("concept", concept_to_json(o.concept_)); },
          [&](const op::Revise& o) {
            b.add("concept_id", id_to_json(o.concept_id))
                .add("conflict_set", concept_ids_to_json(o.conflict_set))
                .add("evidence", evidence_to_json(o.evidence))
                .add("new_definition", o.new_definition);
          },
          [&](const op::Retract& o) {
            b.add("concept_id", id_to_json(o.concept_id)).add("reason", variant_name(o.reason));
          },
          [&](const op::Relate& o) { b.add("relation", relation_to_json(o.relation)); },
          [&](const op::Restructure& o) {
            json::array_t nodes;
            for (const StructureNode& n : o.new_nodes) nodes.push_back(structure_node_to_json(n));
            b.add("justification", o.justification)
                .add("new_nodes", std::move(nodes))
                .add("old_structure_hash", o.old_structure_hash.to_hex());
          },
          [&](const op::Refine& o) {
            b.add("concept_id", id_to_json(o.concept_id))
                .add("evidence", evidence_to_json(o.evidence))
                .add("new_definition", o.new_definition);
          },
          [&](const op::Merge& o) {
            b.add("concept_ids", concept_ids_to_json(o.concept_ids))
                .add("evidence", evidence_to_json(o.evidence))
                .add("merged_definition", o.merged_definition)
                .add("merged_term", o.merged_term);
          },
          [&](const op::Reinforce& o) {
            b.add("concept_id", id_to_json(o.concept_id))
                .add("evidence", evidence_to_json(o.evidence));
          },
          [&](const op::Split& o) {
            b.add("concept_id", id_to_json(o.concept_id))
                .add("evidence", evidence_to_json(o.evidence))
                .add("new_concepts", new_concepts_to_json(o.new_concepts));
          },
      },
      operation);
  return b.add("type", variant_name(operation)).build();
}

json record_to_json(const EvolutionRecord& r) {
  const OperationJustification& j = r.justification;
  json justification =
      ObjectBuilder()
          .add("agm_type", variant_name(j.agm_type))
          .add("content_shift_score", optional_f64_to_json(j.content_shift_score))
          .add("evidence_refs", evidence_to_json(j.evidence_refs))
          .add("minimality_score", f64_to_json(j.minimality_score))
          .add("structure_delta_score", optional_f64_to_json(j.structure_delta_score))
          .build();
  return ObjectBuilder()
      .add("chain_hash", r.chain_hash.to_hex())
      .add("id", id_to_json(r.id))
      .add("justification", std::move(justification))
      .add("operation", operation_to_json(r.operation))
      .add("prior_state_hash", r.prior_state_hash.to_hex())
      .add("resulting_state_hash", r.resulting_state_hash.to_hex())
      .add("source", variant_name(r.source))
      .add("timestamp", time_to_json(r.timestamp))
      .build();
}

// The "concept_id" member of an operation.
Status operation_concept_id(const json& value, ConceptId& out) {
  return required_member(value, "concept_id", "missing concept_id", concept_id_from_json, out);
}

// A list member that must be an array; `missing` is the message otherwise.
Status concept_id_list_member(const json& value, std::string_view key, std::string_view missing,
                              std::vector<ConceptId>& out) {
  const json::array_t* items = array_member(value, key);
  if (items == nullptr) return fail(std::string(missing));
  return concept_ids_from_json(*items, out);
}

Status read_assert(const json& value, op::Assert& o) {
  return required_member(value, "concept", "missing concept", concept_from_json, o.concept_);
}

Status read_revise(const json& value, op::Revise& o) {
  return in_order<EngineError>(
      [&] {
        return concept_id_list_member(value, "conflict_set", "missing conflict_set",
                                      o.conflict_set);
      },
      [&] { return operation_concept_id(value, o.concept_id); },
      [&] { return str_field(value, "new_definition", o.new_definition); },
      [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_retract(const json& value, op::Retract& o) {
  return in_order<EngineError>(
      [&] {
        return enum_field(value, "reason", kRetractionReasonCount,
                          "unknown retraction reason: ", o.reason);
      },
      [&] { return operation_concept_id(value, o.concept_id); });
}

Status read_relate(const json& value, op::Relate& o) {
  return required_member(value, "relation", "missing relation", relation_from_json, o.relation);
}

Status read_restructure(const json& value, op::Restructure& o) {
  const json::array_t* nodes = array_member(value, "new_nodes");
  if (nodes == nullptr) return fail("missing new_nodes");
  o.new_nodes.reserve(nodes->size());
  for (const json& node : *nodes) {
    if (auto s = structure_node_from_json(node, o.new_nodes.emplace_back()); !s) return s;
  }
  return in_order<EngineError>(
      [&] {
        return required_member(value, "old_structure_hash", "missing old_structure_hash",
                               hash_from_value, o.old_structure_hash);
      },
      [&] { return str_field(value, "justification", o.justification); });
}

Status read_refine(const json& value, op::Refine& o) {
  return in_order<EngineError>([&] { return operation_concept_id(value, o.concept_id); },
                               [&] { return str_field(value, "new_definition", o.new_definition); },
                               [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_merge(const json& value, op::Merge& o) {
  return in_order<EngineError>(
      [&] {
        return concept_id_list_member(value, "concept_ids", "missing concept_ids", o.concept_ids);
      },
      [&] { return str_field(value, "merged_term", o.merged_term); },
      [&] { return str_field(value, "merged_definition", o.merged_definition); },
      [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_reinforce(const json& value, op::Reinforce& o) {
  return in_order<EngineError>([&] { return operation_concept_id(value, o.concept_id); },
                               [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_split(const json& value, op::Split& o) {
  const json::array_t* pairs = array_member(value, "new_concepts");
  if (pairs == nullptr) return fail("missing new_concepts");
  for (const json& pair : *pairs) {
    auto& [term, definition] = o.new_concepts.emplace_back();
    const json* t = member(pair, "term");
    if (t == nullptr || !t->is_string()) return fail("missing term in new_concepts");
    term = t->get_ref<const json::string_t&>();
    const json* d = member(pair, "definition");
    if (d == nullptr || !d->is_string()) return fail("missing definition in new_concepts");
    definition = d->get_ref<const json::string_t&>();
  }
  return in_order<EngineError>([&] { return operation_concept_id(value, o.concept_id); },
                               [&] { return optional_evidence(value, "evidence", o.evidence); });
}

// Builds the operation variant of index I with its reader.
template <std::size_t I>
std::expected<EvolutionOperation, EngineError> read_variant(
    const json& value,
    Status (*read)(const json&, std::variant_alternative_t<I, EvolutionOperation>&)) {
  EvolutionOperation operation{std::in_place_index<I>};
  if (auto s = read(value, std::get<I>(operation)); !s) return std::unexpected(s.error());
  return operation;
}

using OperationReader = std::expected<EvolutionOperation, EngineError> (*)(const json&);

struct OperationKind {
  std::string_view name;
  OperationReader read;
};

// In the order of the variant's alternatives.
constexpr OperationKind kOperationKinds[] = {
    {"Assert", [](const json& v) { return read_variant<0>(v, read_assert); }},
    {"Revise", [](const json& v) { return read_variant<1>(v, read_revise); }},
    {"Retract", [](const json& v) { return read_variant<2>(v, read_retract); }},
    {"Relate", [](const json& v) { return read_variant<3>(v, read_relate); }},
    {"Restructure", [](const json& v) { return read_variant<4>(v, read_restructure); }},
    {"Refine", [](const json& v) { return read_variant<5>(v, read_refine); }},
    {"Merge", [](const json& v) { return read_variant<6>(v, read_merge); }},
    {"Reinforce", [](const json& v) { return read_variant<7>(v, read_reinforce); }},
    {"Split", [](const json& v) { return read_variant<8>(v, read_split); }},
};

Status operation_from_json(const json& value, EvolutionOperation& out) {
  std::string type;
  if (auto s = str_field(value, "type", type); !s) return s;
  for (const OperationKind& kind : kOperationKinds) {
    if (kind.name != type) continue;
    auto operation = kind.read(value);
    if (!operation) return std::unexpected(operation.error());
    out = std::move(*operation);
    return {};
  }
  return fail("unknown operation type: " + type);
}

Status justification_from_json(const json& value, OperationJustification& out) {
  return in_order<EngineError>(
      [&] {
        return enum_field(value, "agm_type", kAgmTypeCount, "unknown agm_type: ", out.agm_type);
      },
      [&] { return f64_field(value, "minimality_score", out.minimality_score); },
      [&] {
        out.content_shift_score = optional_f64(value, "content_shift_score");
        out.structure_delta_score = optional_f64(value, "structure_delta_score");
        return optional_evidence(value, "evidence_refs", out.evidence_refs);
      });
}

Status record_from_json(const json& value, EvolutionRecord& out) {
  return in_order<EngineError>(
      [&] {
        return enum_field(value, "source", kOperationSourceCount, "unknown source: ", out.source);
      },
      [&] { return time_field(value, "timestamp", out.timestamp); },
      [&] {
        return required_member(value, "id", "missing record id", record_id_from_json, out.id);
      },
      [&] {
        return required_member(value, "operation", "missing operation", operation_from_json,
                               out.operation);
      },
      [&] {
        return required_member(value, "prior_state_hash", "missing prior_state_hash",
                               hash_from_value, out.prior_state_hash);
      },
      [&] {
        return required_member(value, "resulting_state_hash", "missing resulting_state_hash",
                               hash_from_value, out.resulting_state_hash);
      },
      [&] {
        return required_member(value, "chain_hash", "missing chain_hash", hash_from_value,
                               out.chain_hash);
      },
      [&] {
        return required_member(value, "justification", "missing justification",
                               justification_from_json, out.justification);
      });
}

}  // namespace

std::string JsonParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<nlohmann::json, JsonParseError> parse_json(std::string_view text) {
  return JsonParser(text).parse();
}

std::string to_pretty_text(const nlohmann::json& value) {
  serialization::Buffer out;
  write_pretty(out, value, 0);
  return std::string(out.view());
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  Uuid uuid;
  bool read = false;
  switch (text.size()) {
    case 32:
      read = read_uuid_digits(text, false, uuid);
      break;
    case 36:
      read = read_uuid_digits(text, true, uuid);
      break;
    case 38:
      read = text.front() == '{' && text.back() == '}' &&
             read_uuid_digits(text.substr(1, 36), true, uuid);
      break;
    case 45:
      read = text.starts_with(kUrnPrefix) &&
             read_uuid_digits(text.substr(kUrnPrefix.size()), true, uuid);
      break;
    default:
      break;
  }
  if (read) return uuid;
  return std::unexpected(uuid_fault(text));
}

std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text) {
  TimeScanner in(text);
  DateTimeFields f;
  auto read = in_order<std::string_view>(
      [&] { return in.number(4, 0, 9999, f.year); }, [&] { return in.byte("-"); },
      [&] { return in.number(2, 1, 12, f.month); }, [&] { return in.byte("-"); },
      [&] { return in.number(2, 1, 31, f.day); }, [&] { return in.byte("Tt "); },
      [&] { return in.number(2, 0, 23, f.hour); }, [&] { return in.byte(":"); },
      [&] { return in.number(2, 0, 59, f.minute); }, [&] { return in.byte(":"); },
      [&] { return in.number(2, 0, 60, f.second); }, [&] { return in.fraction(f.nanos); },
      [&] { return in.offset(f.offset_seconds); }, [&] { return in.end(); });
  if (!read) return std::unexpected(std::string(read.error()));
  auto instant = instant_of(f);
  if (!instant) return std::unexpected(std::string(instant.error()));
  return *instant;
}

nlohmann::json state_to_json(const KnowledgeState& state) {
  return ObjectBuilder()
      .add("concepts", map_to_json(state.concepts, concept_to_json))
      .add("relations", map_to_json(state.relations, relation_to_json))
      .add("state_hash", serialization::state_hash(state).to_hex())
      .add("structure", map_to_json(state.structure, structure_node_to_json))
      .build();
}

std::expected<KnowledgeState, EngineError> state_from_json(const nlohmann::json& doc) {
  KnowledgeState state;
  auto read = in_order<EngineError>(
      [&] { return map_from_json(doc, "concepts", "concept", concept_from_json, state.concepts); },
      [&] {
        return map_from_json(doc, "relations", "relation", relation_from_json, state.relations);
      },
      [&] {
        return map_from_json(doc, "structure", "node", structure_node_from_json, state.structure);
      },
      [&] { return validate_referential_integrity(state); },
      [&] {
        state.cached_hash = serialization::state_hash(state);
        return check_stated_hash(doc, state.cached_hash);
      });
  if (!read) return std::unexpected(read.error());
  return state;
}

nlohmann::json records_to_json(std::span<const EvolutionRecord> records) {
  json::array_t items;
  items.reserve(records.size());
  for (const EvolutionRecord& r : records) items.push_back(record_to_json(r));
  return items;
}

std::expected<std::vector<EvolutionRecord>, EngineError> records_from_json(
    const nlohmann::json& doc) {
  if (!doc.is_array()) return fail("expected JSON array for records");
  const auto& items = doc.get_ref<const json::array_t&>();
  std::vector<EvolutionRecord> records;
  records.reserve(items.size());
  for (const json& item : items) {
    if (auto s = record_from_json(item, records.emplace_back()); !s) {
      return std::unexpected(s.error());
    }
  }
  return records;
}

std::expected<void, EngineError> validate_referential_integrity(const KnowledgeState& state) {
  return in_order<EngineError>([&] { return check_relation_ends(state); },
                               [&] { return check_normalized_terms(state); },
                               [&] { return check_derives_from_cycles(state); });
}

}  // namespace korvale::exchange
