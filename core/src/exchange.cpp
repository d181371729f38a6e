// The JSON exchange documents: UUID and RFC 3339 text, the document writers over
// nlohmann::json, and the readers, which take the fields of a checked text in
// place and in their reading order.
#include "korvale/exchange.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvale/operations.h"
#include "korvale/serialization.h"

namespace korvale::exchange {
namespace {

using json = nlohmann::json;
using json_text::JsonObject;
using json_text::JsonView;
using json_text::utf8_sequence_length;

// Accepts ASCII digits only, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Runs the steps in order and returns the first failure, or success when none fails.
template <class Error, class... Steps>
std::expected<void, Error> in_order(Steps&&... steps) {
  // A default-constructed expected<void> holds success, so a call with no steps succeeds.
  std::expected<void, Error> result;
  (void)((result = steps()) && ...);
  return result;
}

// ---------------------------------------------------------------------------
// UUID text

constexpr std::size_t kUuidGroupLengths[5] = {8, 4, 4, 4, 12};
// The URN prefix allowed before a hyphenated UUID. parse_uuid expects 45 characters in this form:
// these 9 plus 36.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Reads 32 hexadecimal digits, or the 8-4-4-4-12 form when `hyphenated`.
bool read_uuid_digits(std::string_view text, bool hyphenated, Uuid& out) {
  // Where each byte's two digits stand in either form.
  static constexpr std::uint8_t kSimple[16] = {0,  2,  4,  6,  8,  10, 12, 14,
                                               16, 18, 20, 22, 24, 26, 28, 30};
  static constexpr std::uint8_t kHyphenated[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                                   19, 21, 24, 26, 28, 30, 32, 34};
  // In the 8-4-4-4-12 form, the hyphens sit between the groups at offsets 8, 13, 18 and 23, and
  // each must be '-'.
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) {
    return false;
  }
  const std::uint8_t* at = hyphenated ? kHyphenated : kSimple;
  // hex_digit_value is negative for a character that is not a hexadecimal digit, as the checks
  // elsewhere in this file treat it. ORing every digit value into fault sets its sign bit when any
  // digit is bad, so one test after the loop settles the result. The bytes are written even on
  // failure, and parse_uuid then discards uuid.
  int fault = 0;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    const int hi = hex_digit_value(text[at[i]]);
    const int lo = hex_digit_value(text[at[i] + 1]);
    fault |= hi | lo;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return fault >= 0;
}

// Returns the length of the character at text[i], a whole UTF-8 sequence when it is one.
std::size_t character_length(std::string_view text, std::size_t i) {
  // An ASCII byte is one character. Otherwise the whole UTF-8 sequence is taken. A zero length
  // from utf8_sequence_length still shows one byte, so the message never quotes an empty
  // character.
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  std::size_t n = utf8_sequence_length(text.data() + i, text.data() + text.size());
  return n == 0 ? 1 : n;
}

// Returns the description of why a text that failed to read is no UUID: the first
// stray character, else the length, the group count or the first wrong group length.
std::string uuid_fault(std::string_view text) {
  // A braced or URN text is examined without its wrapper. offset keeps the positions in the
  // message relative to the whole text.
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  // Braces alone, as in "{}", count as a braced wrapper around an empty body once the size is at
  // least 2.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }
  // The description starts with one open group. Each hyphen opens another, and each hex digit
  // lengthens the current one.
  std::vector<std::size_t> group_lengths{0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      group_lengths.push_back(0);
    } else if (hex_digit_value(body[i]) >= 0) {
      ++group_lengths.back();
    } else {
      // The first stray character is reported with its position counted from 1 in the full text.
      // For "urn:uuid:g…", the g is at 10.
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" +
             std::string(body.substr(i, character_length(body, i))) + "` at " +
             std::to_string(offset + i + 1);
    }
  }
  // A text with no hyphens and no wrapper can only have failed on its length, so the whole text's
  // size is reported.
  if (group_lengths.size() == 1 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(text.size());
  }
  // A wrapped text or a hyphenated one must have exactly five groups. For example, a braced text
  // with no hyphens has one group and is reported here.
  if (group_lengths.size() != 5) {
    return "invalid group count: expected 5, found " + std::to_string(group_lengths.size());
  }
  for (std::size_t g = 0; g < 5; ++g) {
    if (group_lengths[g] != kUuidGroupLengths[g]) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kUuidGroupLengths[g]) + ", found " + std::to_string(group_lengths[g]);
    }
  }
  // Used when neither a stray character, the group count nor a group length explains the failure.
  return "failed to parse a UUID";
}

// ---------------------------------------------------------------------------
// RFC 3339 text

constexpr std::string_view kTimeTooShort = "premature end of input";
// The four messages a date-time text can fail with. Every TimeScanner step and instant_of return
// one of them.
constexpr std::string_view kTimeInvalid = "input contains invalid characters";
constexpr std::string_view kTimeOutOfRange = "input is out of range";
constexpr std::string_view kTimeTrailing = "trailing input";
// U+2212 MINUS SIGN is accepted as an offset sign. starts_with compares its whole multi-byte
// spelling.
constexpr std::string_view kUnicodeMinus = "\u2212";

using TimeStep = std::expected<void, std::string_view>;

// The fields of a date-time as read. Checks that need several fields (does the
// day exist in that month) wait until the whole text is read.
struct DateTimeFields {
  // Each field holds the number as read. The scanner has already checked that it lies in the
  // field's own range.
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  // The fraction of a second, from 0 to 999,999,999 as fraction builds it.
  std::uint32_t nanos = 0;
  // The offset of the local time from UTC, positive east: +02:00 is 7200 and -05:30 is -19800.
  std::int32_t offset_seconds = 0;
};

