/*
 * Tests byte-level text helpers: UTF-8 checking and lossy repair, ASCII-only lowercasing and
 * comparison, and quoting that escapes quotes, backslashes and control bytes so that the result
 * stays on one line.
 */
#include "tevo/common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tevo {
namespace {

// Gives the string's bytes as unsigned, to suit the pointer-and-length form of utf8::lossy.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Validity and repair walk the same sequences: a byte string is valid exactly
// when repairing it changes nothing.
TEST(Utf8, ValidityAndRepairAgree) {
    const struct {
        const char* name;
        std::string in;
        bool valid;
        std::string repaired;
    } cases[] = {
        {"ascii", "lasf_projection", true, "lasf_projection"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"overlong slash", "a\xC0\xAFz", false, "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut at the end", "ok\xE2\x82", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"empty", "", true, ""},
    };
    // In these cases repair puts one copy of the same three-byte sequence for each rejected byte:
    // two for the overlong pair, three for the surrogate and four for the sequence above the top
    // code point.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.name;
        EXPECT_EQ(utf8::lossy(bytes_of(c.in), c.in.size()), c.repaired) << c.name;
    }
    // A fixed field ends at its first zero byte, so c and d are dropped, while the invalid byte
    // before that zero is repaired.
    const uint8_t field[6] = {'a', 0xFF, 'b', 0, 'c', 'd'};
    EXPECT_EQ(utf8::fixed_field_lossy(field, sizeof(field)),
              "a\xEF\xBF\xBD"
              "b");
    // A length of 1 limits the read to the first byte.
    EXPECT_EQ(utf8::fixed_field_lossy(field, 1), "a");
}

TEST(Text, AsciiCaseOnlyFoldsAsciiLetters) {
    EXPECT_EQ(text::ascii_lower("LASzip Encoded.LAZ"), "laszip encoded.laz");
    // Multi-byte characters pass through unchanged; only the ASCII T is lowered.
    EXPECT_EQ(text::ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    const struct {
        std::string s;
        bool equal;
    } cases[] = {
        {"LASzip encoded", true},
        {"laszip encoded", true},
        {"laszip encoded ", false},
        {"laszip encode", false},
        // The Kelvin sign lower-cases to 'k' in Unicode; a byte compare never
        // takes it for a letter of the name.
        {"\xE2\x84\xAA", false},
        {"LASZIP\x00ENCODED", false},
    };
    // Equality is byte for byte after ASCII lowering, so a trailing space, a missing letter or an
    // embedded zero byte each make the texts unequal.
    for (const auto& c : cases) EXPECT_EQ(text::equals_ascii_lower(c.s, "laszip encoded"), c.equal) << c.s;
    EXPECT_FALSE(text::equals_ascii_lower("\xE2\x84\xAA", "k"));
}

TEST(Text, QuotedTextsStayOnOneLine) {
    EXPECT_EQ(text::quoted("plain"), "\"plain\"");
    EXPECT_EQ(text::quoted("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
    EXPECT_EQ(text::quoted("1\n2\r3\t4\x01\x7f"), "\"1\\n2\\r3\\t4\\u{1}\\u{7f}\"");
    // The view's length is used, so an embedded zero is escaped as \0 and does not end the text.
    EXPECT_EQ(text::quoted(std::string_view("a\0b", 3)), "\"a\\0b\"");
    // Non-ASCII bytes are copied as they are.
    EXPECT_EQ(text::quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace tevo
