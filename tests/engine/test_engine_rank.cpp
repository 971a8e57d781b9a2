// Covariate rank from the additive sums of partitions: the check on the cross-product of
// [1 x] gives the code and message of the check on the rows, for dependent and
// independent columns alike (constant, zero, duplicated, combined, badly scaled, far from
// the origin), and refuses sums that do not match their columns.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "data.h"
#include "engine_fixture.h"
#include "rank.h"

namespace {

using namespace velmor::engine;
using velmor::engine::testing::RawData;

// Since 5 and 7 share no factor, the values cycle with period 7 through -2.5, 2.5, 0.5, -1.5, 3.5,
// 1.5, -0.5.
double base(int i) { return static_cast<double>((5 * i) % 7) - 2.5; }
// Period 5: 0, 0.5, 2, 2, 0.5. The different period keeps this column linearly independent of
// base() and the intercept over the twelve rows.
double other(int i) { return static_cast<double>((i * i) % 5) * 0.5; }
// Indicator of one level of a three-level factor. For each i exactly one of the three levels is 1,
// so together they sum to the intercept column.
double level(int i, int l) { return i % 3 == l ? 1.0 : 0.0; }

struct SumsRow {
  const char* name;
  ResponseKind kind;
  std::vector<std::string> names;
  std::function<std::vector<double>(int)> columns;  // the covariates of row i
  int code;                                         // both checks
};

// Twelve rows in four clusters of three, mixed responses.
RawData sums_data(const SumsRow& row) {
  RawData raw;
  raw.kind = row.kind;
  raw.columns = row.names.size();
  raw.names = row.names;
  for (int i = 0; i < 12; ++i) {
    // Binary responses are 0 or 1 and ordinal ones 1 to 3, and every category occurs: rows 0 to 4
    // give 0, 0, 0, 1, 1 or 1, 3, 2, 2, 1.
    raw.response.push_back(row.kind == ResponseKind::binary ? (i * 7 % 5) % 2 : 1 + (i * 7 % 5) % 3);
    // Row-major: the covariates of one row stay together, and their number must equal
    // names.size().
    for (double value : row.columns(i)) raw.covariates.push_back(value);
    raw.cluster.push_back(i / 3);
  }
  return raw;
}

// sum_i z_i z_i' of z_i = (1, x_i), row-major.
std::vector<double> cross_product(const Dataset& data) {
  // One more than the covariates, for the intercept: two columns give a 3 x 3 matrix of nine sums.
  const std::size_t size = data.columns + 1;
  std::vector<double> sums(size * size, 0.0);
  for (std::size_t row = 0; row < data.rows; ++row) {
    std::vector<double> z = {1.0};
    for (std::size_t j = 0; j < data.columns; ++j) z.push_back(data.row_covariates(row)[j]);
    for (std::size_t a = 0; a < size; ++a) {
      // Both triangles are filled. Entry 0 is the number of rows, and the rest of the first row
      // holds the column sums.
      for (std::size_t b = 0; b < size; ++b) sums[a * size + b] += z[a] * z[b];
    }
  }
  return sums;
}

TEST(RankFromSums, AgreesWithTheCheckOnTheRows) {
  // The last rows are hard but full rank. Year spreads by only 0.06 around 2000, so its centred
  // sum of squares, about 5e-3, must survive subtraction from about 4.8e7. The tiny column's
  // squares, about 1e-300, are still normal doubles.
  const std::vector<SumsRow> rows = {
      {"constant", ResponseKind::binary, {"x1", "x2"}, [](int i) { return std::vector<double>{base(i), 1.5}; },
       kRankDeficient},
      {"zero", ResponseKind::binary, {"x1", "z"}, [](int i) { return std::vector<double>{base(i), 0.0}; },
       kRankDeficient},
      {"constant, ordinal", ResponseKind::ordinal, {"d"}, [](int) { return std::vector<double>{-4.0}; },
       kRankDeficient},
      {"duplicated", ResponseKind::binary, {"x1", "x2", "x3"},
       [](int i) { return std::vector<double>{base(i), other(i), base(i)}; }, kRankDeficient},
      {"multiple", ResponseKind::binary, {"x1", "x2"},
       [](int i) { return std::vector<double>{other(i), -3 * other(i)}; }, kRankDeficient},
      {"combination with the intercept", ResponseKind::binary, {"x1", "x2", "x3"},
       [](int i) { return std::vector<double>{base(i), other(i), 1 + 0.1 * base(i) + other(i)}; }, kRankDeficient},
      {"every level of a factor, ordinal", ResponseKind::ordinal, {"a", "b", "c"},
       [](int i) { return std::vector<double>{level(i, 0), level(i, 1), level(i, 2)}; }, kRankDeficient},
      {"independent", ResponseKind::binary, {"x1", "x2"}, [](int i) { return std::vector<double>{base(i), other(i)}; },
       kOk},
      {"nearly dependent", ResponseKind::binary, {"x1", "x2"},
       [](int i) { return std::vector<double>{base(i), base(i) + 1e-3 * other(i)}; }, kOk},
      {"large offset, small spread", ResponseKind::binary, {"year", "x"},
       [](int i) { return std::vector<double>{2000.0 + 0.01 * base(i), other(i)}; }, kOk},
      {"tiny scale", ResponseKind::binary, {"x1", "x2"},
       [](int i) { return std::vector<double>{1e-150 * base(i), other(i)}; }, kOk},
  };
  for (const SumsRow& row : rows) {
    const RawData raw = sums_data(row);
    Dataset data;
    ASSERT_TRUE(build_dataset(raw.input(), &data).ok()) << row.name;
    const Status on_rows = check_covariate_rank(data);
    // Kind and names come from the built dataset, so both checks describe the same columns and
    // their messages can be compared.
    const Status on_sums = check_covariate_rank_from_sums(data.kind, data.column_names, cross_product(data));
    EXPECT_EQ(on_rows.code, row.code) << row.name << ": " << on_rows.message;
    EXPECT_EQ(on_sums.code, row.code) << row.name << ": " << on_sums.message;
    // Compared for full-rank rows too, where both statuses must carry the same text.
    EXPECT_EQ(on_sums.message, on_rows.message) << row.name;
  }
}

TEST(RankFromSums, SumsThatDoNotMatchTheirColumnsAreRefused) {
  const std::vector<std::string> names = {"x1", "x2"};
  // Two columns need nine sums; four would fit a single column.
  const std::vector<double> too_short(4, 1.0);
  // The length is right, but entry 0, the row count, is zero.
  std::vector<double> no_rows(9, 0.0);
  EXPECT_EQ(check_covariate_rank_from_sums(ResponseKind::binary, names, too_short).code, kInvalidArgument);
  EXPECT_EQ(check_covariate_rank_from_sums(ResponseKind::binary, names, no_rows).code, kInvalidArgument);
  // With no covariates, empty sums are accepted; the 1 x 1 intercept entry is not required.
  EXPECT_TRUE(check_covariate_rank_from_sums(ResponseKind::binary, {}, {}).ok());
}

}  // namespace
