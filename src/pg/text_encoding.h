#pragma once
/// The text encoding of the connections. Every text reaches the program as UTF-8: servers convert
/// their texts to the client encoding UTF8, except servers whose encoding is SQL_ASCII. Those keep
/// whatever bytes their clients wrote, and with client encoding UTF8 they refuse a whole result at
/// the first text that is not UTF-8, so one legacy Latin-1 name would stop every read. Such a
/// server is asked for its texts as stored (client encoding SQL_ASCII) instead, and each text is
/// then kept when it is UTF-8, else read as Windows-1252, the Latin-1 superset that older
/// Brazilian applications wrote.

#include <string>
#include <string_view>

struct pg_conn;

namespace zor {

/// The client encoding to ask a server of encoding `server_encoding` (as the server reports it,
/// or null) for: "SQL_ASCII" for a SQL_ASCII server, whose texts then come as stored, else "UTF8".
const char* client_encoding_for(const char* server_encoding);

/// Whether the connection receives texts as the server stored them (a SQL_ASCII server asked for
/// SQL_ASCII), so that each one must go through `is_utf8` and `windows1252_to_utf8`.
bool texts_as_stored(pg_conn* conn);

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);

/// Replaces `out` with `text` decoded as Windows-1252 and written as UTF-8. Every byte has a
/// character: the five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D)
/// become the control characters of the same number, as in Latin-1, so the decoding never fails.
void windows1252_to_utf8(std::string_view text, std::string& out);

}  // namespace zor
