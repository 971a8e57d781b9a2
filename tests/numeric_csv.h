// A CSV file of numbers with a header line, read by column name: the example data sets as
// the tests take them. Every field is read by std::stod; a file that cannot be opened
// reads as no rows, so the test that needs it fails on its own check.
#pragma once

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::testing {

struct NumericCsv {
  std::map<std::string, std::vector<double>> columns;
  std::size_t rows = 0;

  const std::vector<double>& column(const std::string& name) const { return columns.at(name); }
};

inline NumericCsv read_numeric_csv(const std::string& path) {
  NumericCsv table;
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return table;
  std::vector<std::string> names;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  while (std::getline(file, line)) {
    std::stringstream fields(line);
    std::string field;
    for (const std::string& name : names) {
      std::getline(fields, field, ',');
      table.columns[name].push_back(std::stod(field));
    }
    ++table.rows;
  }
  return table;
}

}  // namespace velmor::testing
