// The hash inputs: one pass of the compact JSON writer into one buffer, then
// one SHA-256 pass. Every byte written here enters some hash.
#include "korvale/serialization.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "korvale/error.h"
#include "korvale/operations.h"

namespace korvale::serialization {
namespace {

// "0".."255", so that a hash array is written without formatting numbers.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  constexpr ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      int n = 0;
      if (i >= 100) text[i][n++] = static_cast<char>('0' + i / 100);
      if (i >= 10) text[i][n++] = static_cast<char>('0' + i / 10 % 10);
      text[i][n++] = static_cast<char>('0' + i % 10);
      size[i] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

// Escapes of the control characters 00..1F; empty means \u00XX.
constexpr std::string_view kShortEscapes[32] = {
    "", "", "", "", "", "", "", "", "\\b", "\\t", "\\n", "", "\\f", "\\r", "", "",
    "", "", "", "", "", "", "", "", "",    "",    "",    "", "",    "",    "", ""};

// Bytes that a JSON string cannot hold raw: controls, double quote, backslash.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// Appends `count` zeros; a double's digits never need more than 15.
void append_zeros(Buffer& out, int count) {
  const auto n = static_cast<std::size_t>(count);
  std::memset(out.extend(n), '0', n);
}

// Writes a variant name, which is plain ASCII letters, as a string: it needs no
// escape, so it is not looked through for one.
void write_name(Buffer& out, std::string_view name) {
  char* text = out.extend(name.size() + 2);
  text[0] = '"';
  std::memcpy(text + 1, name.data(), name.size());
  text[name.size() + 1] = '"';
}

void write_key(Buffer& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void write_optional_f64(Buffer& out, const std::optional<double>& x) {
  if (x) {
    write_f64(out, *x);
  } else {
    out += "null";
  }
}

// Zero of either sign becomes +0.0; everything else is kept.
double normalize_zero(double x) { return x == 0.0 ? 0.0 : x; }

// What the writer of a state's elements has written already that the next element
// mostly repeats: its map key, which is mostly its identifier too, written from
// offset `key_at` of the buffer; the text of the day last written, since the
// instants of one state mostly fall on a few days; and the text of the last
// confidence, since most are 1.0 or a few other values.
struct Written {
  Uuid key;
  std::size_t key_at = 0;
  std::int64_t day = std::numeric_limits<std::int64_t>::min();
  char day_text[10] = {};
  std::uint64_t number_bits = 0;
  std::size_t number_size = 0;  // 0 while no number is kept
  char number_text[24] = {};
};

// write_f64, taking the text from what was written before when it can.
void write_number(Buffer& out, double x, Written* written) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (written != nullptr && written->number_size != 0 && written->number_bits == bits) {
    out.append(written->number_text, written->number_size);
    return;
  }
  const std::size_t at = out.size();
  write_f64(out, x);
  if (written != nullptr && out.size() - at <= sizeof written->number_text) {
    written->number_bits = bits;
    written->number_size = out.size() - at;
    std::memcpy(written->number_text, out.view().data() + at, written->number_size);
  }
}

void write_element(Buffer& out, const Concept& c, Written* written);
void write_element(Buffer& out, const Relation& r, Written* written);
void write_element(Buffer& out, const StructureNode& n, Written* written);

// Writes an element's identifier, copying the key's text when they are one.
void write_element_id(Buffer& out, const Uuid& id, Written* written) {
  if (written != nullptr && written->key == id) {
    out.append_copy(written->key_at, 38);
  } else {
    write_id(out, id);
  }
}

// Writes a concept or relation as the canonical form holds it.
void write_normalized(Buffer& out, const Concept& c, Written* written) {
  if (c.confidence == 0.0 && std::signbit(c.confidence)) {
    write_element(out, normalize_concept(c), written);
  } else {
    write_element(out, c, written);
  }
}

void write_normalized(Buffer& out, const Relation& r, Written* written) {
  bool negative_zero = (r.confidence == 0.0 && std::signbit(r.confidence)) ||
                       (r.classification_confidence && *r.classification_confidence == 0.0 &&
                        std::signbit(*r.classification_confidence));
  if (negative_zero) {
    write_element(out, normalize_relation(r), written);
  } else {
    write_element(out, r, written);
  }
}

void write_normalized(Buffer& out, const StructureNode& n, Written* written) {
  write_element(out, n, written);
}

const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw InternalFault("SHA-256 is unavailable");
  return md;
}

// The elements of a state lie apart in memory, and each holds its texts and
// lists apart again, so writing one waits on several cache misses. These ask for
// that memory a few entities ahead: the element first, its texts and lists once
// the element has arrived, and the evidence texts last.
template <class Element>
void prefetch_element(const Element& element) {
  const char* p = reinterpret_cast<const char*>(&element);
  for (std::size_t offset = 0; offset < sizeof element; offset += 64) {
    __builtin_prefetch(p + offset);
  }
}

void prefetch_texts(const Concept& c) {
  __builtin_prefetch(c.term.data());
  __builtin_prefetch(c.definition.data());
  __builtin_prefetch(c.source_evidence.data());
}
void prefetch_texts(const Relation& r) { __builtin_prefetch(r.evidence.data()); }
void prefetch_texts(const StructureNode& n) {
  __builtin_prefetch(n.title.data());
  __builtin_prefetch(n.node_type.data());
  __builtin_prefetch(n.concept_refs.data());
}

void prefetch_evidence(const std::vector<EvidenceRef>& evidence) {
  for (const EvidenceRef& e : evidence) __builtin_prefetch(e.text_excerpt.data());
}
void prefetch_evidence(const Concept& c) { prefetch_evidence(c.source_evidence); }
void prefetch_evidence(const Relation& r) { prefetch_evidence(r.evidence); }
void prefetch_evidence(const StructureNode&) {}

// Writes a map of the state; `flush` is called between entities so that a
// digest can consume the buffer as it fills.
template <class Map, class Flush>
void write_map(Buffer& out, const Map& map, Flush&& flush) {
  constexpr int kElementsAhead = 16, kTextsAhead = 8, kEvidenceAhead = 3;
  auto element_ahead = map.begin(), texts_ahead = map.begin(), evidence_ahead = map.begin();
  auto advance = [&](auto& it, int steps) {
    for (; steps > 0 && it != map.end(); --steps, ++it) {}
  };
  advance(element_ahead, kElementsAhead);
  advance(texts_ahead, kTextsAhead);
  advance(evidence_ahead, kEvidenceAhead);
  out += '{';
  bool first = true;
  Written written;
  for (const auto& [key, value] : map) {
    if (element_ahead != map.end()) prefetch_element(*element_ahead++);
    if (texts_ahead != map.end()) prefetch_texts((texts_ahead++)->second);
    if (evidence_ahead != map.end()) prefetch_evidence((evidence_ahead++)->second);
    if (!first) out += ',';
    first = false;
    written.key = key.uuid;
    written.key_at = out.size();
    write_id(out, key);
    out += ':';
    write_normalized(out, value, &written);
    flush();
  }
  out += '}';
}

void no_flush() {}

// Writes the canonical state form, calling `flush` as write_map does.
template <class Flush>
void write_state(Buffer& out, const KnowledgeState& state, Flush&& flush) {
  out += "{\"concepts\":";
  write_map(out, state.concepts, flush);
  out += ",\"relations\":";
  write_map(out, state.relations, flush);
  out += ",\"structure\":";
  write_map(out, state.structure, flush);
  out += '}';
}

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw InternalFault("SHA-256 is unavailable");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
      throw InternalFault("SHA-256 failed");
    }
  }
  Hash finish() {
    Hash h;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, h.bytes.data(), &size) != 1 || size != h.bytes.size()) {
      throw InternalFault("SHA-256 failed");
    }
    return h;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One field of an operation, written by its type.
