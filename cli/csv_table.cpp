// Reads a CSV file with libcsv in strict mode, one physical line at a time so that each
// record can be reported with its line number. Blank lines are skipped; spaces around
// unquoted fields are dropped; a UTF-8 byte-order mark before the header is ignored.
#include "csv_table.h"

#include <csv.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// Lines go from read_csv through libcsv to two callbacks, which share a Collector: on_field
// gathers the fields of the current record, and on_record moves them into the table, the first
// record as the header. Once the input ends, the parser is finished and freed, and only then are
// read errors, a missing header and row widths checked.
struct Collector {
    CsvTable *table;
    std::vector<std::string> record;
    long line = 0;  // physical line being fed to the parser
    bool header_done = false;
};

void on_field(void *text, size_t length, void *data)
{
    auto *collector = static_cast<Collector *>(data);
    // Copied by length, since libcsv adds no terminator unless asked and reuses its buffer.
    collector->record.emplace_back(text ? static_cast<const char *>(text) : "", text ? length : 0);
}

void on_record(int, void *data)
{
    auto *collector = static_cast<Collector *>(data);
    CsvTable &table = *collector->table;
    if (!collector->header_done) {
        table.header = std::move(collector->record);
        collector->header_done = true;
    } else {
        table.rows.push_back(std::move(collector->record));
        table.lines.push_back(collector->line);
    }
    // A moved-from vector has unspecified contents, so it is emptied before the next record.
    collector->record.clear();
}

} // namespace

bool read_csv(const std::string &path, CsvTable &table, std::string &error)
{
    table = CsvTable();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        error = path + ": out of memory";
        return false;
    }
    Collector collector{&table, {}, 0, false};
    std::string text;
    bool ok = true;
    while (ok && std::getline(in, text)) {
        collector.line++;
        if (collector.line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            text.erase(0, 3);
        // getline strips the newline, which libcsv needs to end a record or to keep a line break
        // inside quotes.
        text += '\n';
        // A count short of the size given means that parsing stopped at an error.
        if (csv_parse(&parser, text.data(), text.size(), on_field, on_record, &collector) !=
            text.size()) {
            error = path + ":" + std::to_string(collector.line) + ": " +
                    csv_strerror(csv_error(&parser));
            ok = false;
        }
    }
    if (ok && csv_fini(&parser, on_field, on_record, &collector) != 0) {
        error = path + ":" + std::to_string(collector.line) + ": unterminated quoted field";
        ok = false;
    }
    csv_free(&parser);
    if (!ok)
        return false;
    // getline also ends the loop on a failed read, which would otherwise pass for the end of the
    // file.
    if (in.bad()) {
        error = path + ": read error";
        return false;
    }
    if (!collector.header_done) {
        error = path + ": empty file (no header row)";
        return false;
    }
    for (size_t r = 0; r < table.rows.size(); r++) {
        if (table.rows[r].size() != table.header.size()) {
            error = path + ":" + std::to_string(table.lines[r]) + ": " +
                    std::to_string(table.rows[r].size()) + " fields where the header has " +
                    std::to_string(table.header.size());
            return false;
        }
    }
    return true;
}
