#pragma once
/// The binary forms of result columns, read into values: which types are read, and how.

#include <cstddef>
#include <string>

#include "value/value.h"

namespace zor {

/// How the binary form of one column is read.
enum class Kind {
    UNRESOLVED,   // a type of no fixed OID: to be looked up in the catalogue
    UNSUPPORTED,  // looked up, and not readable
    INT2,
    INT4,
    INT8,
    OID,
    FLOAT4,
    FLOAT8,
    NUMERIC,
    DATE,
    TIMESTAMP,
    TIMESTAMPTZ,
    TIME,
    BOOLEAN,
    TEXT,
    JSONB,
    BYTEA,
    UUID
};

/// How a built-in type is read; Kind::UNRESOLVED for any type of no fixed OID.
Kind kind_of(unsigned int type_oid);

/// The value of the binary field of `n` bytes at `p`. Texts are read in place, numbers and
/// date-times as they are; a value composed as text (bytea, uuid, a BC date and the like) is
/// written into `owned`, which the view then points into. With `as_stored` (a SQL_ASCII
/// server's texts, as stored), a text that is not UTF-8 is decoded as Windows-1252 into `owned`.
/// Raises DatabaseError for a malformed field.
ValueView binary_view(Kind kind, const char* p, std::size_t n, std::string& owned, bool as_stored);

}  // namespace zor
