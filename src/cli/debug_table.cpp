// The debug output's key/value table: widths in code points, values in their text form.
#include "cli/debug_table.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <stdexcept>

namespace zor {

namespace {

void pad_to(std::string& line, std::size_t used, std::size_t width) {
    // A text already as wide as the column, or wider, gets no padding.
    if (used < width) line.append(width - used, ' ');
}

}  // namespace

void print_record(std::span<const EntryView> record, TableBuffers& b, std::ostream& out) {
    if (record.empty()) throw std::invalid_argument("registro sem entradas: largura indefinida");
    // Clearing the buffers keeps their capacity, so records after the first usually need no new
    // allocation.
    b.texts.clear();
    b.ends.clear();
    b.printable.clear();
    std::size_t key_width = 0;
    std::size_t value_width = 0;
    for (const EntryView& e : record) {
        key_width = std::max(key_width, code_points(e.key));
        const std::size_t from = b.texts.size();
        bool printable = !is_null(e.value);
        if (printable) {
            try {
                append_text_form(b.texts, e.value);
            } catch (const std::exception&) {
                // A value that cannot be composed is shown like one without printable form.
                b.texts.resize(from);
                printable = false;
            }
        }
        b.ends.push_back(b.texts.size());
        b.printable.push_back(printable);
        // A null value adds 4 code points to the value width even though its own line shows no
        // value. Other records' columns widen to match it.
        value_width = std::max(value_width, is_null(e.value) ? 4 : code_points(std::string_view(b.texts).substr(from)));
    }
    b.lines.clear();
    std::size_t from = 0;
    // Second pass: `from` steps along `ends`, so entry i's text is texts[ends[i-1], ends[i]).
    for (std::size_t i = 0; i < record.size(); ++i) {
        const EntryView& e = record[i];
        const std::string_view text = std::string_view(b.texts).substr(from, b.ends[i] - from);
        from = b.ends[i];
        b.lines += e.key;
        pad_to(b.lines, code_points(e.key), key_width);
        // A null or failed value gives a line of only the padded key, with no space after it.
        if (b.printable[i]) {
            b.lines += ' ';
            b.lines += text;
            pad_to(b.lines, code_points(text), value_width);
        }
        b.lines += '\n';
    }
    // The empty line ends the record, and the whole record goes out in one insertion.
    b.lines += '\n';
    out << b.lines;
}

void print_dict_list(const RecordList& dict_list, std::ostream& out) {
    TableBuffers buffers;
    // Every record fills the same array, pairing RECORD_KEYS with that record's values in field
    // order.
    std::array<EntryView, RECORD_FIELDS> entries;
    for (const RecordValues& values : dict_list) {
        for (std::size_t i = 0; i < RECORD_FIELDS; ++i) entries[i] = {RECORD_KEYS[i], values[i]};
        print_record(entries, buffers, out);
    }
    // Flushes once, after all records.
    out.flush();
}

}  // namespace zor
