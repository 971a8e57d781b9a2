// A data set of the example data as a host hands it to the engine's C interface:
// responses, row-major covariates with their names, cluster ids, optional positions and
// weights; owners of model and fit handles. read_table reads a CSV file of examples/data (VELMOR_EXAMPLE_DATA_DIR): the
// response column, the covariate columns, the id column and an optional position column.
#pragma once

#include "velmor_engine.h"

#include "numeric_csv.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::testing {

struct Table {
  int kind = VELMOR_BINARY;
  std::vector<double> response;
  std::vector<double> covariates;  // row-major
  std::vector<std::string> names;
  std::vector<std::int64_t> cluster;
  std::vector<double> position;
  std::vector<double> weight;
  std::size_t rows() const { return response.size(); }
  std::size_t columns() const { return names.size(); }
};

inline Table read_table(const std::string& file_name, const std::string& response,
                        const std::vector<std::string>& covariates, const std::string& position, int kind) {
  const NumericCsv csv = read_numeric_csv(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/" + file_name);
  Table table;
  table.kind = kind;
  table.names = covariates;
  for (std::size_t i = 0; i < csv.rows; ++i) {
    table.response.push_back(csv.column(response)[i]);
    for (const std::string& covariate : covariates) table.covariates.push_back(csv.column(covariate)[i]);
    table.cluster.push_back(static_cast<std::int64_t>(csv.column("id")[i]));
    if (!position.empty()) table.position.push_back(csv.column(position)[i]);
  }
  return table;
}

// Owners of the engine's handles, freed at the end of their scope.
struct Model {
  velmor_model* handle = velmor_model_create();
  ~Model() { velmor_model_free(handle); }
};

struct Fit {
  velmor_fit* handle = nullptr;
  ~Fit() { velmor_fit_free(handle); }
};

// The table as the model's data.
inline int set_table(velmor_model* model, const Table& table) {
  std::vector<const char*> names;
  for (const std::string& name : table.names) names.push_back(name.c_str());
  return velmor_model_set_data(model, table.kind, 0, table.rows(), table.columns(), table.response.data(),
                               table.covariates.empty() ? nullptr : table.covariates.data(), names.data(),
                               table.cluster.data(), table.position.empty() ? nullptr : table.position.data(),
                               table.weight.empty() ? nullptr : table.weight.data());
}

// Ohio wheeze: resp on age and smoke, clusters by id.
inline Table ohio() { return read_table("ohio.csv", "resp", {"age", "smoke"}, "", VELMOR_BINARY); }

}  // namespace velmor::testing
