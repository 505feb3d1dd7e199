// The client encoding of a connection, and the UTF-8 check and Windows-1252 decoding of texts
// read from SQL_ASCII databases.
#include "pg/text_encoding.h"

#include <libpq-fe.h>

#include <cstring>

#include <array>
#include <cstdint>

namespace zor {

namespace {

// Code points of the bytes 0x80 to 0x9F in Windows-1252; the undefined ones keep their own number.
constexpr std::array<std::uint16_t, 32> HIGH_CONTROLS = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p != end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The ranges of the second byte follow RFC 3629: they exclude overlong forms, the
        // surrogates and code points past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

void windows1252_to_utf8(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 && c <= 0x9F) {
            append_utf8(out, HIGH_CONTROLS[c - 0x80]);
        } else {
            append_utf8(out, c);
        }
    }
}

const char* client_encoding_for(const char* server_encoding) {
    return server_encoding != nullptr && std::strcmp(server_encoding, "SQL_ASCII") == 0 ? "SQL_ASCII" : "UTF8";
}

bool texts_as_stored(PGconn* conn) { return PQclientEncoding(conn) == pg_char_to_encoding("SQL_ASCII"); }

}  // namespace zor
