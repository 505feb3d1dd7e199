// The figures of a host's snapshot: computed from the run's records as the template's aggregates
// over the stored rows would give them, and written as SQL values.
#include "store/host_figures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "value/digits.h"

namespace zor {

namespace {

// A value as its INT or BIGINT column holds it: a real is rounded as the server's assignment does.
std::optional<std::int64_t> as_integer(const ValueView& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) {
        if (std::isfinite(*d)) return static_cast<std::int64_t>(std::nearbyint(*d));
    }
    return std::nullopt;
}

// A value as its DOUBLE PRECISION column holds it.
std::optional<double> as_real(const ValueView& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}

// A text as its column holds it: the literal ends at a zero byte (see pg/literal.cpp).
std::optional<std::string_view> as_text(const ValueView& v) {
    const auto* s = std::get_if<std::string_view>(&v);
    if (s == nullptr) return std::nullopt;
    return s->substr(0, std::min(s->size(), s->find('\0')));
}

// sum(), which starts from the first value and skips NULLs.
void add(std::optional<double>& sum, std::optional<double> v) {
    if (!v) return;
    sum = sum ? *sum + *v : *v;
}

void add(std::optional<std::int64_t>& sum, std::optional<std::int64_t> v) {
    if (!v) return;
    sum = sum ? *sum + *v : *v;
}

void keep_greatest(std::optional<std::int64_t>& greatest, std::optional<std::int64_t> v) {
    if (v && (!greatest || *v > *greatest)) greatest = v;
}

void add_to_place(std::map<std::string, PlaceFigures, std::less<>>& places, std::string_view name,
                  std::optional<double> debt, std::optional<std::int64_t> days) {
    // Found by its view: a name is copied once, for its first client.
    auto found = places.find(name);
    if (found == places.end()) found = places.emplace(std::string(name), PlaceFigures{}).first;
    PlaceFigures& place = found->second;
    ++place.clients;
    add(place.debt, debt);
    keep_greatest(place.days, days);
}

// -1, 0 or 1 as the server orders two reals: NaN after every other value.
int compare_real(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The template's order of the list: days overdue, then debt, both descending with NULLs first (the
// server's default for DESC), then the client id.
bool before(const OverdueClient& a, const OverdueClient& b) {
    if (a.days != b.days) {
        if (!a.days || !b.days) return !a.days;
        return *a.days > *b.days;
    }
    if (a.debt.has_value() != b.debt.has_value()) return !a.debt;
    if (a.debt) {
        const int c = compare_real(*a.debt, *b.debt);
        if (c != 0) return c > 0;
    }
    return a.id < b.id;
}

void append_integer_or_null(std::string& out, std::optional<std::int64_t> v) {
    if (v) {
        append_integer(out, *v);
    } else {
        out += "NULL";
    }
}

void append_value(pg_conn* conn, Quoting quoting, std::string& out, std::optional<double> v) {
    append_literal(conn, quoting, out, v ? ValueView{*v} : ValueView{});
}

// ARRAY[...], one element a call of `element`; the caller casts it (an empty one has no type).
template <typename Range, typename Element>
void append_array(std::string& out, const Range& range, Element element) {
    out += "ARRAY[";
    bool first = true;
    for (const auto& item : range) {
        if (!first) out += ", ";
        first = false;
        element(item);
    }
    out += ']';
}

// The share of a client id; the remainder keeps the sign of the id.
std::size_t share_of(std::int64_t id) {
    return static_cast<std::size_t>(std::abs(id % static_cast<std::int64_t>(SHARES)));
}

}  // namespace

std::optional<std::pair<std::size_t, ShareEntry>> share_entry(const RecordValues& record) {
    const std::optional<std::int64_t> id = as_integer(record[field::CLIENTE_ID]);
    if (!id) return std::nullopt;
    ShareEntry entry;
    entry.id = *id;
    if (const std::optional<double> debt = as_real(record[field::VALOR_DIVIDA])) {
        entry.debt = *debt;
        entry.has_debt = true;
    }
    if (const std::optional<std::int64_t> invoices = as_integer(record[field::TITULOS_EM_ATRASO])) {
        entry.invoices = *invoices;
        entry.has_invoices = true;
    }
    if (const std::optional<std::int64_t> days = as_integer(record[field::DIAS_ATRASO])) {
        entry.days = *days;
        entry.has_days = true;
    }
    return std::pair{share_of(*id), entry};
}

void append_real_text(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    // The shortest digits, with their decimal exponent ("1.5e-05"): the server's own notation
    // outside [1e-4, 1e15), where it writes the same digits positionally.
    const auto scientific = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(scientific.ptr - buf));
    int exponent = 0;
    const std::size_t e = text.find('e');
    const char* from = text.data() + e + 1;
    if (*from == '+') ++from;
    std::from_chars(from, text.data() + text.size(), exponent);
    if (exponent < -4 || exponent >= 15) {
        out += text;
        return;
    }
    const auto positional = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, positional.ptr);
}

void append_share_values(std::string& out, const ShareEntry& entry) {
    const auto integer = [&out](const char* key, bool present, std::int64_t i) {
        out += key;
        if (!present) {
            out += "null";
            return;
        }
        out += '"';
        append_integer(out, i);
        out += '"';
    };
    integer("{\"idcliente\":", true, entry.id);
    out += ",\"valordivida\":";
    if (entry.has_debt) {
        out += '"';
        append_real_text(out, entry.debt);
        out += '"';
    } else {
        out += "null";
    }
    integer(",\"titulosdivida\":", entry.has_invoices, entry.invoices);
    integer(",\"diasatraso\":", entry.has_days, entry.days);
    out += '}';
}