void write_value(Buffer& out, std::string_view text) { write_str(out, text); }
void write_value(Buffer& out, const Hash& h) { write_hash(out, h); }
void write_value(Buffer& out, RetractionReason r) { write_name(out, variant_name(r)); }
void write_value(Buffer& out, const Concept& c) { write_concept(out, c); }
void write_value(Buffer& out, const Relation& r) { write_relation(out, r); }
void write_value(Buffer& out, const StructureNode& n) { write_structure_node(out, n); }
void write_value(Buffer& out, const EvidenceRef& e) { write_evidence(out, e); }
template <class Tag>
void write_value(Buffer& out, const Id<Tag>& id) {
  write_id(out, id);
}
void write_value(Buffer& out, const std::pair<std::string, std::string>& pair) {
  out += '[';
  write_str(out, pair.first);
  out += ',';
  write_str(out, pair.second);
  out += ']';
}
template <class T>
void write_value(Buffer& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_value(out, list[i]);
  }
  out += ']';
}

// Writes "key":value members separated by commas, keys and values in the order given.
template <class... Values>
void write_fields(Buffer& out, std::initializer_list<std::string_view> keys,
                  const Values&... values) {
  auto key = keys.begin();
  bool first = true;
  auto field = [&](const auto& value) {
    if (!first) out += ',';
    first = false;
    write_key(out, *key++);
    write_value(out, value);
  };
  (field(values), ...);
}

