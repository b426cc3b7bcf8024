// UTF-8 as the core reads it: one decoder behind the checks, the repair,
// the character classes of the metadata and the cuts of long texts.
#include "utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorvel::utf8 {
namespace {

using namespace std::string_literals;

// Each case is decoded once; the check, the repair and the code point count
// must agree with what the decoder saw.
TEST(Utf8, ChecksAndRepairsAgreeOnEverySequence) {
    // A case is either valid, with problem nullopt and repaired equal to text, or names the first
    // fault the check reports and the full repair output.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> problem;
        std::string repaired;
    };
    // The replacement character in UTF-8. The cases show repair writing one per bad sequence: the
    // overlong pair gives two and the four-byte value above U+10FFFF gives four, but a truncated
    // sequence gives one for all its bytes.
    const std::string ff = "\xEF\xBF\xBD";  // U+FFFD
    const Case cases[] = {
        {"ASCII", "M31 core", std::nullopt, "M31 core"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xAD", std::nullopt,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xAD"},
        {"stray continuation byte", "ab\x80"s + "c", "Bad sequence of 1 byte at byte 2", "ab" + ff + "c"},
        {"overlong encoding", "\xC0\xAF", "Bad sequence of 1 byte at byte 0", ff + ff},
        {"surrogate", "x\xED\xA0\x80", "Bad sequence of 1 byte at byte 1", "x" + ff + ff + ff},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "Bad sequence of 1 byte at byte 0", ff + ff + ff + ff},
        {"broken in the middle", "\xE2\x82"s + "A", "Bad sequence of 2 bytes at byte 0", ff + "A"},
        {"cut off at the end", "ok\xF0\x9F\x94", "The text ends inside a character at byte 2", "ok" + ff},
        {"bad lead byte at the end", "ok\xFF", "Bad sequence of 1 byte at byte 2", "ok" + ff},
        {"NUL is a character", "a\0b"s, std::nullopt, "a\0b"s},
    };
    // The third check needs the repair to yield text the check accepts, so a repaired text never
    // needs a second pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // problem names only the first fault; "\xC0\xAF" is reported as one bad byte at 0 though
        // repair replaces two.
        EXPECT_EQ(problem(c.text), c.problem);
        EXPECT_EQ(replace_invalid(c.text), c.repaired);
        EXPECT_EQ(problem(replace_invalid(c.text)), std::nullopt);
    }
}

// Each code point is encoded with append and decoded back at offset 0; the cases cover one, two,
// three and four byte forms, up to U+10FFFF.
TEST(Utf8, DecodesCodePointsAndEncodesThemBack) {
    for (char32_t c : {U'A', U'\u00E9', U'\u03B1', U'\u20AC', U'\U0001F52D', U'\U0010FFFF'}) {
        std::string text;
        append(text, c);
        const Decoded d = decode(text, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.code, c);
        EXPECT_EQ(d.length, text.size());
    }
    // A three-byte lead with only one continuation is invalid, yields kReplacement and consumes
    // both bytes, which is why the "broken in the middle" repair has a single replacement before
    // A.
    const Decoded bad = decode("\xE2\x82", 0);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.code, kReplacement);
    EXPECT_EQ(bad.length, 2u);
}

TEST(Utf8, CutsOnlyAtCharacterBoundaries) {
    // Byte layout: a at 0, b at 1, the euro sign at 2 to 4, c at 5, d at 6; seven bytes in all.
    const std::string text = "ab\xE2\x82\xAC"s + "cd";  // a, b, euro sign, c, d
    struct Case {
        std::size_t max_bytes;
        std::string prefix;
        std::string shortened;
    };
    // Limits 3 and 4 fall inside the euro sign, so the prefix stops at 2. shorten appends the
    // ellipsis U+2026 beyond the limit whenever it cuts, so at 2 it gives five bytes, and nothing
    // is appended from 7 on.
    const Case cases[] = {
        {0, "", "\xE2\x80\xA6"},
        {2, "ab", "ab\xE2\x80\xA6"},
        {3, "ab", "ab\xE2\x80\xA6"},  // not inside the euro sign
        {4, "ab", "ab\xE2\x80\xA6"},
        {5, "ab\xE2\x82\xAC", "ab\xE2\x82\xAC\xE2\x80\xA6"},
        {7, text, text},
        {100, text, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_bytes);
        EXPECT_EQ(whole_prefix(text, c.max_bytes), c.prefix);
        EXPECT_EQ(shorten(text, c.max_bytes), c.shortened);
    }
    // offset_of maps a code point index to its byte offset: index 3 is c, after the three-byte
    // euro sign, at 5; an index past the end gives the text size.
    EXPECT_EQ(offset_of(text, 2), 2u);
    EXPECT_EQ(offset_of(text, 3), 5u);
    EXPECT_EQ(offset_of(text, 99), text.size());
}

TEST(Utf8, LettersDigitsAndSpacesBeyondAscii) {
    struct Case {
        char32_t c;
        bool alnum, space;
    };
    // Underscore and hyphen are not alnum, superscript two and a CJK ideograph are; no-break and
    // ideographic spaces count as space while zero-width space U+200B is neither.
    const Case cases[] = {
        {U'a', true, false},      {U'Z', true, false},       {U'7', true, false},
        {U'_', false, false},     {U'-', false, false},      {U' ', false, true},
        {U'\t', false, true},     {U'\u00A0', false, true},  {U'\u3000', false, true},
        {U'\u03B1', true, false}, {U'\u00E9', true, false},  {U'\u0663', true, false},  // Arabic-Indic three
        {U'\u00B2', true, false}, {U'\u2026', false, false}, {U'\U0001F52D', false, false},
        {U'\u4E2D', true, false}, {U'\u200B', false, false},
    };
    for (const auto& c : cases) {
        // The code point is traced as a number so a failure prints readably.
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(is_alnum(c.c), c.alnum);
        EXPECT_EQ(is_space(c.c), c.space);
    }
}

}  // namespace
}  // namespace sorvel::utf8