void add_to_figures(HostFigures& figures, const RecordValues& record) {
    ++figures.rows;
    const std::optional<std::int64_t> id = as_integer(record[field::CLIENTE_ID]);
    const std::optional<double> debt = as_real(record[field::VALOR_DIVIDA]);
    const std::optional<std::int64_t> invoices = as_integer(record[field::TITULOS_EM_ATRASO]);
    const std::optional<std::int64_t> days = as_integer(record[field::DIAS_ATRASO]);
    if (!id) {
        add(figures.no_client_debt, debt);
        add(figures.no_client_invoices, invoices);
        keep_greatest(figures.no_client_days, days);
        return;
    }
    ++figures.clients;
    add(figures.debt, debt);
    add(figures.invoices, invoices);
    keep_greatest(figures.days_max, days);
    if (days) {
        figures.days.push_back(*days);
        ++figures.clients_by_days[*days];
    }
    ++figures.clients_by_share[share_of(*id)];

    // The list keeps the first of equal clients, in the order the records come.
    const OverdueClient candidate{days, debt, *id, record[field::RAZAOSOCIAL], record[field::POP]};
    auto& list = figures.most_overdue;
    if (list.size() < MOST_OVERDUE || before(candidate, list.back())) {
        list.insert(std::upper_bound(list.begin(), list.end(), candidate, before), candidate);
        if (list.size() > MOST_OVERDUE) list.pop_back();
    }

    // coalesce(nullif(pop, ''), 'Sem pop'); the cities split on ' | ' of coalesce(cidade, ''), an
    // empty piece 'Sem cidade', and no city at all for an empty or NULL cidade.
    const std::optional<std::string_view> pop = as_text(record[field::POP]);
    add_to_place(figures.pops, pop && !pop->empty() ? *pop : "Sem pop", debt, days);
    const std::string_view cities = as_text(record[field::CIDADE]).value_or("");
    if (cities.empty()) return;
    constexpr std::string_view separator = " | ";
    for (std::size_t from = 0;;) {
        const std::size_t at = cities.find(separator, from);
        const std::string_view piece = cities.substr(from, at == std::string_view::npos ? at : at - from);
        add_to_place(figures.cities, piece.empty() ? "Sem cidade" : piece, debt, days);
        if (at == std::string_view::npos) break;
        from = at + separator.size();
    }
}

std::optional<double> median_days(HostFigures& figures) {
    std::vector<std::int64_t>& days = figures.days;
    if (days.empty()) return std::nullopt;
    // As percentile_cont: the value at 0.5 * (n - 1), between the two around it when that falls
    // halfway, as lo + (hi - lo) * 0.5 in double precision.
    const std::size_t first = (days.size() - 1) / 2;
    std::nth_element(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(first), days.end());
    const auto lo = static_cast<double>(days[first]);
    if (days.size() % 2 == 1) return lo;
    const auto hi =
        static_cast<double>(*std::min_element(days.begin() + static_cast<std::ptrdiff_t>(first) + 1, days.end()));
    return lo + (hi - lo) * 0.5;
}

std::string figures_values(pg_conn* conn, Quoting quoting, HostFigures& figures) {
    std::string out;
    std::size_t column = 0;
    // Each value cast to its column's type: a NULL in a SELECT list would be text.
    auto next = [&] {
        out += "::";
        out += FIGURE_COLUMNS[column++].type;
        out += ", ";
    };
    auto integer = [&](std::optional<std::int64_t> v) {
        append_integer_or_null(out, v);
        next();
    };
    auto real = [&](std::optional<double> v) {
        append_value(conn, quoting, out, v);
        next();
    };
    integer(figures.rows - figures.clients);
    integer(figures.clients);
    real(figures.debt);
    integer(figures.invoices);
    integer(figures.days_max);
    real(median_days(figures));
    append_array(out, figures.clients_by_days, [&](const auto& entry) { append_integer(out, entry.first); });
    next();
    append_array(out, figures.clients_by_days, [&](const auto& entry) { append_integer(out, entry.second); });
    next();
    append_array(out, figures.clients_by_share, [&](std::int64_t n) { append_integer(out, n); });
    next();
    real(figures.no_client_debt);
    integer(figures.no_client_invoices);
    integer(figures.no_client_days);
    const auto& list = figures.most_overdue;
    append_array(out, list, [&](const OverdueClient& c) { append_integer_or_null(out, c.days); });
    next();
    append_array(out, list, [&](const OverdueClient& c) { append_value(conn, quoting, out, c.debt); });
    next();
    append_array(out, list, [&](const OverdueClient& c) { append_integer(out, c.id); });
    next();
    append_array(out, list, [&](const OverdueClient& c) { append_literal(conn, quoting, out, c.name); });
    next();
    append_array(out, list, [&](const OverdueClient& c) { append_literal(conn, quoting, out, c.pop); });
    next();
    return out;
}

std::string place_rows(pg_conn* conn, Quoting quoting, const std::string& identification, const HostFigures& figures) {
    std::string out;
    auto rows = [&](std::string_view kind, const std::map<std::string, PlaceFigures, std::less<>>& places) {
        for (const auto& [name, place] : places) {
            if (!out.empty()) out += ", ";
            out += '(';
            out += identification;
            out += ", '";
            out += kind;
            out += "', ";
            append_literal(conn, quoting, out, ValueView{std::string_view(name)});
            out += ", ";
            append_integer(out, place.clients);
            out += ", ";
            append_value(conn, quoting, out, place.debt);
            out += ", ";
            append_integer_or_null(out, place.days);
            out += ')';
        }
    };
    rows("pop", figures.pops);
    rows("cidade", figures.cities);
    return out;
}

}  // namespace zor
