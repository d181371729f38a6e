// Unicode text operations on UTF-8 text of any length: code point reading,
// trimming, Normalization Form C and the full lowercase mapping.
//
// ICU measures text in 32-bit lengths, so NFC and lowercasing hand it pieces of at
// most `piece_size` bytes, cut only before a character at which the result cannot
// depend on what lies on the other side of the cut: a normalization boundary for
// NFC, a character that is neither cased nor case-ignorable for lowercasing (it
// ends the final-sigma context). A longer stretch without such a character is
// processed code point by code point, with the same result. Nothing here fails;
// an ill-formed UTF-8 sequence reads as U+FFFD, as ICU's own conversion reads it.
#pragma once

#include <unicode/umachine.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvale::unicode {

// The piece size of the engine's own calls: far below ICU's limit, since a
// piece's UTF-16 form and its results are a few times longer than its bytes.
inline constexpr std::size_t kPieceSize = std::size_t{1} << 24;

// Returns the code point that starts at text[pos] (U+FFFD for an ill-formed
// sequence) and moves pos past it. pos < text.size().
UChar32 next_code_point(std::string_view text, std::size_t& pos);

// Returns the part of the text from its first to its last code point for which
// keep(c) holds; empty when none does.
template <class Keep>
std::string_view trim(std::string_view text, Keep keep) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (keep(next_code_point(text, pos))) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// Returns the text without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Returns the text in Normalization Form C. piece_size >= 1.
std::string to_nfc(std::string_view text, std::size_t piece_size = kPieceSize);

// Returns the text under the full lowercase mapping of the root locale, final
// sigma included. piece_size >= 1.
std::string to_lower(std::string_view text, std::size_t piece_size = kPieceSize);

}  // namespace korvale::unicode
