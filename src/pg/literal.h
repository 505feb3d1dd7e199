#pragma once
/// Values written as SQL literals of their own kind, quoted for the connection.

#include <string>

#include "value/value.h"

struct pg_conn;

namespace zor {

/// How text literals are quoted on a connection: by doubling the quotes where strings are standard
/// conforming (backslashes taken literally), else by libpq.
enum class Quoting { DOUBLED_QUOTES, LIBPQ };

/// The quoting that suits the connection.
Quoting text_quoting(pg_conn* conn);

/// Appends `value` to `out` as an SQL literal of its own kind, quoted as `quoting` says.
void append_literal(pg_conn* conn, Quoting quoting, std::string& out, const ValueView& value);

}  // namespace zor
