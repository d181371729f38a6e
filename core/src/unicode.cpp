// Unicode text operations on UTF-8 text of any length, in pieces that ICU's
// 32-bit lengths can take, with code point by code point paths for longer stretches.
#include "korvale/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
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

// Returns pos moved back over continuation bytes, not below floor. Every other
// byte starts a code point: a lead byte only ever takes continuation bytes.
std::size_t code_point_start(std::string_view text, std::size_t floor, std::size_t pos) {
  while (pos > floor && is_continuation_byte(text[pos])) --pos;
  return pos;
}

UChar32 code_point_at(std::string_view text, std::size_t pos) {
  return next_code_point(text, pos);
}

// Returns the last code point start p in (start, limit] with cut_at(text, p), or
// start when there is none. limit < text.size().
template <class CutAt>
std::size_t last_cut(std::string_view text, std::size_t start, std::size_t limit, CutAt cut_at) {
  for (std::size_t p = code_point_start(text, start, limit); p > start;
       p = code_point_start(text, start, p - 1)) {
    if (cut_at(text, p)) return p;
  }
  return start;
}

// Returns the first code point start p at or after `from` with cut_at(text, p),
// or the text's size. from > 0.
template <class CutAt>
std::size_t next_cut(std::string_view text, std::size_t from, CutAt cut_at) {
  std::size_t p = from;
  while (p < text.size() && is_continuation_byte(text[p])) ++p;
  for (; p < text.size(); next_code_point(text, p)) {
    if (cut_at(text, p)) return p;
  }
  return text.size();
}

// Passes the text on as consecutive pieces of at most piece_size bytes to
// `piece`, each cut at a code point start p where cut_at(text, p) holds; a longer
// stretch without such a place goes whole to `stretch`.
template <class CutAt, class Piece, class Stretch>
void for_each_piece(std::string_view text, std::size_t piece_size, CutAt cut_at, Piece piece,
                    Stretch stretch) {
  std::size_t start = 0;
  while (text.size() - start > piece_size) {
    std::size_t cut = last_cut(text, start, start + piece_size, cut_at);
    if (cut > start) {
      piece(text.substr(start, cut - start));
    } else {
      cut = next_cut(text, start + piece_size, cut_at);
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
// canonical decomposition and ordering, then canonical composition, where a
// character joins the last starter unless a character between them blocks it.
void append_composed(std::string& out, std::string_view stretch) {
  const icu::Normalizer2& composer = nfc();
  std::vector<UChar32> composed;
  std::size_t starter = 0;
  int last_class = -1;  // -1: no starter yet, so nothing can compose
  for (UChar32 c : canonical_decomposition(stretch)) {
    const int cc = composer.getCombiningClass(c);
    if (last_class == 0 || (last_class > 0 && last_class < cc)) {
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

// True when normalization never reaches across a cut before text[p].
bool nfc_cut_at(std::string_view text, std::size_t p) {
  return nfc().hasBoundaryBefore(code_point_at(text, p));
}

bool case_ignorable(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE); }

bool ends_case_context(UChar32 c) {
  return !u_hasBinaryProperty(c, UCHAR_CASED) && !case_ignorable(c);
}

// True when no final-sigma context reaches across a cut before text[p].
bool case_cut_at(std::string_view text, std::size_t p) {
  const UChar32 after = code_point_at(text, p);
  const UChar32 before = previous_code_point(text, p);
  if (ends_case_context(before) || ends_case_context(after)) return true;
  return !case_ignorable(before) && !case_ignorable(after) && before != kCapitalSigma &&
         after != kCapitalSigma;
}

// True when the first character past the case-ignorable ones next to the code
// point at text[pos], in the direction of `forward`, is cased: ICU's reading of
// the final-sigma context, an ignorable character never counting as cased.
bool cased_letter_beside(std::string_view text, std::size_t pos, bool forward) {
  if (forward) next_code_point(text, pos);
  while (forward ? pos < text.size() : pos > 0) {
    const UChar32 c = forward ? next_code_point(text, pos) : previous_code_point(text, pos);
    if (!case_ignorable(c)) return u_hasBinaryProperty(c, UCHAR_CASED);
  }
  return false;
}

// Appends the lowercase of a stretch that ICU cannot take in one piece; no
// final-sigma context reaches past the stretch's ends.
void append_lowered(std::string& out, std::string_view stretch) {
  const icu::Locale& root = icu::Locale::getRoot();
  for (std::size_t pos = 0; pos < stretch.size();) {
    const std::size_t start = pos;
    const UChar32 c = next_code_point(stretch, pos);
    if (c == kCapitalSigma) {
      const bool final = cased_letter_beside(stretch, start, false) &&
                         !cased_letter_beside(stretch, start, true);
      append_code_point(out, final ? kFinalSigma : kSmallSigma);
    } else {
      icu::UnicodeString(c).toLower(root).toUTF8String(out);
    }
  }
}

// Returns the NFC form of a piece, in UTF-16.
icu::UnicodeString normalized(std::string_view piece) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normal = nfc().normalize(utf16(piece), status);
  if (U_FAILURE(status)) throw InternalFault("Unicode normalization failed");
  return normal;
}

bool is_not_white_space(UChar32 c) { return !u_isUWhiteSpace(c); }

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

UChar32 previous_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t end = pos;
  pos = code_point_start(text, end >= U8_MAX_LENGTH ? end - U8_MAX_LENGTH : 0, end - 1);
  // Four continuation bytes before `end`: no lead byte can claim the last one.
  if (is_continuation_byte(text[pos]) && pos > 0) {
    pos = end - 1;
    return 0xFFFD;
  }
  for (;;) {
    std::size_t next = pos;
    const UChar32 c = next_code_point(text, next);
    if (next == end) return c;
    pos = next;
  }
}

std::string_view trim(std::string_view text, bool (*keep)(UChar32)) {
  std::size_t begin = 0;
  for (std::size_t next = 0; begin < text.size() && !keep(next_code_point(text, next));) {
    begin = next;
  }
  std::size_t end = text.size();
  for (std::size_t start = end; end > begin && !keep(previous_code_point(text, start));) {
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_white_space(std::string_view text) { return trim(text, is_not_white_space); }

std::string to_nfc(std::string_view text, std::size_t piece_size) {
  std::string out;
  out.reserve(text.size());
  for_each_piece(
      text, piece_size, nfc_cut_at,
      [&](std::string_view piece) { normalized(piece).toUTF8String(out); },
      [&](std::string_view stretch) { append_composed(out, stretch); });
  return out;
}

std::string to_lower(std::string_view text, std::size_t piece_size) {
  std::string out;
  out.reserve(text.size());
  for_each_piece(
      text, piece_size, case_cut_at,
      [&](std::string_view piece) {
        utf16(piece).toLower(icu::Locale::getRoot()).toUTF8String(out);
      },
      [&](std::string_view stretch) { append_lowered(out, stretch); });
  return out;
}

std::string to_nfc_lower(std::string_view text, std::size_t piece_size) {
  if (text.size() > piece_size) return to_lower(to_nfc(text, piece_size), piece_size);
  std::string out;
  normalized(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace korvale::unicode
