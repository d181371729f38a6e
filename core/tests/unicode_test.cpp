/*
 * Checks that the incremental text operations give the same answer however the input is cut. NFC,
 * lowercase and their combination are run over texts whose result depends on neighbouring code
 * points, at every piece size up to the text length, and over seeded random texts. Fixed expected
 * forms pin a few results, forward and backward code-point decoding must agree, and white-space
 * trimming is checked at both ends.
 */
#include "korvale/unicode.h"

#include <gtest/gtest.h>
#include <unicode/umachine.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace korvale {
namespace {

// Texts whose NFC or lowercase depends on context: reordered and blocked marks,
// compositions of two starters, exclusions, Hangul, final sigma and its
// case-ignorable neighbours, and ill-formed UTF-8.
const std::vector<std::string> kTexts = {
    "e\u0301\u0323x",
    "a\u0301\u0301\u0328\u0328b",
    "\u0301a\u0301",
    "o\u0308\u0301\u0323\u0308\u0301\u0323\u0308\u0301\u0323",
    "\u1100\u1161\u11a8 \uac00\u11a8 \u1100\u1161",
    "\u0b47\u0b3e \u0cc6\u0cc2\u0cd5 \u0dd9\u0dcf\u0dca",
    "\u0958 \U0001d15e \u0344 \u0f73 \u2126 \u212b \u1e9b\u0323",
    "A\u030a\u0301 \u00c5\u0301",
    "\xc3 \xe0\x80 \xff\x80\x80 \xf0\x9f",
    "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a3 \u03a3",
    "\u0391\u03a3\u0301 \u0391\u03a3'\u0391 \u0391\u03a3\u00ad\u0392 \u0391\u03a3\u0345",
    "\u0391\u0345\u03a3 \u0391\u03a3. \u0391\u03a31 \u0130I \u0391\u03a3\u03a3\u03a3",
    "\u0391\u03a3\u00a0\u0391\u03a3\u3000\u03a3\u0391\u2029\u03a3",
};

TEST(Unicode, PiecesGiveTheResultOfTheWholeText) {
  for (const std::string& text : kTexts) {
    const std::string nfc = unicode::to_nfc(text);
    const std::string lower = unicode::to_lower(text);
    // The second argument is the piece size. Every size from one byte to the whole text must
    // reproduce the one-shot result, including cuts inside a multi-byte sequence.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
      EXPECT_EQ(unicode::to_nfc(text, piece), nfc) << text << " piece " << piece;
      EXPECT_EQ(unicode::to_lower(text, piece), lower) << text << " piece " << piece;
      // NFC followed by lowercase must equal lowercasing the whole-text NFC.
      EXPECT_EQ(unicode::to_nfc_lower(text, piece), unicode::to_lower(nfc)) << text;
    }
  }
}

TEST(Unicode, RandomTextsInPieces) {
  const std::vector<std::string> alphabet = {
      "a", "E", " ", "\u00a0", "'", ".", "\u0301", "\u0323", "\u0308", "\u0345", "\u00ad",
      "\u03a3", "\u0391", "\u1100", "\u1161", "\u11a8", "\uac00", "\u0b47", "\u0b3e", "\u0130",
      "\u212b", "\u0344", "\xc3", "1", "\u02b0"};
  // The fixed seed makes the 300 texts the same on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Each text is 24 symbols drawn from the alphabet, which includes a lone lead byte, so some
    // texts are ill-formed.
    for (int i = 0; i < 24; ++i) text += alphabet[letter(random)];
    const std::string nfc = unicode::to_nfc(text);
    const std::string lower = unicode::to_lower(text);
    for (std::size_t piece : {1, 2, 3, 5, 8, 13}) {
      // ASSERT stops at the first mismatch, which keeps a failing random round from flooding the
      // output.
      ASSERT_EQ(unicode::to_nfc(text, piece), nfc) << text << " piece " << piece;
      ASSERT_EQ(unicode::to_lower(text, piece), lower) << text << " piece " << piece;
    }
  }
}

TEST(Unicode, KnownForms) {
  // Canonical ordering moves the dot-below mark ahead of the acute, and only the mark now next to
  // the base composes with it.
  EXPECT_EQ(unicode::to_nfc("e\u0301\u0323", 1), "\u1eb9\u0301");
  EXPECT_EQ(unicode::to_nfc("\u1100\u1161\u11a8", 1), "\uac01");
  // An exclusion decomposes and never recomposes.
  EXPECT_EQ(unicode::to_nfc("\u0958", 1), "\u0915\u093c");
  // A truncated lead byte becomes one replacement character, and the ASCII byte after it is kept.
  EXPECT_EQ(unicode::to_nfc("\xc3!", 1), "\ufffd!");
  // A capital sigma at the end of a word lowercases to the final form. At the start of a word it
  // becomes the ordinary small sigma.
  EXPECT_EQ(unicode::to_lower("\u039f\u03a3 \u03a3\u039f", 1), "\u03bf\u03c2 \u03c3\u03bf");
  EXPECT_EQ(unicode::to_lower("\u0391\u03a3\u0345", 1), "\u03b1\u03c2\u0345");
  // This capital lowercases to two code points, so the output can be longer than the input.
  EXPECT_EQ(unicode::to_lower("\u0130", 1), "i\u0307");
}

// Reading backwards meets the code points that reading forwards meets, at the
// same places, ill-formed sequences included.
TEST(Unicode, PreviousCodePointMirrorsNextCodePoint) {
  const std::vector<std::string> texts = {
      "a\u00e9\u20ac\U0001f600", "\x80\x80\x80\x80\x80", "\xf0\x9f\x98\x80\x80\x80",
      "\xe2\x82\x82\x82", "\xe2\x41\x80", "\xf0\x9f\x98", "\xc3\xc3\xa9\xff\xed\xa0\x80"};
  for (const std::string& text : texts) {
    std::vector<std::pair<std::size_t, UChar32>> forward;
    // Records each code point with the byte offset where decoding started. next_code_point
    // advances pos past what it consumed.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      forward.emplace_back(start, unicode::next_code_point(text, pos));
    }
    std::vector<std::pair<std::size_t, UChar32>> backward;
    // previous_code_point moves pos back to the start of the code point it returns, so the
    // recorded pos is that start. Reversing the list lines it up with the forward one.
    for (std::size_t pos = text.size(); pos > 0;) {
      const UChar32 c = unicode::previous_code_point(text, pos);
      backward.emplace_back(pos, c);
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward) << text;
  }
}

TEST(Unicode, TrimWhiteSpace) {
  // Tabs, no-break space, ideographic space and paragraph separator all count as white space and
  // are trimmed from both ends. Interior spaces stay.
  EXPECT_EQ(unicode::trim_white_space(" \t\u00a0a b\u3000\u2029"), "a b");
  EXPECT_EQ(unicode::trim_white_space("\u0085\u2028"), "");
  // An ill-formed byte is not white space, so it stays while the space after it is removed.
  EXPECT_EQ(unicode::trim_white_space("\xc3 "), "\xc3");
  EXPECT_EQ(unicode::trim_white_space(""), "");
}

}  // namespace
}  // namespace korvale
