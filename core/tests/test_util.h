// Small builders shared by the engine tests.
#pragma once

#include <string>

#include "korvale/types.h"

namespace korvale::testing {

// Returns the identifier of the text, which the test guarantees is well formed.
inline Uuid uuid(const std::string& text) {
  Uuid u;
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return u;
}

template <class IdType>
IdType id(const std::string& text) {
  return IdType{uuid(text)};
}

// Returns 2024-01-02T03:04:05Z plus the given nanoseconds.
inline UtcInstant jan2(std::uint32_t nanos = 0) { return UtcInstant{1704164645, nanos}; }

}  // namespace korvale::testing