struct OperationWriter {
  Buffer& out;

  void operator()(const op::Assert& o) const { write_fields(out, {"concept"}, o.concept_); }
  void operator()(const op::Revise& o) const {
    write_fields(out, {"concept_id", "new_definition", "conflict_set", "evidence"}, o.concept_id,
                 o.new_definition, o.conflict_set, o.evidence);
  }
  void operator()(const op::Retract& o) const {
    write_fields(out, {"concept_id", "reason"}, o.concept_id, o.reason);
  }
  void operator()(const op::Relate& o) const { write_fields(out, {"relation"}, o.relation); }
  void operator()(const op::Restructure& o) const {
    write_fields(out, {"old_structure_hash", "new_nodes", "justification"},
                 o.old_structure_hash, o.new_nodes, o.justification);
  }
  void operator()(const op::Refine& o) const {
    write_fields(out, {"concept_id", "new_definition", "evidence"}, o.concept_id,
                 o.new_definition, o.evidence);
  }
  void operator()(const op::Merge& o) const {
    write_fields(out, {"concept_ids", "merged_term", "merged_definition", "evidence"},
                 o.concept_ids, o.merged_term, o.merged_definition, o.evidence);
  }
  void operator()(const op::Reinforce& o) const {
    write_fields(out, {"concept_id", "evidence"}, o.concept_id, o.evidence);
  }
  void operator()(const op::Split& o) const {
    write_fields(out, {"concept_id", "new_concepts", "evidence"}, o.concept_id, o.new_concepts,
                 o.evidence);
  }
};

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
  return {year, month, day};
}

