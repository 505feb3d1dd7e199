// Asks the catalogue how to read the columns whose types are not built in.
#include "pg/types.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

#include "pg/statement.h"

namespace zor {

namespace {

// Send functions whose binary form is the value's text in the client encoding (the types of
// extensions and domains are only known by these).
bool sends_text(std::string_view send_function) {
    const auto dot = send_function.rfind('.');
    if (dot != std::string_view::npos) send_function.remove_prefix(dot + 1);
    constexpr std::string_view text_sends[] = {"textsend",    "varcharsend", "bpcharsend", "namesend", "charsend",
                                               "unknownsend", "citextsend",  "enum_send",  "json_send"};
    return std::ranges::find(text_sends, send_function) != std::end(text_sends);
}

}  // namespace

std::vector<ResolvedType> resolve_types(pg_conn* conn, const std::vector<unsigned int>& types,
                                        const Deadline& deadline) {
    std::string list;
    for (unsigned int t : types) {
        if (!list.empty()) list += ',';
        list += std::to_string(t);
    }
    // Follows a domain down to its base type (should one ever be described as itself); every
    // column of this statement has a built-in type, so reading it needs no look-up of its own.
    const std::string sql =
        "WITH RECURSIVE chain(start, oid, depth) AS ("
        " SELECT t.oid, t.oid, 0 FROM pg_catalog.pg_type t WHERE t.oid = ANY ('{" +
        list +
        "}'::pg_catalog.oid[])"
        " UNION ALL"
        " SELECT c.start, t.typbasetype, c.depth + 1 FROM chain c JOIN pg_catalog.pg_type t ON t.oid = c.oid"
        " WHERE t.typbasetype <> 0 AND c.depth < 32)"
        " SELECT DISTINCT ON (c.start) c.start::pg_catalog.int8, c.oid::pg_catalog.int8, t.typsend::pg_catalog.text,"
        " pg_catalog.format_type(c.start, NULL)"
        " FROM chain c JOIN pg_catalog.pg_type t ON t.oid = c.oid ORDER BY c.start, c.depth DESC";
    std::vector<ResolvedType> resolved;
    for_each_row(
        conn, sql,
        [&](std::span<const ValueView> r) {
            if (r.size() < 4) return;
            const auto* start = std::get_if<std::int64_t>(&r[0]);
            const auto* base = std::get_if<std::int64_t>(&r[1]);
            const auto* send = std::get_if<std::string_view>(&r[2]);
            const auto* name = std::get_if<std::string_view>(&r[3]);
            if (start == nullptr || base == nullptr) return;
            Kind kind = kind_of(static_cast<unsigned int>(*base));
            if (kind == Kind::UNRESOLVED) kind = send != nullptr && sends_text(*send) ? Kind::TEXT : Kind::UNSUPPORTED;
            resolved.push_back({static_cast<unsigned int>(*start), kind,
                                name != nullptr ? std::string(*name) : std::to_string(*start)});
        },
        deadline);
    return resolved;
}

}  // namespace zor
