// The hash inputs: the compact JSON writer every hashed text uses, the canonical
// form of a state, SHA-256, and derived (version-8) identifiers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvale/types.h"

namespace korvale::serialization {

// A growable byte buffer whose appends inline to a copy: the writers below make
// many short appends for every entity of a state.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void append(const char* bytes, std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - pos_)) grow(size);
    copy_bytes(pos_, bytes, size);
    pos_ += size;
  }
  void append(std::size_t count, char c) {
    if (count > static_cast<std::size_t>(end_ - pos_)) grow(count);
    std::memset(pos_, c, count);
    pos_ += count;
  }
  // Appends `size` bytes for the caller to fill and returns where they start.
  char* extend(std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - pos_)) grow(size);
    char* start = pos_;
    pos_ += size;
    return start;
  }
  Buffer& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  Buffer& operator+=(char c) {
    if (pos_ == end_) grow(1);
    *pos_++ = c;
    return *this;
  }

  std::string_view view() const { return {data_.get(), size()}; }
  std::size_t size() const { return static_cast<std::size_t>(pos_ - data_.get()); }
  void clear() { pos_ = data_.get(); }
  // Drops the bytes after the first `size`.
  void truncate(std::size_t size) { pos_ = data_.get() + size; }
  // Appends a copy of the `size` bytes written from offset `at`.
  void append_copy(std::size_t at, std::size_t size) {
    reserve(size);
    std::memcpy(pos_, data_.get() + at, size);
    pos_ += size;
  }
  // Makes room for `size` more bytes without moving the written ones' order.
  void reserve(std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - pos_)) grow(size);
  }

 private:
  void grow(std::size_t more);

  // Most appends are a few bytes of a size known only at run time, for which two
  // overlapping word copies beat a call to memcpy.
  static void copy_bytes(char* to, const char* from, std::size_t size) {
    if (size >= 8 && size <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4 && size < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size < 4) {
      for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, size);
    }
  }

  std::unique_ptr<char[]> data_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
};

// Compact JSON writers: each appends one value to `out`, members of a record in
// declaration order, no white space. Hashed bytes depend on every rule here.
void write_str(Buffer& out, std::string_view text);
// True when any of the sixteen bytes at `p` is one that a JSON string cannot hold
// raw (a control character, the double quote, the backslash): lets plain text be
// passed sixteen bytes at a time.
inline bool block_needs_escape(const char* p) {
  using Block = unsigned char __attribute__((vector_size(16)));
  Block x;
  std::memcpy(&x, p, sizeof x);
  const auto found = (x < 0x20) | (x == '"') | (x == '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &found, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}
// Decimal digits, with a minus sign when negative.
template <std::integral Integer>
void write_integer(Buffer& out, Integer v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}
// Shortest round-trip digits: 1.0, 0.00001, 1e-6, 1e+16, -0.0; non-finite is null.
void write_f64(Buffer& out, double x);
// Appends the RFC 3339 text (no quotes) with the given offset ("Z" or "+00:00").
void write_time_text(Buffer& out, UtcInstant t, std::string_view offset);
void write_hash(Buffer& out, const Hash& h);  // [b0,b1,...,b31]
void write_id(Buffer& out, const Uuid& id);   // "xxxxxxxx-xxxx-..."
template <class Tag>
void write_id(Buffer& out, const Id<Tag>& id) { write_id(out, id.uuid); }
void write_evidence(Buffer& out, const EvidenceRef& e);
void write_concept(Buffer& out, const Concept& c);
void write_relation(Buffer& out, const Relation& r);
void write_structure_node(Buffer& out, const StructureNode& n);
void write_structure_map(Buffer& out, const StructureMap& structure);
void write_operation(Buffer& out, const EvolutionOperation& operation);
void write_justification(Buffer& out, const OperationJustification& j);

// Returns the text of an instant, e.g. 2024-01-02T03:04:05.500Z.
std::string time_text(UtcInstant t, std::string_view offset);

// Returns the canonical state form: {"concepts":..,"relations":..,"structure":..}
// of the normalized entities, keyed by their map keys.
std::string canonical_serialize(const KnowledgeState& state);
// Returns SHA-256 of canonical_serialize(state); the cached hash is not consulted.
Hash state_hash(const KnowledgeState& state);
// The state hash of the empty state: SHA-256 of {"concepts":{},"relations":{},"structure":{}}.
inline constexpr Hash kEmptyStateHash{{1,   234, 66,  23, 31,  34,  149, 203, 181, 74, 36,
                                       192, 23,  114, 75, 236, 179, 122, 113, 43,  47, 205,
                                       91,  159, 82,  93, 30,  158, 160, 69,  101, 10}};
// Returns SHA-256 of the bytes.
Hash compute_hash(std::string_view bytes);

// Byte views of a hash and of an identifier, for derive_uuid parts.
inline std::string_view raw_bytes(const Hash& h) {
  return {reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()};
}
inline std::string_view raw_bytes(const Uuid& u) {
  return {reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()};
}
// A 4-byte big-endian index, for derive_uuid parts.
std::string be32(std::uint32_t value);

// Returns the first 16 bytes of SHA-256 over the length-prefixed tag and parts,
// with the version set to 8 and the variant bits to 10.
Uuid derive_uuid(std::string_view tag, std::span<const std::string_view> parts);
inline Uuid derive_uuid(std::string_view tag, std::initializer_list<std::string_view> parts) {
  return derive_uuid(tag, std::span(parts.begin(), parts.size()));
}

// The normalized copies the canonical form writes: zero confidences become +0.0.
Concept normalize_concept(const Concept& c);
Relation normalize_relation(const Relation& r);

}  // namespace korvale::serialization