template <class Out>
void write_two(Out& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Writes the "YYYY-MM-DD" text of a day; a year outside 0000 to 9999 is written
// with its sign and at least four digits.
void write_date(Buffer& out, std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  if (date.year >= 0 && date.year <= 9999) {
    char* text = out.extend(10);
    auto y = static_cast<unsigned>(date.year);
    for (int i = 3; i >= 0; --i, y /= 10) text[i] = static_cast<char>('0' + y % 10);
    const unsigned fields[] = {date.month, date.day};
    for (int i = 0; i < 2; ++i) {
      text[4 + 3 * i] = '-';
      text[5 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
      text[6 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
    }
    return;
  }
  out += date.year < 0 ? '-' : '+';
  const std::string digits = std::to_string(date.year < 0 ? -date.year : date.year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
  out += '-';
  write_two(out, date.month);
  out += '-';
  write_two(out, date.day);
}

// The shortest decimal digits that read back as a positive finite x, and the
// power of ten of the first: x = 0.d1d2d3... * 10^(exponent + 1).
struct ShortestDigits {
  std::size_t count;
  int exponent;
};

// Powers of ten that doubles hold exactly.
constexpr auto kPowersOfTen = [] {
  std::array<double, 23> powers{};
  double p = 1.0;
  for (double& power : powers) {
    power = p;
    p *= 10.0;
  }
  return powers;
}();

// Confidences and scores are mostly short decimals. A decimal n / 10^k with n
// below 10^15 reads back as the double nearest to it, which is what the
// correctly rounded division gives; and no other decimal of at most 15 digits
// reads back as the same double, so the least such k gives the shortest digits.
// Other values take the general shortest round-trip conversion.
ShortestDigits shortest_digits(double x, char* digits) {
  constexpr double kLimit = 1e15;
  for (std::size_t k = 0; k < kPowersOfTen.size() && x * kPowersOfTen[k] < kLimit; ++k) {
    const double scaled = x * kPowersOfTen[k];
    const double whole = std::nearbyint(scaled);
    if (whole < 1.0 || whole / kPowersOfTen[k] != x) continue;
    char text[20];
    auto end = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(whole)).ptr;
    auto size = static_cast<std::size_t>(end - text);
    const int exponent = static_cast<int>(size) - 1 - static_cast<int>(k);
    while (size > 1 && text[size - 1] == '0') --size;
    std::memcpy(digits, text, size);
    return {size, exponent};
  }
  // Scientific form: d[.ddd]e(+|-)xx.
  char sci[32];
  auto end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  if (end == sci + sizeof sci) throw InternalFault("f64 serialization should never fail");
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  std::size_t e_pos = s.find('e');
  std::size_t n = 0;
  for (char c : s.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int m = 0;
  std::string_view exp = s.substr(e_pos + 1);
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), m);
  return {n, m};
}

// write_time_text, taking the day's text from what was written before when it can.
void write_instant(Buffer& out, UtcInstant t, std::string_view offset, Written* written) {
  std::int64_t seconds = t.seconds;
  std::uint32_t nanos = t.nanos;
  bool leap = nanos >= 1'000'000'000;
  if (leap) nanos -= 1'000'000'000;
  std::int64_t days = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  if (written != nullptr && written->day == days) {
    out.append(written->day_text, sizeof written->day_text);
  } else {
    const std::size_t at = out.size();
    write_date(out, days);
    if (written != nullptr && out.size() - at == sizeof written->day_text) {
      std::memcpy(written->day_text, out.view().data() + at, sizeof written->day_text);
      written->day = days;
    }
  }
  // "THH:MM:SS" then ".fffffffff", of which 0, 3, 6 or 9 digits are kept;
  // written in place.
  const unsigned fields[] = {static_cast<unsigned>(sod / 3600),
                             static_cast<unsigned>(sod / 60 % 60),
                             static_cast<unsigned>(sod % 60) + (leap ? 1 : 0)};
  const int digits = nanos == 0                ? 0
                     : nanos % 1'000'000 == 0 ? 3
                     : nanos % 1'000 == 0     ? 6
                                              : 9;
  char* clock = out.extend(9 + static_cast<std::size_t>(digits ? digits + 1 : 0));
  for (int i = 0; i < 3; ++i) {
    clock[3 * i] = i == 0 ? 'T' : ':';
    clock[3 * i + 1] = static_cast<char>('0' + fields[i] / 10);
    clock[3 * i + 2] = static_cast<char>('0' + fields[i] % 10);
  }
  if (digits) {
    clock[9] = '.';
    std::uint32_t v = nanos;
    for (int dropped = digits; dropped < 9; ++dropped) v /= 10;
    for (int i = 9 + digits; i >= 10; --i, v /= 10) clock[i] = static_cast<char>('0' + v % 10);
  }
  out += offset;
}

void write_element(Buffer& out, const Concept& c, Written* written) {
  out += "{\"id\":";
  write_element_id(out, c.id.uuid, written);
  out += ",\"term\":";
  write_str(out, c.term);
  out += ",\"definition\":";
  write_str(out, c.definition);
  out += ",\"confidence\":";
  write_number(out, c.confidence, written);
  out += ",\"status\":";
  write_name(out, variant_name(c.status));
  out += ",\"created_at\":\"";
  write_instant(out, c.created_at, "Z", written);
  out += "\",\"source_evidence\":";
  write_value(out, c.source_evidence);
  out += '}';
}

void write_element(Buffer& out, const Relation& r, Written* written) {
  out += "{\"id\":";
  write_element_id(out, r.id.uuid, written);
  out += ",\"from_concept\":";
  write_id(out, r.from_concept);
  out += ",\"to_concept\":";
  write_id(out, r.to_concept);
  out += ",\"relation_type\":";
  write_name(out, variant_name(r.relation_type));
  out += ",\"evidence\":";
  write_value(out, r.evidence);
  out += ",\"confidence\":";
  write_number(out, r.confidence, written);
  if (r.source_document) {
    out += ",\"source_document\":";
    write_str(out, *r.source_document);
  }
  if (r.classification_confidence) {
    out += ",\"classification_confidence\":";
    write_number(out, *r.classification_confidence, written);
  }
  out += '}';
}

void write_element(Buffer& out, const StructureNode& n, Written* written) {
  out += "{\"id\":";
  write_element_id(out, n.id.uuid, written);
  out += ",\"title\":";
  write_str(out, n.title);
  out += ",\"node_type\":";
  write_str(out, n.node_type);
  out += ",\"parent\":";
  if (n.parent) {
    write_id(out, *n.parent);
  } else {
    out += "null";
  }
  out += ",\"position\":";
  write_integer(out, n.position);
  out += ",\"content_hash\":";
  write_hash(out, n.content_hash);
  out += ",\"concept_refs\":";
  write_value(out, n.concept_refs);
  out += '}';
}

}  // namespace

// Plain text, the most of every string, is copied a word at a time as it is
// checked; from the first byte that needs an escape on, the text is written in
// runs between escapes.
void write_str(Buffer& out, std::string_view text) {
  const std::size_t start = out.size();
  char* to = out.extend(text.size() + 2) + 1;
  to[-1] = '"';
  const char* from = text.data();
  std::size_t i = 0;
  while (i + 16 <= text.size() && !block_needs_escape(from + i)) {
    std::memcpy(to + i, from + i, 16);
    i += 16;
  }
  while (i < text.size() && !kNeedsEscape[static_cast<unsigned char>(from[i])]) {
    to[i] = from[i];
    ++i;
  }
  if (i == text.size()) {
    to[i] = '"';
    return;
  }
  out.truncate(start + 1 + i);
  std::size_t run = i;
  for (; i < text.size(); ++i) {
    while (i + 16 <= text.size() && !block_needs_escape(from + i)) i += 16;
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(from[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(from + run, i - run);
    run = i + 1;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!kShortEscapes[c].empty()) {
      out += kShortEscapes[c];
    } else {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  out.append(from + run, text.size() - run);
  out += '"';
}

void write_f64(Buffer& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (x < 0) {
    out += '-';
    x = -x;
  }
  char digits[20];
  const ShortestDigits shortest = shortest_digits(x, digits);
  const std::size_t n = shortest.count;
  const int m = shortest.exponent;
  const int count = static_cast<int>(n);

  if (m >= -5 && m <= 15 && count - 1 <= m) {
    out.append(digits, n);
    append_zeros(out, m - count + 1);
    out += ".0";
  } else if (m >= 0 && m <= 15) {
    out.append(digits, static_cast<std::size_t>(m + 1));
    out += '.';
    out.append(digits + m + 1, n - static_cast<std::size_t>(m + 1));
  } else if (m >= -5 && m < 0) {
    out += "0.";
    append_zeros(out, -m - 1);
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += m < 0 ? "e-" : "e+";
    write_integer(out, static_cast<std::uint64_t>(m < 0 ? -m : m));
  }
}

void write_time_text(Buffer& out, UtcInstant t, std::string_view offset) {
  write_instant(out, t, offset, nullptr);
}

std::string time_text(UtcInstant t, std::string_view offset) {
  Buffer out;
  write_time_text(out, t, offset);
  return std::string(out.view());
}

void write_hash(Buffer& out, const Hash& h) {
  out += '[';
  for (std::size_t i = 0; i < h.bytes.size(); ++i) {
    if (i) out += ',';
    out.append(kByteTexts.text[h.bytes[i]].data(), kByteTexts.size[h.bytes[i]]);
  }
  out += ']';
}

void write_id(Buffer& out, const Uuid& id) {
  // Written in place: assembling the text elsewhere and copying it in stalls
  // on the many narrow stores.
  char* text = out.extend(38);
  text[0] = text[37] = '"';
  id.write_text(text + 1);
}

void write_evidence(Buffer& out, const EvidenceRef& e) {
  out += "{\"turn_number\":";
  write_integer(out, e.turn_number);
  out += ",\"text_excerpt\":";
  write_str(out, e.text_excerpt);
  out += '}';
}

void write_concept(Buffer& out, const Concept& c) { write_element(out, c, nullptr); }
void write_relation(Buffer& out, const Relation& r) { write_element(out, r, nullptr); }
void write_structure_node(Buffer& out, const StructureNode& n) {
  write_element(out, n, nullptr);
}

void write_structure_map(Buffer& out, const StructureMap& structure) {
  write_map(out, structure, no_flush);
}

void write_operation(Buffer& out, const EvolutionOperation& operation) {
  out += "{\"";
  out += variant_name(operation);
  out += "\":{";
  std::visit(OperationWriter{out}, operation);
  out += "}}";
}

void write_justification(Buffer& out, const OperationJustification& j) {
  out += "{\"agm_type\":";
  write_name(out, variant_name(j.agm_type));
  out += ",\"minimality_score\":";
  write_f64(out, j.minimality_score);
  out += ",\"content_shift_score\":";
  write_optional_f64(out, j.content_shift_score);
  out += ",\"structure_delta_score\":";
  write_optional_f64(out, j.structure_delta_score);
  out += ",\"evidence_refs\":";
  write_value(out, j.evidence_refs);
  out += '}';
}

std::string canonical_serialize(const KnowledgeState& state) {
  Buffer out;
  write_state(out, state, no_flush);
  return std::string(out.view());
}

// The canonical form is digested in slices while it is written, so that the
// bytes are hashed while still in cache; the digest is that of the whole text.
Hash state_hash(const KnowledgeState& state) {
  constexpr std::size_t kSlice = 1 << 16;
  Sha256 digest;
  Buffer out;
  out.reserve(2 * kSlice);
  write_state(out, state, [&] {
    if (out.size() >= kSlice) {
      digest.update(out.view());
      out.clear();
    }
  });
  digest.update(out.view());
  return digest.finish();
}

Hash compute_hash(std::string_view bytes) {
  Hash h;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), h.bytes.data(), &size, sha256(), nullptr) != 1 ||
      size != h.bytes.size()) {
    throw InternalFault("SHA-256 failed");
  }
  return h;
}

void Buffer::grow(std::size_t more) {
  const std::size_t used = size();
  const std::size_t capacity = std::max<std::size_t>(
      {256, 2 * static_cast<std::size_t>(end_ - data_.get()), used + more});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (used != 0) std::memcpy(data.get(), data_.get(), used);
  data_ = std::move(data);
  pos_ = data_.get() + used;
  end_ = data_.get() + capacity;
}

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

Uuid derive_uuid(std::string_view tag, std::span<const std::string_view> parts) {
  std::string input;
  std::size_t size = 4 + tag.size();
  for (std::string_view part : parts) size += 4 + part.size();
  input.reserve(size);
  input += be32(static_cast<std::uint32_t>(tag.size()));
  input += tag;
  for (std::string_view part : parts) {
    input += be32(static_cast<std::uint32_t>(part.size()));
    input += part;
  }
  Hash digest = compute_hash(input);
  Uuid u;
  std::memcpy(u.bytes.data(), digest.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x80);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Concept normalize_concept(const Concept& c) {
  Concept copy = c;
  copy.confidence = normalize_zero(c.confidence);
  return copy;
}

Relation normalize_relation(const Relation& r) {
  Relation copy = r;
  copy.confidence = normalize_zero(r.confidence);
  if (copy.classification_confidence) {
    copy.classification_confidence = normalize_zero(*copy.classification_confidence);
  }
  return copy;
}

}  // namespace korvale::serialization

namespace korvale {

Hash KnowledgeState::state_hash() const { return serialization::state_hash(*this); }

Hash KnowledgeState::structure_hash() const {
  return operations::compute_structure_hash(structure);
}

}  // namespace korvale
