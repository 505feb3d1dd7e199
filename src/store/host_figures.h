#pragma once
/// The figures of one host's snapshot that the template shows, computed by the run from its records
/// and stored beside the rows, so that the template's reads of a whole host read a few rows instead
/// of all the host's rows.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/literal.h"
#include "value/record_list.h"

namespace zor {

/// The template's fixed shares of a host's clients (`abs(idCliente % 50)`).
inline constexpr std::size_t SHARES = 50;

/// Clients, debt and greatest days overdue of one POP or city, as the template groups them.
struct PlaceFigures {
    std::int64_t clients = 0;
    std::optional<double> debt;  // NULL when no client of the place has a debt, as sum() gives it
    std::optional<std::int64_t> days;
};

/// One of the clients most days overdue, with what the template's list shows of it.
struct OverdueClient {
    std::optional<std::int64_t> days;
    std::optional<double> debt;
    std::int64_t id = 0;
    ValueView name;  // points into the run's records
    ValueView pop;
};

/// Clients in the list of the clients most days overdue.
inline constexpr std::size_t MOST_OVERDUE = 10;

/// The figures of one identification's rows, each as the template's aggregate over the rows would
/// give it: NULL where the aggregate gives NULL (a sum or a greatest value over no value).
struct HostFigures {
    std::int64_t rows = 0;
    std::int64_t clients = 0;  // rows with a client id
    std::optional<double> debt;
    std::optional<std::int64_t> invoices;
    std::optional<std::int64_t> days_max;
    std::vector<std::int64_t> days;  // of the clients, for the median
    std::map<std::int64_t, std::int64_t> clients_by_days;
    std::array<std::int64_t, SHARES> clients_by_share{};
    std::optional<double> no_client_debt;
    std::optional<std::int64_t> no_client_invoices;
    std::optional<std::int64_t> no_client_days;
    std::vector<OverdueClient> most_overdue;  // the first MOST_OVERDUE in the template's order
    std::map<std::string, PlaceFigures, std::less<>> pops;
    std::map<std::string, PlaceFigures, std::less<>> cities;
};

/// The figures by identification, each identification as its SQL literal.
using FiguresByHost = std::map<std::string, HostFigures>;

/// Adds one record to the figures of its identification. The records come in the order the run
/// writes them, which is the order the sums are taken in, as a read of the fresh rows takes them.
void add_to_figures(HostFigures& figures, const RecordValues& record);

/// The median of the clients' days overdue as percentile_cont(0.5) gives it; NULL without one.
std::optional<double> median_days(HostFigures& figures);

/// A column of zor_clientes_hosts that holds one of the figures, with its SQL type.
struct FigureColumn {
    std::string_view name;
    std::string_view type;
};

/// The columns of the figures, in the order of figures_values. Beside them, `resumo` holds the run
/// timestamp that they are of: equal to the entry's `timestamp` when they belong to its snapshot.
inline constexpr std::array<FigureColumn, 17> FIGURE_COLUMNS{{
    {"linhas_sem_cliente", "BIGINT"},
    {"clientes", "BIGINT"},
    {"valordivida", "DOUBLE PRECISION"},
    {"titulosdivida", "BIGINT"},
    {"diasatraso_max", "INT"},
    {"diasatraso_mediana", "DOUBLE PRECISION"},
    {"dias", "INT[]"},              // the clients' days overdue, each once, ascending
    {"dias_clientes", "BIGINT[]"},  // the clients with each of those days
    {"partes", "BIGINT[]"},         // the clients of each share, share 0 first
    {"sem_cliente_valordivida", "DOUBLE PRECISION"},
    {"sem_cliente_titulosdivida", "BIGINT"},
    {"sem_cliente_diasatraso", "INT"},
    {"mais_diasatraso", "INT[]"},  // the clients most days overdue, first to last
    {"mais_valordivida", "DOUBLE PRECISION[]"},
    {"mais_idcliente", "INT[]"},
    {"mais_razaosocial", "TEXT[]"},
    {"mais_pop", "TEXT[]"},
}};

/// The figures as SQL values in the order of FIGURE_COLUMNS, each followed by ", ".
std::string figures_values(pg_conn* conn, Quoting quoting, HostFigures& figures);

/// One client's values in its share's read, as their columns hold them.
struct ShareEntry {
    std::int64_t id = 0;
    double debt = 0;
    std::int64_t invoices = 0;
    std::int64_t days = 0;
    bool has_debt = false;
    bool has_invoices = false;
    bool has_days = false;
};

/// The record's values in its share's read, with the share of its client as the template's reads
/// take it (`abs(idcliente % 50)`); none for a record without a client id, which no share holds.
std::optional<std::pair<std::size_t, ShareEntry>> share_entry(const RecordValues& record);

/// Appends a real as the server writes a DOUBLE PRECISION value as text (from PostgreSQL 12 on,
/// with extra_float_digits above 0, its default): the shortest digits that read back as the same
/// value, in positional notation from 1e-4 up to below 1e15 and as "1.5e-05", "1e+15" beyond.
void append_real_text(std::string& out, double v);

/// Appends one client to a share's values as the template's per-client items read them: the JSON
/// object that an ODBC read of its row gives, every value a string as the server writes it in its
/// column, NULL as null ("{"idcliente":"7","valordivida":"1.5","titulosdivida":"1",
/// "diasatraso":"31"}"). The text holds no quote and no backslash.
void append_share_values(std::string& out, const ShareEntry& entry);

/// The rows of zor_clientes_locais for the figures, "(identification, tipo, nome, clientes,
/// valordivida, diasatraso)" joined by ", "; empty when the host has no client.
std::string place_rows(pg_conn* conn, Quoting quoting, const std::string& identification, const HostFigures& figures);

}  // namespace zor
