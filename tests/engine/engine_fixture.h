// A data set written out as plain vectors, for the engine's tests: the arrays a host
// would hand to build_dataset, kept alive while a DataInput points into them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../numeric_csv.h"
#include "data.h"
#include "patterns.h"

namespace velmor::engine::testing {

struct RawData {
  ResponseKind kind = ResponseKind::binary;
  int categories = 0;
  std::size_t columns = 0;
  std::vector<double> response;
  std::vector<double> covariates;  // row-major
  std::vector<std::string> names;
  std::vector<std::int64_t> cluster;
  std::vector<double> position;
  std::vector<double> weight;

  DataInput input() const {
    DataInput in;
    in.kind = kind;
    in.categories = categories;
    in.columns = columns;
    in.response = {response.data(), response.size()};
    in.covariates = {covariates.data(), covariates.size()};
    in.column_names = names;
    in.cluster = {cluster.data(), cluster.size()};
    in.position = {position.data(), position.size()};
    in.weight = {weight.data(), weight.size()};
    return in;
  }
};

// A data set built from raw arrays with its patterns under a structure; a failure is a
// test failure.
struct Built {
  Dataset data;
  PatternSet patterns;
};

inline Built build(const RawData& raw, Structure structure) {
  Built built;
  EXPECT_TRUE(build_dataset(raw.input(), &built.data).ok());
  EXPECT_TRUE(find_patterns(built.data, structure, &built.patterns).ok());
  return built;
}

// A binary data set with one covariate whose value is 100 + the row number, so a test
// can tell which caller row ended up where.
inline RawData numbered_rows(const std::vector<std::int64_t>& cluster, const std::vector<double>& response) {
  RawData raw;
  raw.columns = 1;
  raw.names = {"row"};
  raw.cluster = cluster;
  raw.response = response;
  for (std::size_t row = 0; row < cluster.size(); ++row) raw.covariates.push_back(100.0 + row);
  return raw;
}

// One row of the bundled Ohio data (columns found by the header's names).
struct OhioRow {
  std::int64_t id;
  double resp, age, smoke;
};

// The rows of examples/data/ohio.csv, in file order (none when the file is missing; the
// test that reads it needs VELMOR_EXAMPLE_DATA_DIR).
inline std::vector<OhioRow> read_ohio(const std::string& directory) {
  const velmor::testing::NumericCsv table = velmor::testing::read_numeric_csv(directory + "/ohio.csv");
  std::vector<OhioRow> rows;
  for (std::size_t i = 0; i < table.rows; ++i) {
    rows.push_back({static_cast<std::int64_t>(table.column("id")[i]), table.column("resp")[i], table.column("age")[i],
                    table.column("smoke")[i]});
  }
  return rows;
}

// The Ohio data as a RawData (covariates age and smoke); ordinal: categories
// 1 + resp + (age >= 0), three in all.
inline RawData ohio_data(const std::string& directory, bool ordinal) {
  RawData raw;
  raw.kind = ordinal ? ResponseKind::ordinal : ResponseKind::binary;
  raw.columns = 2;
  raw.names = {"age", "smoke"};
  for (const OhioRow& row : read_ohio(directory)) {
    raw.cluster.push_back(row.id);
    raw.covariates.push_back(row.age);
    raw.covariates.push_back(row.smoke);
    raw.response.push_back(ordinal ? 1 + row.resp + (row.age >= 0 ? 1 : 0) : row.resp);
  }
  return raw;
}

// clusters clusters of size rows each, positions 1..size, a binary response alternating
// in pairs along the cluster and shifted by cluster, one covariate x.
inline RawData long_clusters(int clusters, int size) {
  RawData raw;
  raw.columns = 1;
  raw.names = {"x"};
  for (int k = 0; k < clusters; ++k) {
    for (int t = 0; t < size; ++t) {
      raw.cluster.push_back(k);
      raw.position.push_back(t + 1);
      raw.covariates.push_back(0.1 * t - 0.05 * k);
      raw.response.push_back((t / 2 + k) % 2);
    }
  }
  return raw;
}

}  // namespace velmor::engine::testing
