// The fitting engine through its C interface alone (libvelmor_engine.so and
// velmor_engine.h), as a host sees it.
#include "velmor_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A data set as a host hands it over.
struct Table {
  std::vector<double> response;
  std::vector<double> covariates;  // row-major
  std::vector<std::string> names;
  std::vector<std::int64_t> cluster;
  std::vector<double> position;
  std::size_t rows() const { return response.size(); }
  std::size_t columns() const { return names.size(); }
};

// The Ohio data: response resp, covariates age and smoke, clusters id.
Table read_ohio() {
  std::ifstream file(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/ohio.csv");
  Table table;
  table.names = {"age", "smoke"};
  std::string line;
  std::getline(file, line);
  std::map<std::string, int> column;
  std::stringstream header(line);
  std::string name;
  for (int index = 0; std::getline(header, name, ','); ++index) column[name] = index;
  while (std::getline(file, line)) {
    std::vector<double> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(std::stod(field));
    table.response.push_back(fields[column.at("resp")]);
    table.covariates.push_back(fields[column.at("age")]);
    table.covariates.push_back(fields[column.at("smoke")]);
    table.cluster.push_back(static_cast<std::int64_t>(fields[column.at("id")]));
  }
  return table;
}

struct ModelHandle {
  velmor_model* model = velmor_model_create();
  ~ModelHandle() { velmor_model_free(model); }
};

struct FitHandle {
  velmor_fit* fit = nullptr;
  ~FitHandle() { velmor_fit_free(fit); }
};

int set_table(velmor_model* model, const Table& table) {
  std::vector<const char*> names;
  for (const std::string& name : table.names) names.push_back(name.c_str());
  return velmor_model_set_data(model, VELMOR_BINARY, 0, table.rows(), table.columns(), table.response.data(),
                               table.covariates.data(), names.data(), table.cluster.data(),
                               table.position.empty() ? nullptr : table.position.data(), nullptr);
}

TEST(EngineApi, OhioFitsConvergeWithStandardErrors) {
  const Table ohio = read_ohio();
  ASSERT_EQ(ohio.rows(), 2148u);
  for (int structure : {VELMOR_INDEPENDENCE, VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED}) {
    ModelHandle model;
    ASSERT_EQ(set_table(model.model, ohio), 0) << velmor_model_message(model.model);
    ASSERT_EQ(velmor_model_set_structure(model.model, structure), 0);
    FitHandle fit;
    ASSERT_EQ(velmor_fit_run(model.model, &fit.fit), 0) << velmor_fit_message(fit.fit);
    EXPECT_EQ(velmor_fit_integer(fit.fit, VELMOR_FIT_CONVERGED), 1) << "structure " << structure;
    EXPECT_EQ(velmor_fit_integer(fit.fit, VELMOR_FIT_HAS_STD_ERRORS), 1) << "structure " << structure;
    EXPECT_EQ(velmor_fit_integer(fit.fit, VELMOR_FIT_PATTERNS), 32) << "structure " << structure;
  }
}

}  // namespace
