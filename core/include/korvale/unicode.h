// Unicode text operations on UTF-8 text of any length: code point reading,
// trimming, Normalization Form C and the full lowercase mapping.
//
// ICU measures text in 32-bit lengths, so NFC and lowercasing hand it pieces of at
// most `piece_size` bytes, cut only where the result of either side cannot depend
// on the other: before a normalization boundary for NFC; for lowercasing, where
// no final-sigma context reaches across (next to a character that is neither
// cased nor case-ignorable, or between two characters that are not
// case-ignorable, neither of them a capital sigma). A longer stretch without
// such a place is processed code point by code point, with the same result.
// Nothing here fails; an ill-formed UTF-8 sequence reads as U+FFFD, as ICU's own
// conversion reads it.
#pragma once

#include <unicode/umachine.h>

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

// Returns the code point that ends at text[pos - 1], as next_code_point reads
// the text from its start, and moves pos to its start. pos > 0 is a code point
// boundary of that reading.
UChar32 previous_code_point(std::string_view text, std::size_t& pos);

// Returns the part of the text from its first to its last code point for which
// keep(c) holds; empty when none does.
std::string_view trim(std::string_view text, bool (*keep)(UChar32));

// Returns the text without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Returns the text in Normalization Form C. piece_size >= 1.
std::string to_nfc(std::string_view text, std::size_t piece_size = kPieceSize);

// Returns the text under the full lowercase mapping of the root locale, final
// sigma included. piece_size >= 1.
std::string to_lower(std::string_view text, std::size_t piece_size = kPieceSize);

// Returns to_lower(to_nfc(text)), in one conversion to UTF-16 when the text fits
// in one piece.
std::string to_nfc_lower(std::string_view text, std::size_t piece_size = kPieceSize);

}  // namespace korvale::unicode