// How strictly a date-time text is read. The relaxed reading, for times that
// callers type, also allows white space before each hyphen and colon and before
// and after the offset, the offset's colon left out, and the letters UTC as the
// offset.
enum class TimeGrammar { Strict, Relaxed };

// A cursor over a date-time text. Each step consumes what it accepts or returns the
// description of the fault: too short, a character out of place, or out of range.
class TimeScanner {
 public:
  // rest_ only views the text, so the text must outlive the scanner.
  TimeScanner(std::string_view text, TimeGrammar grammar) : rest_(text), grammar_(grammar) {}

  // Reads `count` digits as a number that must lie in [min, max].
  TimeStep number(std::size_t count, unsigned min, unsigned max, unsigned& value) {
    // The length is checked before the digits, so a text cut short reports "premature end" rather
    // than an invalid character.
    if (rest_.size() < count) return std::unexpected(kTimeTooShort);
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(rest_[i])) return std::unexpected(kTimeInvalid);
      value = value * 10 + static_cast<unsigned>(rest_[i] - '0');
    }
    // The range is checked after all the digits are read, so "13" for a month with [1, 12] fails
    // as out of range, not as invalid. Input is consumed only on success.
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

  // Reads the hyphen or colon between two fields.
  TimeStep joint(std::string_view accepted) {
    // In the strict reading relaxed_space does nothing, so the separator must follow the digits
    // directly.
    relaxed_space();
    return byte(accepted);
  }

  // Reads an optional fraction: a point and at least one digit. Digits after the
  // ninth are dropped.
  TimeStep fraction(std::uint32_t& nanos) {
    nanos = 0;
    // A missing fraction leaves nanos at 0 and is not a fault.
    if (!rest_.starts_with('.')) return {};
    rest_.remove_prefix(1);
    // A point must be followed by at least one digit. "12:00:00." is too short and "12:00:00.Z" is
    // invalid.
    if (rest_.empty()) return std::unexpected(kTimeTooShort);
    if (!is_digit(rest_.front())) return std::unexpected(kTimeInvalid);
    // The first digit counts tenths of a second, which is 10^8 nanoseconds, and each later digit
    // counts one tenth of the one before. ".5" gives 500,000,000 and ".123" gives 123,000,000.
    // After the ninth digit, scale becomes 0, so further digits are consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    for (; !rest_.empty() && is_digit(rest_.front()); rest_.remove_prefix(1)) {
      nanos += static_cast<std::uint32_t>(rest_.front() - '0') * scale;
      scale /= 10;
    }
    return {};
  }

  // Reads the offset: Z or z, or a sign (+, -, U+2212) and HH:MM below 24 hours;
  // in the relaxed reading also UTC in any case.
  TimeStep offset(std::int32_t& seconds) {
    seconds = 0;
    relaxed_space();
    if (rest_.empty()) return std::unexpected(kTimeTooShort);
    // Z in either case means an offset of zero.
    if (rest_.front() == 'Z' || rest_.front() == 'z') {
      rest_.remove_prefix(1);
      return {};
    }
    // After U or u, the letters T and C must follow in either case, so "UTC" and "utc" are both
    // read as offset zero.
    if (grammar_ == TimeGrammar::Relaxed && (rest_.front() == 'U' || rest_.front() == 'u')) {
      rest_.remove_prefix(1);
      return in_order<std::string_view>([&] { return byte("Tt"); }, [&] { return byte("Cc"); });
    }
    int sign = 1;
    // The Unicode minus is tested first because its first byte is not an ASCII sign.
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
    // Hours are read up to 99 and range-checked only after the colon and minutes. A missing colon
    // or a bad minute is therefore reported before an hour such as 24.
    auto read = in_order<std::string_view>([&] { return number(2, 0, 99, hours); },
                                           [&] { return offset_colon(); },
                                           [&] { return number(2, 0, 59, minutes); });
    if (!read) return read;
    if (hours > 23) return std::unexpected(kTimeOutOfRange);
    // For example, "-05:30" gives -(5·3600 + 30·60) = -19800.
    seconds = sign * static_cast<std::int32_t>(hours * 3600 + minutes * 60);
    return {};
  }

  // The whole text must be consumed. Only the relaxed reading lets white space follow the offset.
  TimeStep end() {
    relaxed_space();
    if (!rest_.empty()) return std::unexpected(kTimeTrailing);
    return {};
  }

 private:
  void relaxed_space() {
    if (grammar_ != TimeGrammar::Relaxed) return;
    while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
  }

  // Strict needs the colon. Relaxed allows white space before it and lets it be left out, so
  // "+0530" is read as +05:30.
  TimeStep offset_colon() {
    if (grammar_ == TimeGrammar::Strict) return byte(":");
    relaxed_space();
    if (rest_.starts_with(':')) rest_.remove_prefix(1);
    return {};
  }

  // Accepts the space and the ASCII controls from tab to carriage return: tab, line feed, vertical
  // tab, form feed and carriage return.
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::string_view rest_;
  TimeGrammar grammar_;
};

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month is 1 to 12 here because the scanner read it with that range, so kDays[month - 1] stays
  // within the array.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as months 11 and 12 of the year before. This puts the leap day at
  // the end of a March-based year.
  year -= month <= 2;
  // Rounds toward minus infinity for negative years, so each era is a whole 400-year cycle of
  // 146097 days.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Day of the March-based year. For 1970-01-01, the year becomes 1969, era 4, yoe 369 and doy
  // (153·10 + 2)/5 = 306.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Continuing 1970-01-01: doe = 369·365 + 92 - 3 + 306 = 135080, and 4·146097 + 135080 - 719468 =
  // 0, the epoch.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Returns the UTC instant of the fields; a date that does not exist is out of range.
