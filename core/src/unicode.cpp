// Unicode text operations on UTF-8 text of any length, in pieces that ICU's
// 32-bit lengths can take, with code point by code point paths for longer stretches.
#include "korvale/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "korvale/error.h"

namespace korvale::unicode {
namespace {

constexpr UChar32 kCapitalSigma = 0x03A3;
constexpr UChar32 kSmallSigma = 0x03C3;
constexpr UChar32 kFinalSigma = 0x03C2;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns pos moved back to the start of the code point that holds text[pos].
// Only continuation bytes are ever consumed as part of a preceding lead byte.
std::size_t code_point_start(std::string_view text, std::size_t floor, std::size_t pos) {
  while (pos > floor && is_continuation_byte(text[pos])) --pos;
  return pos;
}

UChar32 code_point_at(std::string_view text, std::size_t pos) {
  return next_code_point(text, pos);
}

// Returns the last position in (start, limit] where a code point with cut_before
// begins, or start when there is none. limit < text.size().
template <class CutBefore>
std::size_t last_cut(std::string_view text, std::size_t start, std::size_t limit,
                     CutBefore cut_before) {
  for (std::size_t p = code_point_start(text, start, limit); p > start;
       p = code_point_start(text, start, p - 1)) {
    if (cut_before(code_point_at(text, p))) return p;
  }
  return start;
}

// Returns the first position at or after `from` where a code point with
// cut_before begins, or the text's size.
template <class CutBefore>
std::size_t next_cut(std::string_view text, std::size_t from, CutBefore cut_before) {
  while (from < text.size() && is_continuation_byte(text[from])) ++from;
  for (std::size_t p = from; p < text.size();) {
    const std::size_t start = p;
    if (cut_before(next_code_point(text, p))) return start;
  }
  return text.size();
}

// Passes the text on as consecutive pieces of at most piece_size bytes, each cut
// before a code point for which cut_before holds, to `piece`; a longer stretch
// without such a code point goes whole to `stretch`.
template <class CutBefore, class Piece, class Stretch>
void for_each_piece(std::string_view text, std::size_t piece_size, CutBefore cut_before,
                    Piece piece, Stretch stretch) {
  std::size_t start = 0;
  while (text.size() - start > piece_size) {
    std::size_t cut = last_cut(text, start, start + piece_size, cut_before);
    if (cut > start) {
      piece(text.substr(start, cut - start));
    } else {
      cut = next_cut(text, start + piece_size, cut_before);
      stretch(text.substr(start, cut - start));
    }
    start = cut;
  }
  if (start < text.size()) piece(text.substr(start));
}

icu::UnicodeString utf16(std::string_view piece) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
}

void append_code_point(std::string& out, UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, c);
  out.append(bytes, static_cast<std::size_t>(n));
}

const icu::Normalizer2& normalizer(const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status)) throw InternalFault("Unicode normalization failed");
  return *n;
}

const icu::Normalizer2& nfc() { return normalizer(&icu::Normalizer2::getNFCInstance); }
const icu::Normalizer2& nfd() { return normalizer(&icu::Normalizer2::getNFDInstance); }

// Returns the code points of the stretch fully decomposed, combining marks in
// canonical order.
std::vector<UChar32> canonical_decomposition(std::string_view stretch) {
  const icu::Normalizer2& decomposer = nfd();
  std::vector<UChar32> out;
  icu::UnicodeString mapping;
  for (std::size_t pos = 0; pos < stretch.size();) {
    const UChar32 c = next_code_point(stretch, pos);
    if (!decomposer.getDecomposition(c, mapping)) {
      out.push_back(c);
      continue;
    }
    for (std::int32_t i = 0; i < mapping.length(); i = mapping.moveIndex32(i, 1)) {
      out.push_back(mapping.char32At(i));
    }
  }
  auto ccc = [&](UChar32 c) { return decomposer.getCombiningClass(c); };
  for (auto run = out.begin(); run != out.end();) {
    run = std::find_if(run, out.end(), [&](UChar32 c) { return ccc(c) != 0; });
    auto end = std::find_if(run, out.end(), [&](UChar32 c) { return ccc(c) == 0; });
    std::stable_sort(run, end, [&](UChar32 a, UChar32 b) { return ccc(a) < ccc(b); });
    run = end;
  }
  return out;
}

