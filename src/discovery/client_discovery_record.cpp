// Builds the discovery record of one overdue-client row: placeholders, clean-up, normalised dates.
#include "discovery/client_discovery_record.h"

#include <array>
#include <stdexcept>

namespace zor {

namespace {

// Overdue-client row positions.
enum : std::size_t {
    ID_CLIENTE = 0,
    RAZAO_SOCIAL,
    CPF_CNPJ,
    TITULOS_ATRASO,
    VALOR_ATRASO,
    CONTATO_CLIENTE,
    PRIMEIRO_VENCIMENTO,
    DIAS_EM_ATRASO,
    CIDADE_CONTRATO,
    POP,
    BAIRRO,
    DATA_CADASTRO,
    DATA_CRIACAO_TITULO,
    ROW_COLUMNS
};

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
    if (row.size() < ROW_COLUMNS) {
        throw std::runtime_error("linha de clientes em atraso com " + std::to_string(row.size()) +
                                 " colunas; esperadas " + std::to_string(ROW_COLUMNS));
    }
    std::string& texts = builder.texts;
    texts.clear();
    const std::size_t city = place_text(row[CIDADE_CONTRATO], "Sem cidade", texts);
    const std::size_t pop = place_text(row[POP], "Sem pop", texts);
    const std::size_t neighbourhood = place_text(row[BAIRRO], "Sem bairro", texts);
    const std::string_view all(texts);
    const std::array<ValueView, RECORD_FIELDS> record = {
        row[ID_CLIENTE],
        row[RAZAO_SOCIAL],
        row[CPF_CNPJ],
        is_null(row[VALOR_ATRASO]) ? ValueView{std::int64_t{0}} : row[VALOR_ATRASO],
        row[TITULOS_ATRASO],
        row[CONTATO_CLIENTE],
        normalised(row[PRIMEIRO_VENCIMENTO], builder.days),
        row[DIAS_EM_ATRASO],
        all.substr(city, pop - city),
        all.substr(pop, neighbourhood - pop),
        all.substr(neighbourhood),
        normalised(row[DATA_CADASTRO], builder.days),
        normalised(row[DATA_CRIACAO_TITULO], builder.days),
        identification,
    };
    append_record(list, record);
}

}  // namespace zor