// Second 60 is kept as a leap second: the instant of second 59 plus a whole second
// of nanoseconds. The strict reading also refuses an instant whose UTC date leaves
// the years 0000 to 9999 (an offset can move it there), since an exchange document
// could not be read back with it; the relaxed one keeps it.
std::expected<UtcInstant, std::string_view> instant_of(const DateTimeFields& f,
                                                       TimeGrammar grammar) {
  // The scanner allows day 31 in any month, so the real length of the month is checked here.
  // 2023-02-29 is out of range and 2024-02-29 is accepted.
  if (f.day > days_in_month(f.year, f.month)) return std::unexpected(kTimeOutOfRange);
  const bool leap = f.second == 60;
  // The offset is subtracted to turn local time into UTC: 10:00+02:00 is 08:00 UTC. The day count
  // is 64-bit, so the whole sum is computed in 64 bits.
  std::int64_t seconds = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                         f.minute * 60 + (leap ? 59 : f.second) - f.offset_seconds;
  // Computed once. These are the first second of 0000-01-01 and the first second of 10000-01-01,
  // both in UTC.
  static const std::int64_t kFirst = days_from_civil(0, 1, 1) * 86400;
  static const std::int64_t kEnd = days_from_civil(10000, 1, 1) * 86400;
  // For example, "0000-01-01T00:30:00+01:00" falls in year -1 in UTC and is refused here under the
  // strict reading.
  if (grammar == TimeGrammar::Strict && (seconds < kFirst || seconds >= kEnd)) {
    return std::unexpected(kTimeOutOfRange);
  }
  // For example, 23:59:60.5Z becomes the instant of 23:59:59 with 1,500,000,000 nanoseconds.
  return UtcInstant{seconds, f.nanos + (leap ? 1'000'000'000u : 0u)};
}

// Returns the UTC instant of a date-time text read in the given grammar.
std::expected<UtcInstant, std::string> read_time(std::string_view text, TimeGrammar grammar) {
  // The steps follow the RFC 3339 layout. T, t or a space separates the date from the time, and
  // the second may be 60.
  TimeScanner in(text, grammar);
  DateTimeFields f;
  auto read = in_order<std::string_view>(
      [&] { return in.number(4, 0, 9999, f.year); }, [&] { return in.joint("-"); },
      [&] { return in.number(2, 1, 12, f.month); }, [&] { return in.joint("-"); },
      [&] { return in.number(2, 1, 31, f.day); }, [&] { return in.byte("Tt "); },
      [&] { return in.number(2, 0, 23, f.hour); }, [&] { return in.joint(":"); },
      [&] { return in.number(2, 0, 59, f.minute); }, [&] { return in.joint(":"); },
      [&] { return in.number(2, 0, 60, f.second); }, [&] { return in.fraction(f.nanos); },
      [&] { return in.offset(f.offset_seconds); }, [&] { return in.end(); });
  // The scanner's static message becomes the owned string that callers receive.
  if (!read) return std::unexpected(std::string(read.error()));
  auto instant = instant_of(f, grammar);
  if (!instant) return std::unexpected(std::string(instant.error()));
  return *instant;
}

// ---------------------------------------------------------------------------
// Field readers and value writers

using Status = std::expected<void, EngineError>;

// Every reading fault in this file becomes a serialization error that carries its message.
std::unexpected<EngineError> fail(std::string message) {
  return std::unexpected(EngineError::serialization_failed(std::move(message)));
}

std::string invalid_field(std::string_view key) {
  return "missing or invalid field: " + std::string(key);
}

// Returns the member when it is an array, else nothing.
std::optional<std::vector<JsonView>> array_member(const JsonObject& object, std::string_view key) {
  const JsonView* m = object.find(key);
  if (m == nullptr || !m->is_array()) return std::nullopt;
  // The array's element views are copied into the vector that is returned.
  return m->items();
}

Status str_field(const JsonObject& object, std::string_view key, std::string& out) {
  const JsonView* m = object.find(key);
  // An absent member and one of another type give the same message, which names the key.
  if (m == nullptr || !m->is_string()) return fail(invalid_field(key));
  out = m->string();
  return {};
}

Status f64_field(const JsonObject& object, std::string_view key, double& out) {
  const JsonView* m = object.find(key);
  // Any JSON number is accepted here, whether or not it is an integer.
  if (m == nullptr || !m->is_number()) return fail(invalid_field(key));
  out = m->number();
  return {};
}

// An unsigned 32-bit member: an integer token from 0 to 4294967295.
Status u32_field(const JsonObject& object, std::string_view key, std::uint32_t& out) {
  const JsonView* m = object.find(key);
  // unsigned_integer gives a value only for an integer token. The value must then also fit in 32
  // bits, so 4294967296 is refused.
  const std::optional<std::uint64_t> value = m == nullptr ? std::nullopt : m->unsigned_integer();
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_field(key));
  }
  out = static_cast<std::uint32_t>(*value);
  return {};
}

// A number member that may be absent: anything but a number gives no value.
std::optional<double> optional_f64(const JsonObject& object, std::string_view key) {
  const JsonView* m = object.find(key);
  // Unlike f64_field, an absent member, null or a member of another type gives no value, not an
  // error.
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->number();
}

