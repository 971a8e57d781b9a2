// A CSV file (RFC 4180: quoted fields, doubled quotes, CRLF or LF) read into memory as
// text: the header row and the data rows with the line on which each ends.
#pragma once

#include <string>
#include <vector>

struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::vector<long> lines;  // line of the file on which each row ends
};

// Reads path into table. On failure returns false with a message naming the file (and
// the line) in error: a file that cannot be opened, an empty file, malformed quoting,
// or a row whose number of fields differs from the header's.
bool read_csv(const std::string &path, CsvTable &table, std::string &error);