// Appends the NFC form of a stretch that ICU cannot take in one piece:
// canonical decomposition and ordering, then canonical composition, where a mark
// joins the last starter unless a character between them blocks it.
void append_composed(std::string& out, std::string_view stretch) {
  const icu::Normalizer2& composer = nfc();
  std::vector<UChar32> text = canonical_decomposition(stretch);
  std::vector<UChar32> composed;
  composed.reserve(text.size());
  std::size_t starter = 0;
  int last_class = -1;  // -1: no starter yet, so nothing can compose
  for (UChar32 c : text) {
    const int cc = composer.getCombiningClass(c);
    if (last_class >= 0 && (last_class == 0 || last_class < cc)) {
      const UChar32 pair = composer.composePair(composed[starter], c);
      if (pair >= 0) {
        composed[starter] = pair;
        continue;
      }
    }
    if (cc == 0) {
      starter = composed.size();
      last_class = 0;
    } else if (last_class >= 0) {
      last_class = cc;
    }
    composed.push_back(c);
  }
  for (UChar32 c : composed) append_code_point(out, c);
}

// True when a cased letter comes first, in the direction of `step`, after the
// case-ignorable characters next to text[pos], as ICU's final-sigma context reads it.
bool cased_letter_beside(std::string_view text, std::size_t pos, int step) {
  for (std::size_t p = pos;;) {
    if (step < 0) {
      if (p == 0) return false;
      p = code_point_start(text, 0, p - 1);
    } else {
      next_code_point(text, p);
      if (p == text.size()) return false;
    }
    const UChar32 c = code_point_at(text, p);
    if (u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) continue;
    return u_hasBinaryProperty(c, UCHAR_CASED);
  }
}

// Appends the lowercase of a stretch that ICU cannot take in one piece; the
// stretch is bounded by characters that end every final-sigma context.
void append_lowered(std::string& out, std::string_view stretch) {
  const icu::Locale& root = icu::Locale::getRoot();
  for (std::size_t pos = 0; pos < stretch.size();) {
    const std::size_t start = pos;
    const UChar32 c = next_code_point(stretch, pos);
    if (c == kCapitalSigma) {
      const bool final = cased_letter_beside(stretch, start, -1) &&
                         !cased_letter_beside(stretch, start, 1);
      append_code_point(out, final ? kFinalSigma : kSmallSigma);
    } else {
      icu::UnicodeString(c).toLower(root).toUTF8String(out);
    }
  }
}

bool ends_case_context(UChar32 c) {
  return !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
}

}  // namespace

UChar32 next_code_point(std::string_view text, std::size_t& pos) {
  const auto window =
      static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, U8_MAX_LENGTH));
  std::int32_t length = 0;
  UChar32 c = 0;
  U8_NEXT(text.data() + pos, length, window, c);
  pos += static_cast<std::size_t>(length);
  return c < 0 ? 0xFFFD : c;
}

std::string_view trim_white_space(std::string_view text) {
  return trim(text, [](UChar32 c) { return !u_isUWhiteSpace(c); });
}

std::string to_nfc(std::string_view text, std::size_t piece_size) {
  const icu::Normalizer2& composer = nfc();
  std::string out;
  for_each_piece(
      text, piece_size, [&](UChar32 c) { return composer.hasBoundaryBefore(c); },
      [&](std::string_view piece) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString normal = composer.normalize(utf16(piece), status);
        if (U_FAILURE(status)) throw InternalFault("Unicode normalization failed");
        normal.toUTF8String(out);
      },
      [&](std::string_view stretch) { append_composed(out, stretch); });
  return out;
}

std::string to_lower(std::string_view text, std::size_t piece_size) {
  std::string out;
  for_each_piece(
      text, piece_size, ends_case_context,
      [&](std::string_view piece) { utf16(piece).toLower(icu::Locale::getRoot()).toUTF8String(out); },
      [&](std::string_view stretch) { append_lowered(out, stretch); });
  return out;
}

}  // namespace korvale::unicode