Status hash_from_value(const JsonView& value, Hash& out) {
  if (!value.is_string()) return fail("expected hex string for hash");
  // The hex reader's own message is passed on unchanged.
  auto hash = Hash::from_hex(value.string());
  if (!hash) return fail(std::move(hash.error()));
  out = *hash;
  return {};
}

template <class IdType>
Status id_from_json(const JsonView& value, std::string_view kind, IdType& out) {
  if (!value.is_string()) return fail("expected string for " + std::string(kind));
  // The identifier may be in any of the four UUID spellings parse_uuid accepts. kind names the
  // field in the message.
  auto uuid = parse_uuid(value.string());
  if (!uuid) return fail("invalid uuid: " + uuid.error());
  out = IdType{*uuid};
  return {};
}

Status concept_id_from_json(const JsonView& value, ConceptId& out) {
  return id_from_json(value, "concept_id", out);
}
Status structure_node_id_from_json(const JsonView& value, StructureNodeId& out) {
  return id_from_json(value, "node_id", out);
}
Status relation_id_from_json(const JsonView& value, RelationId& out) {
  return id_from_json(value, "relation_id", out);
}
Status record_id_from_json(const JsonView& value, RecordId& out) {
  return id_from_json(value, "record_id", out);
}

// Reads a member that must be present; `missing` is the message when it is absent.
template <class T>
Status required_member(const JsonObject& object, std::string_view key, std::string_view missing,
                       Status (*read)(const JsonView&, T&), T& out) {
  const JsonView* m = object.find(key);
  // Only an absent member gets the caller's message. A present member of the wrong type gets the
  // reader's own message.
  if (m == nullptr) return fail(std::string(missing));
  return read(*m, out);
}

Status time_field(const JsonObject& object, std::string_view key, UtcInstant& out) {
  std::string text;
  if (auto s = str_field(object, key, text); !s) return s;
  // Only the strict grammar is accepted, so a stored timestamp must be exact RFC 3339.
  auto instant = parse_rfc3339(text);
  if (!instant) return fail("invalid timestamp: " + instant.error());
  out = *instant;
  return {};
}

// Reads a name member into the enumeration value of that variant name.
template <class Enum>
Status enum_field(const JsonObject& object, std::string_view key, std::size_t count,
                  std::string_view unknown, Enum& out) {
  std::string text;
  if (auto s = str_field(object, key, text); !s) return s;
  // Tries each enumerator from 0 to count-1 and compares its variant_name with the text, exactly
  // and case-sensitively. count must therefore equal the number of enumerators, which are taken as
  // numbered from 0.
  for (std::size_t i = 0; i < count; ++i) {
    if (variant_name(static_cast<Enum>(i)) == text) {
      out = static_cast<Enum>(i);
      return {};
    }
  }
  return fail(std::string(unknown) + text);
}

Status evidence_refs_from_json(const JsonView& value, std::vector<EvidenceRef>& out) {
  // Each element must carry both turn_number and text_excerpt. The first element that lacks either
  // ends the read with that field's message.
  if (!value.is_array()) return fail("expected array for evidence_refs");
  const std::vector<JsonView> items = value.items();
  out.clear();
  out.reserve(items.size());
  for (const JsonView& item : items) {
    const JsonObject fields = item.members();
    EvidenceRef ref;
    if (auto s = u32_field(fields, "turn_number", ref.turn_number); !s) return s;
    if (auto s = str_field(fields, "text_excerpt", ref.text_excerpt); !s) return s;
    out.push_back(std::move(ref));
  }
  return {};
}

// An evidence member that may be absent; absent gives an empty list.
Status optional_evidence(const JsonObject& object, std::string_view key,
                         std::vector<EvidenceRef>& out) {
  const JsonView* m = object.find(key);
  // Absent gives an empty list. A member that is present must still be an array of valid
  // references.
  if (m == nullptr) {
    out.clear();
    return {};
  }
  return evidence_refs_from_json(*m, out);
}

Status concept_ids_from_json(const std::vector<JsonView>& items, std::vector<ConceptId>& out) {
  out.clear();
  out.reserve(items.size());
  for (const JsonView& item : items) {
    // Each identifier is read into a new slot at the end of the list. The first invalid one stops
    // the read.
    if (auto s = concept_id_from_json(item, out.emplace_back()); !s) return s;
  }
  return {};
}

// Objects are built with their members inserted in key order, each at the end.
class ObjectBuilder {
 public:
  // json::object_t orders members by key. Adding keys in ascending order makes the end a correct
  // hint, and the written order comes from the map either way.
  ObjectBuilder& add(std::string_view key, json value) {
    members_.emplace_hint(members_.end(), key, std::move(value));
    return *this;
  }
  // The collected members become one JSON object.
  json build() { return json(std::move(members_)); }

 private:
  json::object_t members_;
};

template <class Tag>
json id_to_json(const Id<Tag>& id) {
  // Identifiers are written in their to_string form.
  return id.to_string();
}

// Times are always written with the offset +00:00, a form the strict reader accepts.
json time_to_json(UtcInstant t) { return serialization::time_text(t, "+00:00"); }

