// Texts of SQL_ASCII databases: which byte sequences pass as UTF-8, and Windows-1252 decoding.

#include <gtest/gtest.h>

#include <string>

#include "pg/text_encoding.h"

namespace {

// Each case pairs bytes with whether is_utf8 should accept them; the rejects cover stray Latin-1
// or Windows-1252 bytes, cut-off sequences, overlong forms, surrogates and code points past
// U+10FFFF.
TEST(TextEncoding, TellsWellFormedUtf8FromEverythingElse) {
    struct Case {
        const char* what;
        std::string bytes;
        bool utf8;
    };
    // Literals are split after hex escapes because an escape such as \x93C would swallow the hex
    // digit C; the zero-byte string is built with an explicit length to keep its embedded NUL,
    // which must count as valid.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "Jose da Silva, 123", true},
        {"two-byte characters", "José Conceição", true},
        {"three-byte characters", "POP “Centro” – €", true},
        {"four-byte character", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"Latin-1 byte", "Jos\xE9", false},
        {"Latin-1 byte before ASCII", "Jos\xE9 da Silva", false},
        {"Windows-1252 quotes",
         "\x93"
         "Centro"
         "\x94",
         false},
        {"lone continuation byte", "a\x80z", false},
        {"truncated two-byte character", "Jos\xC3", false},
        {"truncated three-byte character", "\xE2\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"byte that never starts a character", "\xFF", false},
        {"zero byte", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since the loop otherwise hides which row failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zor::is_utf8(c.bytes), c.utf8);
    }
}

TEST(TextEncoding, DecodesEveryWindows1252ByteToUtf8) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string utf8;
    };
    // The five undefined bytes are expected to come out as the C1 control of the same value,
    // encoded as C2 followed by that byte.
    const Case cases[] = {
        {"ASCII unchanged", "Rua 7, n. 10", "Rua 7, n. 10"},
        {"Latin-1 letters", "Jos\xE9 Concei\xE7\xE3o \xC1gua", "José Conceição Água"},
        {"Windows-1252 punctuation",
         "\x93"
         "Centro"
         "\x94 \x96 \x80"
         "5 \x85",
         "“Centro” – €5 …"},
        {"letters only Windows-1252 has", "\x8A\x9A\x8E\x9E\x9F\x8C\x9C", "ŠšŽžŸŒœ"},
        {"bytes Windows-1252 leaves undefined", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"last byte", "\xFF", "ÿ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Prefilled so the test checks that the call replaces the output instead of appending to
        // it.
        std::string out = "left over";
        zor::windows1252_to_utf8(c.bytes, out);
        EXPECT_EQ(out, c.utf8);
        EXPECT_TRUE(zor::is_utf8(out));
    }
    // Every byte decodes to well-formed UTF-8.
    std::string all;
    // Covers all 256 byte values, so no byte may yield malformed UTF-8.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string out;
    zor::windows1252_to_utf8(all, out);
    EXPECT_TRUE(zor::is_utf8(out));
}

}  // namespace
