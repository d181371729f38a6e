// The value types of the engine: hex and UUID text, random identifiers, the
// clock, and the name tables of the enumerations.
#include "korvale/types.h"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "korvale/error.h"

namespace korvale {
namespace {

// Lowercase digits, indexed by a nibble value 0 to 15.
constexpr char kHexDigits[] = "0123456789abcdef";

// Returns the eight lowercase hex digits of four bytes, first byte first, as the
// bytes of a word in memory order: each nibble is spread to a byte of its own,
// then 0-9 and a-f are offset to their digits at once.
static_assert(std::endian::native == std::endian::little, "words are laid out little-endian");
[[gnu::always_inline]] inline std::uint64_t hex_digits(const std::uint8_t* bytes) {
  std::uint32_t be;
  std::memcpy(&be, bytes, sizeof be);
  std::uint64_t x = std::byteswap(be);
  // Worked example for bytes 1a 2b 3c 4d. After the swap, x is 0x1a2b3c4d. The three spreads give
  // 0x010a020b030c040d, one nibble per byte with the first nibble highest. letters is then 1 only
  // in the bytes holding a to d. The final swap stores the text "1a2b3c4d" in memory order.
  x = ((x & 0xFFFF0000ULL) << 16) | (x & 0xFFFFULL);
  x = ((x & 0x0000FF000000FF00ULL) << 8) | (x & 0x000000FF000000FFULL);
  x = ((x & 0x00F000F000F000F0ULL) << 4) | (x & 0x000F000F000F000FULL);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  // Each byte is at most 0x0f, so adding 6 sets bit 4 exactly when the nibble is 10 or more. The
  // shift and mask move that bit to bit 0 of its own byte.
  const std::uint64_t letters = ((x + 6 * kOnes) >> 4) & kOnes;
  return std::byteswap(x + '0' * kOnes + letters * ('a' - '0' - 10));
}

// getrandom may return fewer bytes than asked for, so the loop continues from where the last call
// stopped. A call interrupted by a signal is simply retried, and any other error throws.
void fill_random(void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InternalFault("the OS random source is unavailable");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr std::string_view kConceptStatusNames[] = {"Active", "Superseded", "Coexisting"};
constexpr std::string_view kAgmTypeNames[] = {"Expansion", "Revision", "Contraction"};
constexpr std::string_view kOperationSourceNames[] = {
    "UserExplicit", "UserImplicit", "SystemEnrichment", "SystemRestructure"};
constexpr std::string_view kRetractionReasonNames[] = {"UserExplicit", "Contradiction",
                                                       "Cascade"};
constexpr std::string_view kOperationNames[] = {"Assert", "Revise",    "Retract",
                                                "Relate", "Restructure", "Refine",
                                                "Merge",  "Reinforce", "Split"};
constexpr std::string_view kOperationTypes[] = {"assert", "revise", "retract",
                                                "relate", "restructure", "refine",
                                                "merge",  "reinforce", "split"};

// Each relation type has two spellings: its variant name and its lowercase wire name.
struct RelationTypeNames {
  std::string_view variant;
  std::string_view wire;
};
// Entries follow the numeric order of RelationType, because every lookup indexes this table with
// the enumerator's value.
constexpr RelationTypeNames kRelationTypeNames[kRelationTypeCount] = {
    {"DerivesFrom", "derives_from"},   {"Contradicts", "contradicts"},
    {"Exemplifies", "exemplifies"},    {"Tension", "tension"},
    {"Subsumes", "subsumes"},          {"Enables", "enables"},
    {"Supports", "supports"},          {"Explains", "explains"},
    {"Extends", "extends"},            {"Qualifies", "qualifies"},
    {"Contrasts", "contrasts"},        {"Motivates", "motivates"},
    {"Necessitates", "necessitates"},  {"Operationalizes", "operationalizes"},
    {"Reframes", "reframes"},          {"Completes", "completes"},
    {"Independent", "independent"},
};

// Detector class indices 0..10 stand for Supports..Independent.
constexpr auto kFirstDetectedType = RelationType::Supports;

// Alternates xor-shifts with multiplications by odd constants. Each step can be undone, so
// distinct inputs always give distinct outputs.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Uses memcpy so the eight bytes may sit at any alignment. They are read in native little-endian
// order.
std::uint64_t word(const std::uint8_t* bytes) {
  std::uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

}  // namespace

// Writes two digits per byte, high nibble first. For example, byte 0x3f becomes "3f".
std::string Hash::to_hex() const {
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

// An error reports the position of the pair's first character, even when only the second character
// is bad. For example, "0g" at the start is reported at position 0.
std::expected<Hash, std::string> Hash::from_hex(std::string_view text) {
  if (text.size() != 64) {
    return std::unexpected("expected 64 hex chars, got " + std::to_string(text.size()));
  }
  Hash h;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected("invalid hex at position " + std::to_string(2 * i) +
                             ": invalid digit found in string");
    }
    h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

Uuid Uuid::new_v4() {
  Uuid u;
  fill_random(u.bytes.data(), u.bytes.size());
  // Sets the top nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant). The remaining bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::size_t IdHash::operator()(const Uuid& id) const {
  // The seed is drawn once per process, on the first call. Hash values, and with them the
  // iteration order of hashed containers, therefore change from run to run.
  static const Uuid seed = Uuid::new_v4();
  const auto& s = seed.bytes;
  const auto& b = id.bytes;
  // The first half is xored with the seed and the second half is added to it. Each half is mixed
  // separately and the two results are xored together.
  return mix(word(b.data()) ^ word(s.data())) ^ mix(word(b.data() + 8) + word(s.data() + 8));
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_text(out);
  return out;
}

void Uuid::append_text(std::string& out) const {
  char text[36];
  write_text(text);
  out.append(text, sizeof text);
}

void Uuid::write_text(char* out) const {
  // Four words of eight digits, stored around the hyphens of 8-4-4-4-12 straight
  // from the registers.
  const std::uint64_t w0 = hex_digits(bytes.data());
  const std::uint64_t w1 = hex_digits(bytes.data() + 4);
  const std::uint64_t w2 = hex_digits(bytes.data() + 8);
  const std::uint64_t w3 = hex_digits(bytes.data() + 12);
  const auto low = [](std::uint64_t w) { return static_cast<std::uint32_t>(w); };
  const auto high = [](std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); };
  const std::uint32_t halves[4] = {low(w1), high(w1), low(w2), high(w2)};
  std::memcpy(out, &w0, 8);
  // Group starts are 0, 9, 14, 19 and 24. The last group of twelve digits is high(w2), the digits
  // of bytes 10 and 11, followed by w3 at 28. This leaves 8, 13, 18 and 23 free for the hyphens.
  std::memcpy(out + 9, &halves[0], 4);
  std::memcpy(out + 14, &halves[1], 4);
  std::memcpy(out + 19, &halves[2], 4);
  std::memcpy(out + 24, &halves[3], 4);
  std::memcpy(out + 28, &w3, 8);
  out[8] = out[13] = out[18] = out[23] = '-';
}

std::string debug_string(const StructureNodeId& id) {
  return "StructureNodeId(" + id.to_string() + ")";
}

UtcInstant UtcInstant::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcInstant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Each table is indexed by the enumerator's value, so its entries must follow the enumeration's
// declaration order.
std::string_view variant_name(ConceptStatus v) { return kConceptStatusNames[static_cast<int>(v)]; }
std::string_view variant_name(AgmType v) { return kAgmTypeNames[static_cast<int>(v)]; }
std::string_view variant_name(OperationSource v) {
  return kOperationSourceNames[static_cast<int>(v)];
}
std::string_view variant_name(RetractionReason v) {
  return kRetractionReasonNames[static_cast<int>(v)];
}
std::string_view variant_name(RelationType v) {
  return kRelationTypeNames[static_cast<int>(v)].variant;
}
std::string_view variant_name(const EvolutionOperation& operation) {
  // index() is the position of the active alternative, so this table and kOperationTypes must
  // follow the order of EvolutionOperation's alternatives.
  return kOperationNames[operation.index()];
}

std::string_view operation_type(const EvolutionOperation& operation) {
  return kOperationTypes[operation.index()];
}

namespace relation_type {

std::string_view canonical_str(RelationType t) {
  return kRelationTypeNames[static_cast<int>(t)].wire;
}

// Accepts either spelling, matched exactly and with case: "DerivesFrom" and "derives_from" both
// give the first type. Anything else gives nullopt.
std::optional<RelationType> from_wire_str(std::string_view text) {
  for (std::size_t i = 0; i < kRelationTypeCount; ++i) {
    if (text == kRelationTypeNames[i].variant || text == kRelationTypeNames[i].wire) {
      return static_cast<RelationType>(i);
    }
  }
  return std::nullopt;
}

std::optional<RelationType> from_detector_index(std::uint64_t index) {
  constexpr auto first = static_cast<std::uint64_t>(kFirstDetectedType);
  // Supports is at 6 in the table, so index 0 gives Supports and index 10 gives Independent, the
  // last entry. Any index from kRelationTypeCount - 6 upward is rejected.
  if (index >= kRelationTypeCount - first) return std::nullopt;
  return static_cast<RelationType>(first + index);
}

}  // namespace relation_type

Concept Concept::make(std::string term, std::string definition) {
  Concept c;
  // A fresh random id and the current time. Fields not set here keep their defaults.
  c.id = ConceptId::new_v4();
  c.term = std::move(term);
  c.definition = std::move(definition);
  c.created_at = UtcInstant::now();
  return c;
}

}  // namespace korvale