// NaN and the infinities have no JSON number form, so they are written as null.
json f64_to_json(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

json optional_f64_to_json(const std::optional<double>& x) {
  return x ? f64_to_json(*x) : json(nullptr);
}

json evidence_ref_to_json(const EvidenceRef& e) {
  // The keys are added in alphabetical order, as ObjectBuilder expects.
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
  // The concept's seven members are added in alphabetical key order, and the status is written by
  // its variant_name.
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
  // Optional members are left out when empty rather than written as null.
  if (r.classification_confidence) {
    b.add("classification_confidence", f64_to_json(*r.classification_confidence));
  }
  b.add("confidence", f64_to_json(r.confidence))
      .add("evidence", evidence_to_json(r.evidence))
      .add("from_concept", id_to_json(r.from_concept))
      .add("id", id_to_json(r.id))
      .add("relation_type", variant_name(r.relation_type));
  if (r.source_document) b.add("source_document", *r.source_document);
  // to_concept is added last because it sorts after source_document.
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

// These counts bound the search in enum_field and must match the number of enumerators in each
// enumeration.
constexpr std::size_t kConceptStatusCount = 3;
constexpr std::size_t kAgmTypeCount = 3;
constexpr std::size_t kOperationSourceCount = 4;
constexpr std::size_t kRetractionReasonCount = 3;

Status concept_from_json(const JsonView& element, Concept& out) {
  const JsonObject value = element.members();
  // Fields are read in this order, not the document's, and the first fault stops the read. A
  // concept with a bad id and a bad term therefore reports the id.
  return in_order<EngineError>(
      [&] {
        return required_member(value, "id", "missing concept id", concept_id_from_json, out.id);
      },
      [&] {
        // The status must be one of the names that variant_name gives.
        return enum_field(value, "status", kConceptStatusCount, "unknown status: ", out.status);
      },
      [&] { return time_field(value, "created_at", out.created_at); },
      [&] { return optional_evidence(value, "source_evidence", out.source_evidence); },
      [&] { return str_field(value, "term", out.term); },
      [&] { return str_field(value, "definition", out.definition); },
      [&] { return f64_field(value, "confidence", out.confidence); });
}

// Relation types are matched through relation_type::from_wire_str rather than by enumerator
// position.
Status relation_type_field(const JsonObject& value, RelationType& out) {
  std::string text;
  if (auto s = str_field(value, "relation_type", text); !s) return s;
  auto type = relation_type::from_wire_str(text);
  if (!type) return fail("unknown relation_type: " + text);
  out = *type;
  return {};
}

Status relation_from_json(const JsonView& element, Relation& out) {
  const JsonObject value = element.members();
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
  // The two optional fields below are read only after every required one has passed.
  if (!read) return read;
  const JsonView* document = value.find("source_document");
  // A source_document that is present but not a string is ignored rather than refused.
  if (document != nullptr && document->is_string()) out.source_document = document->string();
  // A classification_confidence that is absent or not a number leaves the value empty.
  out.classification_confidence = optional_f64(value, "classification_confidence");
  return {};
}

Status parent_from_json(const JsonObject& value, std::optional<StructureNodeId>& out) {
  const JsonView* parent = value.find("parent");
  // An absent parent and a null one both make the node a root.
  if (parent == nullptr || parent->is_null()) {
    out.reset();
    return {};
  }
  // Any other value must be a node identifier.
  return structure_node_id_from_json(*parent, out.emplace());
}

Status structure_node_from_json(const JsonView& element, StructureNode& out) {
  const JsonObject value = element.members();
  return in_order<EngineError>(
      [&] { return parent_from_json(value, out.parent); },
      [&]() -> Status {
        const auto refs = array_member(value, "concept_refs");
        // A missing concept_refs, or one that is not an array, is not a fault. The node keeps the
        // list it had, which is empty on a newly made node.
        if (!refs) return {};
        return concept_ids_from_json(*refs, out.concept_refs);
      },
      [&] {
        return required_member(value, "id", "missing node id", structure_node_id_from_json, out.id);
      },
      [&] { return str_field(value, "title", out.title); },
      [&] { return str_field(value, "node_type", out.node_type); },
      [&] { return u32_field(value, "position", out.position); },
      [&] {
        // The content hash is required and must be a hexadecimal string.
        return required_member(value, "content_hash", "missing content_hash", hash_from_value,
                               out.content_hash);
      });
}

// ---------------------------------------------------------------------------
// State document

template <class Map, class ElementToJson>
json map_to_json(const Map& map, ElementToJson element_to_json) {
  ObjectBuilder b;
  // Member names are the identifiers' to_string text, and each value is the element's own object.
  for (const auto& [key, element] : map) b.add(key.to_string(), element_to_json(element));
  return b.build();
}

// Reads one map of the state document: each member's key, then its value, then
// its place in the map. The key is the element's identity; two keys that spell one
// identifier differently are refused rather than one of them lost.
template <class Map>
Status map_from_json(const JsonObject& doc, std::string_view name, std::string_view kind,
                     Status (*read)(const JsonView&, typename Map::mapped_type&), Map& out) {
  const JsonView* m = doc.find(name);
  // The map must be present and be an object. An empty object gives an empty map.
  if (m == nullptr || !m->is_object()) return fail("missing or invalid " + std::string(name));
  for (const auto& [key, value] : m->members()) {
    // Each key may be in any UUID spelling that parse_uuid accepts.
    auto uuid = parse_uuid(key);
    if (!uuid) return fail("invalid " + std::string(kind) + " id: " + uuid.error());
    typename Map::mapped_type element;
    if (auto s = read(value, element); !s) return s;
    // Keys are compared after parsing, so a hyphenated key and the braced form of the same UUID
    // clash, and the read is refused.
    if (!out.emplace(typename Map::key_type{*uuid}, std::move(element)).second) {
      return fail("duplicate " + std::string(kind) + " id: " + uuid->to_string());
    }
  }
  return {};
}

// A present "state_hash" must be the state hash of the content read.
Status check_stated_hash(const JsonObject& doc, const Hash& content_hash) {
  const JsonView* stated = doc.find("state_hash");
  // A document without state_hash is accepted, and only a stated hash is compared.
  if (stated == nullptr) return {};
  Hash hash;
  if (auto s = hash_from_value(*stated, hash); !s) return s;
  // content_hash has been computed from the maps as read, so the comparison covers every element.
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
  // The plain space is shown as it is. Other space separators are escaped below, because they look
  // like a space.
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
  // The output starts with the opening quote.
  std::string out = "\"";
  // ICU's macro takes any index type; a 32-bit one would wrap on texts past 2 GiB.
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const std::size_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one sequence and sets c to a negative value when the sequence is
    // ill-formed.
    U8_NEXT(text.data(), i, size, c);
    switch (c) {
      // These six characters get short escapes. For example, a tab inside "a\tb" is written as
      // backslash and t.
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
      // An ill-formed sequence is shown as U+FFFD.
      const auto code_point = static_cast<unsigned>(ill_formed ? 0xFFFD : c);
      char hex[8];
      auto end = std::to_chars(hex, hex + sizeof hex, code_point, 16).ptr;
      out += "\\u{";
      out.append(hex, end);
      out += '}';
    } else {
      // Any other character is copied as its original bytes.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

Status check_relation_ends(const KnowledgeState& state) {
  for (const auto& [key, relation] : state.relations) {
    for (auto [end, name] : {std::pair{relation.from_concept, "from_concept"},
                             std::pair{relation.to_concept, "to_concept"}}) {
      // Both ends must name a concept in the state, whatever that concept's status. The first
      // dangling end in map order is reported.
      if (!state.concepts.contains(end)) {
        return fail("relation " + key.to_string() + " has a dangling " + name + ": " +
                    end.to_string());
      }
    }
  }
  return {};
}

Status check_normalized_terms(const KnowledgeState& state) {
  std::unordered_map<std::string, ConceptId> first_with_term;
  for (const auto& [key, c] : state.concepts) {
    // Only Active concepts take part, so a retracted concept may share a term with an Active one.
    if (c.status != ConceptStatus::Active) continue;
    // The first concept in map order keeps the term. The next Active one with the same normalized
    // term fails the check, and the message names both.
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
  std::unordered_map<ConceptId, std::vector<ConceptId>, IdHash> targets;
  for (const auto& [key, relation] : state.relations) {
    if (relation.relation_type == RelationType::DerivesFrom) {
      // Only DerivesFrom relations form edges here. Other relation types never count towards a
      // cycle.
      targets[relation.from_concept].push_back(relation.to_concept);
    }
  }
  enum class Mark : std::uint8_t { OnPath, Finished };
  std::unordered_map<ConceptId, Mark, IdHash> marks;
  // A pair with leaving set to true is popped after everything pushed above it. Its concept is
  // then marked Finished.
  std::vector<std::pair<ConceptId, bool>> stack;  // (concept, leaving)
  for (const auto& [start, c] : state.concepts) {
    // Marks persist across starting points, so a concept finished in an earlier search is not
    // walked again.
    if (marks.contains(start)) continue;
    stack.assign(1, {start, false});
    while (!stack.empty()) {
      auto [id, leaving] = stack.back();
      stack.pop_back();
      if (leaving) {
        marks[id] = Mark::Finished;
        continue;
      }
      // Meeting a concept that is still OnPath means an edge led back into the current path, which
      // is a cycle. A Finished one was reached along another branch and is skipped.
      auto [mark, unmarked] = marks.try_emplace(id, Mark::OnPath);
      if (!unmarked) {
        if (mark->second == Mark::Finished) continue;
        return fail("DerivesFrom cycle reachable from concept " + id.to_string());
      }
      // The leaving entry goes under the targets, so it is popped only after all of them are done.
      stack.push_back({id, true});
      auto adjacent = targets.find(id);
      if (adjacent == targets.end()) continue;
      for (const ConceptId& target : adjacent->second) {
        // A concept that derives from itself is reported with its own message before anything is
        // pushed.
        if (target == id) return fail("self-referential DerivesFrom on concept " + id.to_string());
        auto target_mark = marks.find(target);
        // Finished targets are not pushed. OnPath targets are, so popping them reports the cycle.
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
    // Each new concept becomes an object with its definition and term.
    items.push_back(ObjectBuilder().add("definition", definition).add("term", term).build());
  }
  return items;
}

json operation_to_json(const EvolutionOperation& operation) {
  ObjectBuilder b;
  // Each alternative adds its own members in alphabetical key order.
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
  // type sorts after every member key used above, so adding it last keeps the builder's order. The
  // name written here is the one that operation_from_json looks up.
  return b.add("type", variant_name(operation)).build();
}

json record_to_json(const EvolutionRecord& r) {
  const OperationJustification& j = r.justification;
  // The optional scores are written as null when absent, and optional_f64 reads null back as
  // absent.
  json justification =
      ObjectBuilder()
          .add("agm_type", variant_name(j.agm_type))
          .add("content_shift_score", optional_f64_to_json(j.content_shift_score))
          .add("evidence_refs", evidence_to_json(j.evidence_refs))
          .add("minimality_score", f64_to_json(j.minimality_score))
          .add("structure_delta_score", optional_f64_to_json(j.structure_delta_score))
          .build();
  // Hashes are written as hexadecimal text and the source by its variant_name.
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
Status operation_concept_id(const JsonObject& value, ConceptId& out) {
  return required_member(value, "concept_id", "missing concept_id", concept_id_from_json, out);
}

// A list member that must be an array; `missing` is the message otherwise.
Status concept_id_list_member(const JsonObject& value, std::string_view key,
                              std::string_view missing, std::vector<ConceptId>& out) {
  const auto items = array_member(value, key);
  // An absent concept list and one that is not an array both give the caller's message.
  if (!items) return fail(std::string(missing));
  return concept_ids_from_json(*items, out);
}

Status read_assert(const JsonObject& value, op::Assert& o) {
  // The concept object is read with the same rules as a concept in the state document.
  return required_member(value, "concept", "missing concept", concept_from_json, o.concept_);
}

Status read_revise(const JsonObject& value, op::Revise& o) {
  return in_order<EngineError>(
      [&] {
        // conflict_set is required, but it may be an empty array.
        return concept_id_list_member(value, "conflict_set", "missing conflict_set",
                                      o.conflict_set);
      },
      [&] { return operation_concept_id(value, o.concept_id); },
      [&] { return str_field(value, "new_definition", o.new_definition); },
      [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_retract(const JsonObject& value, op::Retract& o) {
  return in_order<EngineError>(
      [&] {
        // The reason is matched by name among the retraction reasons.
        return enum_field(value, "reason", kRetractionReasonCount,
                          "unknown retraction reason: ", o.reason);
      },
      [&] { return operation_concept_id(value, o.concept_id); });
}

Status read_relate(const JsonObject& value, op::Relate& o) {
  return required_member(value, "relation", "missing relation", relation_from_json, o.relation);
}

Status read_restructure(const JsonObject& value, op::Restructure& o) {
  // Nodes are read in array order, and the first faulty node ends the read before the hash and
  // justification are looked at.
  const auto nodes = array_member(value, "new_nodes");
  if (!nodes) return fail("missing new_nodes");
  o.new_nodes.reserve(nodes->size());
  for (const JsonView& node : *nodes) {
    if (auto s = structure_node_from_json(node, o.new_nodes.emplace_back()); !s) return s;
  }
  return in_order<EngineError>(
      [&] {
        return required_member(value, "old_structure_hash", "missing old_structure_hash",
                               hash_from_value, o.old_structure_hash);
      },
      [&] { return str_field(value, "justification", o.justification); });
}

Status read_refine(const JsonObject& value, op::Refine& o) {
  return in_order<EngineError>([&] { return operation_concept_id(value, o.concept_id); },
                               [&] { return str_field(value, "new_definition", o.new_definition); },
                               [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_merge(const JsonObject& value, op::Merge& o) {
  return in_order<EngineError>(
      [&] {
        return concept_id_list_member(value, "concept_ids", "missing concept_ids", o.concept_ids);
      },
      [&] { return str_field(value, "merged_term", o.merged_term); },
      [&] { return str_field(value, "merged_definition", o.merged_definition); },
      [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_reinforce(const JsonObject& value, op::Reinforce& o) {
  return in_order<EngineError>([&] { return operation_concept_id(value, o.concept_id); },
                               [&] { return optional_evidence(value, "evidence", o.evidence); });
}

Status read_split(const JsonObject& value, op::Split& o) {
  const auto pairs = array_member(value, "new_concepts");
  if (!pairs) return fail("missing new_concepts");
  // Each pair must hold string members term and definition. Term is checked first, and the first
  // faulty pair ends the read.
  for (const JsonView& pair : *pairs) {
    auto& [term, definition] = o.new_concepts.emplace_back();
    const JsonObject fields = pair.members();
    const JsonView* t = fields.find("term");
    if (t == nullptr || !t->is_string()) return fail("missing term in new_concepts");
    term = t->string();
    const JsonView* d = fields.find("definition");
    if (d == nullptr || !d->is_string()) return fail("missing definition in new_concepts");
    definition = d->string();
  }
  return in_order<EngineError>([&] { return operation_concept_id(value, o.concept_id); },
                               [&] { return optional_evidence(value, "evidence", o.evidence); });
}

// Builds the operation variant of index I with its reader.
template <std::size_t I>
std::expected<EvolutionOperation, EngineError> read_variant(
    const JsonObject& value,
    Status (*read)(const JsonObject&, std::variant_alternative_t<I, EvolutionOperation>&)) {
  // Makes the operation hold alternative I, default-constructed, and has the reader fill it in
  // place.
  EvolutionOperation operation{std::in_place_index<I>};
  if (auto s = read(value, std::get<I>(operation)); !s) return std::unexpected(s.error());
  return operation;
}

using OperationReader = std::expected<EvolutionOperation, EngineError> (*)(const JsonObject&);

struct OperationKind {
  std::string_view name;
  OperationReader read;
};

// In the order of the variant's alternatives.
constexpr OperationKind kOperationKinds[] = {
    {"Assert", [](const JsonObject& v) { return read_variant<0>(v, read_assert); }},
    {"Revise", [](const JsonObject& v) { return read_variant<1>(v, read_revise); }},
    {"Retract", [](const JsonObject& v) { return read_variant<2>(v, read_retract); }},
    {"Relate", [](const JsonObject& v) { return read_variant<3>(v, read_relate); }},
    {"Restructure", [](const JsonObject& v) { return read_variant<4>(v, read_restructure); }},
    {"Refine", [](const JsonObject& v) { return read_variant<5>(v, read_refine); }},
    {"Merge", [](const JsonObject& v) { return read_variant<6>(v, read_merge); }},
    {"Reinforce", [](const JsonObject& v) { return read_variant<7>(v, read_reinforce); }},
    {"Split", [](const JsonObject& v) { return read_variant<8>(v, read_split); }},
};

Status operation_from_json(const JsonView& element, EvolutionOperation& out) {
  const JsonObject value = element.members();
  std::string type;
  if (auto s = str_field(value, "type", type); !s) return s;
  // The type name is looked up in the table. An unknown name falls through to the error below.
  for (const OperationKind& kind : kOperationKinds) {
    if (kind.name != type) continue;
    auto operation = kind.read(value);
    if (!operation) return std::unexpected(operation.error());
    out = std::move(*operation);
    return {};
  }
  return fail("unknown operation type: " + type);
}

Status justification_from_json(const JsonView& element, OperationJustification& out) {
  const JsonObject value = element.members();
  return in_order<EngineError>(
      [&] {
        return enum_field(value, "agm_type", kAgmTypeCount, "unknown agm_type: ", out.agm_type);
      },
      [&] { return f64_field(value, "minimality_score", out.minimality_score); },
      [&] {
        // Absent or non-number scores leave the values empty. The evidence list may also be
        // absent.
        out.content_shift_score = optional_f64(value, "content_shift_score");
        out.structure_delta_score = optional_f64(value, "structure_delta_score");
        return optional_evidence(value, "evidence_refs", out.evidence_refs);
      });
}

Status record_from_json(const JsonView& element, EvolutionRecord& out) {
  const JsonObject value = element.members();
  return in_order<EngineError>(
      [&] {
        // The record's fields are checked in this order, and the first fault is the one reported.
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

// Returns what a reader of a document text read from the text of a value: such a
// text is malformed only when the value holds what no JSON text can (a string
// that is no UTF-8, or nesting beyond the parser's limit), which is refused as
// the reader refuses a document.
template <class T>
std::expected<T, EngineError> of_document(std::expected<T, DocumentError> read) {
  if (read) return std::move(*read);
  // A text that fails to parse becomes a serialization error carrying the parser's message. Any
  // other failure already is an EngineError and is passed on.
  if (auto* fault = std::get_if<JsonParseError>(&read.error())) {
    return fail("not a JSON text: " + fault->message());
  }
  return std::unexpected(std::get<EngineError>(std::move(read.error())));
}

}  // namespace

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  Uuid uuid;
  bool read = false;
  // The length picks the form: 32 for digits only, 36 for hyphenated, 38 for braced and 45 for the
  // URN form. Any other length fails.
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
  // On any failure, uuid_fault describes why the text is not a UUID.
  return std::unexpected(uuid_fault(text));
}

std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text) {
  return read_time(text, TimeGrammar::Strict);
}

std::expected<UtcInstant, std::string> parse_rfc3339_relaxed(std::string_view text) {
  return read_time(text, TimeGrammar::Relaxed);
}

nlohmann::json state_to_json(const KnowledgeState& state) {
  // The state hash is written beside the three maps. state_from_text compares it when reading
  // back.
  return ObjectBuilder()
      .add("concepts", map_to_json(state.concepts, concept_to_json))
      .add("relations", map_to_json(state.relations, relation_to_json))
      .add("state_hash", serialization::state_hash(state).to_hex())
      .add("structure", map_to_json(state.structure, structure_node_to_json))
      .build();
}

std::expected<KnowledgeState, DocumentError> state_from_text(std::string_view text) {
  // The text is checked as JSON first. A parse fault comes back as it is, not as an EngineError.
  auto checked = json_text::check_json(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const JsonObject doc = checked->root().members();
  KnowledgeState state;
  // The three maps are read first, because the integrity checks need all of them. The hash is
  // computed last, over the complete state.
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
        // The computed hash is stored before it is compared, so the returned state carries it.
        state.cached_hash = serialization::state_hash(state);
        return check_stated_hash(doc, state.cached_hash);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return state;
}

std::expected<KnowledgeState, EngineError> state_from_json(const nlohmann::json& doc) {
  // The JSON value is turned into text and read by the text reader, so both entry points apply the
  // same checks.
  return of_document(state_from_text(to_pretty_text(doc)));
}

nlohmann::json records_to_json(std::span<const EvolutionRecord> records) {
  json::array_t items;
  items.reserve(records.size());
  for (const EvolutionRecord& r : records) items.push_back(record_to_json(r));
  return items;
}

std::expected<std::vector<EvolutionRecord>, DocumentError> records_from_text(
    std::string_view text) {
  auto checked = json_text::check_json(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const JsonView doc = checked->root();
  // The root must be an array, and an empty array gives no records.
  if (!doc.is_array()) return fail("expected JSON array for records");
  const std::vector<JsonView> items = doc.items();
  std::vector<EvolutionRecord> records;
  records.reserve(items.size());
  for (const JsonView& item : items) {
    // Records are read in array order, and the first faulty record ends the read.
    if (auto s = record_from_json(item, records.emplace_back()); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return records;
}

std::expected<std::vector<EvolutionRecord>, EngineError> records_from_json(
    const nlohmann::json& doc) {
  // Read the same way as state_from_json, through text.
  return of_document(records_from_text(to_pretty_text(doc)));
}

std::expected<void, EngineError> validate_referential_integrity(const KnowledgeState& state) {
  // Dangling relation ends are reported first, then duplicate Active terms, then DerivesFrom
  // cycles. The first check that fails decides the error.
  return in_order<EngineError>([&] { return check_relation_ends(state); },
                               [&] { return check_normalized_terms(state); },
                               [&] { return check_derives_from_cycles(state); });
}

}  // namespace korvale::exchange
