// Writes values as SQL literals: NULL, integers, reals, quoted texts and timestamps.
#include "pg/literal.h"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "pg/error.h"
#include "value/digits.h"

namespace zor {

namespace {

// Appends the text between quotes, each quote doubled. The connection's encoding is UTF-8, where
// no byte of a multibyte character is a quote, and backslashes are literal: doubling each quote
// is the whole quoting. The text ends at a zero byte, as libpq's quoting ends it.
void append_doubled_quotes(std::string& out, std::string_view s) {
    const char* chunk = s.data();
    const char* const end = s.data() + s.size();
    for (const char* p = chunk; p != end; ++p) {
        if (*p == '\'') {
            out.append(chunk, p + 1);  // the quote once here, once more with the next chunk
            chunk = p;
        } else if (*p == '\0') {
            out.append(chunk, p);
            chunk = end;
            break;
        }
    }
    out.append(chunk, end);
}

void append_libpq_quoted(PGconn* conn, std::string& out, std::string_view s) {
    const std::size_t start = out.size();
    out.resize(start + 2 * s.size() + 1);  // room for the zero byte libpq ends with
    int error = 0;
    const std::size_t n = PQescapeStringConn(conn, out.data() + start, s.data(), s.size(), &error);
    if (error != 0) throw_connection_error(conn);
    out.resize(start + n);
}

}  // namespace

Quoting text_quoting(PGconn* conn) {
    const char* standard = PQparameterStatus(conn, "standard_conforming_strings");
    return standard != nullptr && std::strcmp(standard, "on") == 0 ? Quoting::DOUBLED_QUOTES : Quoting::LIBPQ;
}

void append_literal(PGconn* conn, Quoting quoting, std::string& out, const ValueView& value) {
    struct Visitor {
        PGconn* conn;
        Quoting quoting;
        std::string& out;
        void operator()(std::monostate) const { out += "NULL"; }
        void operator()(std::int64_t i) const { append_integer(out, i); }
        void operator()(double d) const {
            out += '\'';
            if (std::isnan(d)) {
                out += "NaN";
            } else if (std::isinf(d)) {
                out += d < 0 ? "-Infinity" : "Infinity";
            } else {
                char buf[32];
                auto res = std::to_chars(buf, buf + sizeof buf, d);
                out.append(buf, res.ptr);
            }
            out += "'::float8";
        }
        void operator()(std::string_view s) const {
            out += '\'';
            if (quoting == Quoting::DOUBLED_QUOTES) {
                append_doubled_quotes(out, s);
            } else {
                append_libpq_quoted(conn, out, s);
            }
            out += '\'';
        }
        void operator()(const DateTime& dt) const {
            out += '\'';
            append_datetime_text(out, dt);
            out += "'::timestamp";
        }
    };
    std::visit(Visitor{conn, quoting, out}, value);
}

}  // namespace zor
