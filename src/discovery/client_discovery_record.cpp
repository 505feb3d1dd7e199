// Builds the discovery record of one overdue-client row: placeholders, clean-up, normalised dates.
#include "discovery/client_discovery_record.h"

#include <array>
#include <stdexcept>

namespace zor {

namespace {

ValueView normalised(const ValueView& v, DayCache& days) {
    if (const auto* dt = std::get_if<DateTime>(&v)) return normalise_datetime(*dt, days);
    return v;
}

// Absent or empty becomes the placeholder; anything else is cleaned. The placeholder test comes
// first and is not repeated after the clean-up. The text goes into `texts`; returns where it starts.
std::size_t place_text(const ValueView& v, std::string_view placeholder, std::string& texts) {
    const std::size_t start = texts.size();
    if (const auto* s = std::get_if<std::string_view>(&v)) {
        if (s->empty()) {
            texts += placeholder;
        } else {
            append_clean_text(texts, *s);
        }
        return start;
    }
    if (is_null(v)) {
        texts += placeholder;
        return start;
    }
    std::string text;
    append_text_form(text, v);
    append_clean_text(texts, text);
    return start;
}

}  // namespace

void append_clean_text(std::string& out, std::string_view text) {
    const char* chunk = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = chunk; p != end; ++p) {
        switch (*p) {
            case '(':
            case ')':
            case '[':
            case ']':
            case '\'':
            case '-':
            case '.':
                out.append(chunk, p);
                chunk = p + 1;
                break;
            default: break;
        }
    }
    out.append(chunk, end);
}

void append_client_record(RecordList& list, std::span<const ValueView> row, std::string_view identification,
                          RecordBuilder& builder) {
    if (row.size() < ERP_ROW_COLUMNS) {
        throw std::runtime_error("linha de clientes em atraso com " + std::to_string(row.size()) +
                                 " colunas; esperadas " + std::to_string(ERP_ROW_COLUMNS));
    }
    // Every field from its column of the row; the date-times of the store's TIMESTAMP columns
    // normalised through the local clock.
    std::array<ValueView, RECORD_FIELDS> record;
    for (std::size_t i = 0; i < RECORD_FIELDS; ++i) {
        const RecordField& field = RECORD_FIELD_TABLE[i];
        if (field.erp_position == NOT_FROM_ERP) continue;
        const ValueView& value = row[field.erp_position];
        record[i] = field.type == "TIMESTAMP" ? normalised(value, builder.days) : value;
    }
    if (is_null(record[field::VALOR_DIVIDA])) record[field::VALOR_DIVIDA] = std::int64_t{0};
    std::string& texts = builder.texts;
    texts.clear();
    const std::size_t city = place_text(record[field::CIDADE], "Sem cidade", texts);
    const std::size_t pop = place_text(record[field::POP], "Sem pop", texts);
    const std::size_t neighbourhood = place_text(record[field::BAIRRO], "Sem bairro", texts);
    const std::string_view all(texts);
    record[field::CIDADE] = all.substr(city, pop - city);
    record[field::POP] = all.substr(pop, neighbourhood - pop);
    record[field::BAIRRO] = all.substr(neighbourhood);
    record[field::ZOR_IDENTIFICATION] = identification;
    append_record(list, record);
}

}  // namespace zor
