#pragma once
/// The catalogue look-up of the types that have no fixed OID (an extension's, a domain's).

#include <string>
#include <vector>

#include "pg/binary.h"
#include "value/deadline.h"

struct pg_conn;

namespace zor {

/// A type as the catalogue explains it: how its binary form is read, and its name for messages.
struct ResolvedType {
    unsigned int oid = 0;
    Kind kind = Kind::UNSUPPORTED;
    std::string name;
};

/// Looks up in the catalogue how to read each of `types`: a domain by its base type, any other
/// type as text when its binary form is its text (citext, an enum), else Kind::UNSUPPORTED.
std::vector<ResolvedType> resolve_types(pg_conn* conn, const std::vector<unsigned int>& types,
                                        const Deadline& deadline);

}  // namespace zor
