// JSON text: the recursive-descent parser (building or checking), the pretty
// writer over nlohmann::json, and the views that read a checked text in place.
#include "korvale/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>

#include "korvale/error.h"
#include "korvale/serialization.h"

namespace korvale::json_text {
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

// True when all sixteen bytes at p are plain: lets the long ASCII runs of texts
// be passed sixteen bytes at a time.
bool plain_block(const char* p) {
  std::uint64_t halves[2];
  std::memcpy(halves, p, sizeof halves);
  return ((halves[0] | halves[1]) & 0x8080808080808080ULL) == 0 &&
         !serialization::block_needs_escape(p);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Text>
void append_utf8(Text& out, std::uint32_t c) {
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

// What a checking parse builds in place of a value, and of a string's text.
struct NoValue {};
struct NoText {
  void append(const char*, const char*) {}
  NoText& operator+=(char) { return *this; }
};

// Recursive descent over the text with a depth counter. A building parser builds
// the value in place; a checking one runs the same steps and keeps nothing. Every
// parse_* returns false after recording the fault and the byte it was found at.
template <bool kBuild>
class JsonParser {
  using Value = std::conditional_t<kBuild, json, NoValue>;
  using Text = std::conditional_t<kBuild, std::string, NoText>;

 public:
  explicit JsonParser(std::string_view text)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()) {}

  // The extent of every array and object, once a checking parse has succeeded.
  std::vector<CheckedText::Container> take_containers() { return std::move(containers_); }

  std::expected<Value, JsonParseError> parse() {
    Value value;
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

  // Stores a scalar when building.
  template <class T>
  static void store(Value& out, T value) {
    if constexpr (kBuild) out = std::move(value);
  }

  bool parse_value(Value& out) {
    skip_space();
    if (p_ == end_) return fail(Fault::EofValue, end_);
    switch (*p_) {
      case '{':
        return parse_object(out);
      case '[':
        return parse_array(out);
      case '"':
        ++p_;
        if constexpr (kBuild) {
          out = json::string_t();
          return parse_string(out.template get_ref<json::string_t&>());
        } else {
          NoText text;
          return parse_string(text);
        }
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

  template <class T>
  bool parse_literal(std::string_view word, T value, Value& out) {
    for (char c : word) {
      if (p_ == end_) return fail(Fault::EofValue, end_);
      if (*p_ != c) return fail(Fault::ExpectedIdent, p_);
      ++p_;
    }
    store(out, value);
    return true;
  }

  // Consumes one or more digits.
  bool parse_digits() {
    if (p_ == end_) return fail(Fault::EofValue, end_);
    if (!is_digit(*p_)) return fail(Fault::InvalidNumber, p_);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool parse_number(Value& out) {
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
  static bool store_integer(const char* digits, const char* end, bool negative, Value& out) {
    std::uint64_t value = 0;
    for (const char* q = digits; q != end; ++q) {
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<unsigned>(*q - '0'), &value)) {
        return false;
      }
    }
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      store(out, value);
    } else if (value == 0) {
      store(out, -0.0);
    } else if (value <= kMinSignedMagnitude) {
      store(out, static_cast<std::int64_t>(~(value - 1)));
    } else {
      return false;
    }
    return true;
  }

  // Stores the nearest double; a literal too small for a double is a zero of its sign.
  bool store_double(const char* start, Value& out) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      if (leading_digit_exponent(start, p_) >= 0) return fail(Fault::NumberOutOfRange, p_ - 1);
      value = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      throw InternalFault("f64 deserialization should never fail");
    }
    store(out, value);
    return true;
  }

  // Reads the rest of a string whose opening quote is consumed.
  bool parse_string(Text& out) {
    const char* run = p_;
    for (;;) {
      while (end_ - p_ >= 16 && plain_block(p_)) p_ += 16;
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

  bool parse_escape(Text& out) {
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
      int v = hex_digit_value(*p_);
      if (v < 0) return fail(Fault::InvalidEscape, p_);
      unit = unit << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Reads the digits after \u, and a second escape when the first is a leading
  // surrogate; unpaired surrogates are refused.
  bool parse_unicode_escape(Text& out) {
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

  // Counts one more level of nesting at the opening bracket; a check notes the
  // container, as the next ordinal.
  bool enter() {
    if (++depth_ > kMaxDepth) return fail(Fault::RecursionLimit, p_);
    if constexpr (!kBuild) containers_.emplace_back();
    ++p_;
    skip_space();
    return true;
  }

  // Leaves the container of that ordinal at its closing bracket.
  void leave(std::size_t ordinal) {
    if constexpr (!kBuild) {
      containers_[ordinal] = {static_cast<std::size_t>(p_ - begin_), containers_.size()};
    }
    ++p_;
    --depth_;
  }

  // Returns the place of the next element of an array being built.
  static Value& next_item(Value& array) {
    if constexpr (kBuild) {
      return array.template get_ref<json::array_t&>().emplace_back();
    } else {
      return array;
    }
  }

  bool parse_array(Value& out) {
    const std::size_t ordinal = containers_.size();
    if (!enter()) return false;
    if constexpr (kBuild) out = json::array();
    if (p_ == end_) return fail(Fault::EofList, end_);
    while (*p_ != ']') {
      if (!parse_value(next_item(out))) return false;
      skip_space();
      if (p_ == end_) return fail(Fault::EofList, end_);
      if (*p_ == ']') break;
      if (*p_ != ',') return fail(Fault::ExpectedListCommaOrEnd, p_);
      ++p_;
      skip_space();
      if (p_ == end_) return fail(Fault::EofValue, end_);
      if (*p_ == ']') return fail(Fault::TrailingComma, p_);
    }
    leave(ordinal);
    return true;
  }

  // Returns the place of a member's value in an object being built. Keys usually
  // arrive in order, so the hint is right; a repeated key finds its earlier member,
  // whose value the later one replaces.
  static Value& member_value(Value& object, Text&& key) {
    if constexpr (kBuild) {
      auto& members = object.template get_ref<json::object_t&>();
      return members.emplace_hint(members.end(), std::move(key), nullptr)->second;
    } else {
      return object;
    }
  }

  bool parse_object(Value& out) {
    const std::size_t ordinal = containers_.size();
    if (!enter()) return false;
    if constexpr (kBuild) out = json::object();
    if (p_ == end_) return fail(Fault::EofObject, end_);
    while (*p_ != '}') {
      if (*p_ != '"') return fail(Fault::KeyMustBeString, p_);
      ++p_;
      Text key;
      if (!parse_string(key)) return false;
      skip_space();
      if (p_ == end_) return fail(Fault::EofObject, end_);
      if (*p_ != ':') return fail(Fault::ExpectedColon, p_);
      ++p_;
      if (!parse_value(member_value(out, std::move(key)))) return false;
      skip_space();
      if (p_ == end_) return fail(Fault::EofObject, end_);
      if (*p_ == '}') break;
      if (*p_ != ',') return fail(Fault::ExpectedObjectCommaOrEnd, p_);
      ++p_;
      skip_space();
      if (p_ == end_) return fail(Fault::EofValue, end_);
      if (*p_ == '}') return fail(Fault::TrailingComma, p_);
    }
    leave(ordinal);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::vector<CheckedText::Container> containers_;  // kept by a check only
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
// Views of a checked text: a value is known by its first byte, and its end is
// found by skipping it, which needs no checks since the text has passed them.

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skip_space(const char* p, const char* end) {
  while (p != end && is_space(*p)) ++p;
  return p;
}

// Returns the byte after the closing quote of a string whose opening quote is at
// p - 1, in a text that ends at `end`.
const char* skip_string(const char* p, const char* end) {
  for (;;) {
    const char* stop = p;
    while (end - stop >= 16 && plain_block(stop)) stop += 16;
    while (*stop != '"' && *stop != '\\') ++stop;
    if (*stop == '"') return stop + 1;
    p = stop + 2;
  }
}

// Reads the four hex digits at p.
std::uint32_t hex4(const char* p) {
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) unit = unit << 4 | static_cast<std::uint32_t>(hex_digit_value(p[i]));
  return unit;
}

// Appends the decoded text of a string whose opening quote is at p - 1, in a text
// that ends at `end`.
void decode_string(const char* p, const char* end, std::string& out) {
  for (;;) {
    const char* run = p;
    while (end - p >= 16 && plain_block(p)) p += 16;
    while (*p != '"' && *p != '\\') ++p;
    out.append(run, p);
    if (*p == '"') return;
    const char c = p[1];
    p += 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t unit = hex4(p);
        p += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
          p += 6;
        }
        append_utf8(out, unit);
        break;
      }
      default: out += c;  // the quote, the backslash and the solidus
    }
  }
}

// Returns the end of a number or literal token at p.
const char* skip_token(const char* p, const char* end) {
  while (p != end && *p != ',' && *p != ']' && *p != '}' && !is_space(*p)) ++p;
  return p;
}

}  // namespace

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

std::string JsonParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<nlohmann::json, JsonParseError> parse_json(std::string_view text) {
  return JsonParser<true>(text).parse();
}

std::expected<CheckedText, JsonParseError> check_json(std::string_view text) {
  JsonParser<false> parser(text);
  if (auto parsed = parser.parse(); !parsed) return std::unexpected(std::move(parsed.error()));
  CheckedText checked;
  checked.text_ = text;
  checked.containers_ = parser.take_containers();
  return checked;
}

std::string to_pretty_text(const nlohmann::json& value) {
  serialization::Buffer out;
  write_pretty(out, value, 0);
  return std::string(out.view());
}

JsonView CheckedText::root() const {
  return JsonView(skip_space(text_.data(), text_.data() + text_.size()), this, 0);
}

const char* JsonView::skip() const {
  if (is_string()) return skip_string(p_ + 1, text_end());
  if (is_object() || is_array()) {
    return text_->text_.data() + text_->containers_[container_].close + 1;
  }
  return skip_token(p_, text_end());
}

JsonView JsonView::child(const char* p, std::size_t& next) const {
  JsonView value(p, text_, next);
  if (value.is_object() || value.is_array()) next = text_->containers_[next].after;
  return value;
}

const char* JsonView::after(const JsonView& child) const {
  const char* p = skip_space(child.skip(), text_end());
  return *p == ',' ? skip_space(p + 1, text_end()) : p;
}

std::string JsonView::string() const {
  std::string out;
  decode_string(p_ + 1, text_end(), out);
  return out;
}

double JsonView::number() const {
  const char* end = skip_token(p_, text_end());
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(p_, end, value);
  if (ec == std::errc::result_out_of_range) return *p_ == '-' ? -0.0 : 0.0;
  return value;
}

std::optional<std::uint64_t> JsonView::unsigned_integer() const {
  const char* end = skip_token(p_, text_end());
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(p_, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<JsonView> JsonView::items() const {
  std::vector<JsonView> items;
  if (!is_array()) return items;
  std::size_t next = container_ + 1;
  for (const char* p = skip_space(p_ + 1, text_end()); *p != ']';) {
    items.push_back(child(p, next));
    p = after(items.back());
  }
  return items;
}

JsonObject JsonView::members() const {
  JsonObject object;
  if (!is_object()) return object;
  auto& members = object.members_;
  std::size_t next = container_ + 1;
  for (const char* p = skip_space(p_ + 1, text_end()); *p != '}';) {
    const char* key_end = skip_string(p + 1, text_end());
    std::string_view key(p + 1, static_cast<std::size_t>(key_end - 1 - (p + 1)));
    if (key.find('\\') != std::string_view::npos) {
      decode_string(p + 1, text_end(), object.decoded_keys_.emplace_back());
      key = object.decoded_keys_.back();
    }
    p = skip_space(skip_space(key_end, text_end()) + 1, text_end());
    members.push_back({key, child(p, next)});
    p = after(members.back().value);
  }
  // Members written in ascending key order, as our writers write them, need no sort.
  auto before = [](const JsonObject::Member& a, const JsonObject::Member& b) {
    return a.key < b.key;
  };
  if (std::adjacent_find(members.begin(), members.end(), [&](const auto& a, const auto& b) {
        return !before(a, b);
      }) == members.end()) {
    return object;
  }
  std::stable_sort(members.begin(), members.end(), before);
  // Of equal keys, the last written is kept.
  auto kept = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (std::next(it) != members.end() && std::next(it)->key == it->key) continue;
    *kept++ = *it;
  }
  members.erase(kept, members.end());
  return object;
}

// Objects of records and entities have a few members, which a scan finds faster
// than a search; a map of the state is walked, not searched.
const JsonView* JsonObject::find(std::string_view key) const {
  constexpr std::size_t kScanned = 16;
  if (members_.size() <= kScanned) {
    for (const Member& m : members_) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

}  // namespace korvale::json_text
