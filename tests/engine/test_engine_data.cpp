// Data set: rows grouped by cluster id in order of first appearance, kept in their order
// or sorted stably by position; position indices, weights and categories; every
// validation fault with its code and the row, column or cluster its message names; the
// structure checks (size limits, distinct positions). Expected layouts are written out
// by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data.h"
#include "engine_fixture.h"

namespace {

using namespace velmor::engine;
using velmor::engine::testing::numbered_rows;
using velmor::engine::testing::RawData;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// The extreme ids go through the grouping test, where an id has to work as a plain label:
// subtracting two ids could overflow, and an id cannot serve as an array index.
const std::int64_t kMinId = std::numeric_limits<std::int64_t>::min();
const std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// One caller layout with the grouped layout expected from it. The row fields from source_row to
// position_index run in cluster order, apart from the two that describe whole clusters.
struct GroupingRow {
  const char* name;
  std::vector<std::int64_t> cluster;
  std::vector<double> position;              // empty: none
  // source_row[r] is the 0-based caller row that ends up at place r. For positions {3, 1, 2} in
  // one cluster it is {1, 2, 0}, because caller row 1 holds the smallest position.
  std::vector<std::size_t> source_row;       // caller rows in cluster order
  std::vector<std::int64_t> cluster_id;
  // One entry more than there are clusters: cluster k covers the places from cluster_start[k] up
  // to but not including cluster_start[k + 1]. Sizes 2 and 3 give {0, 2, 5}.
  std::vector<std::size_t> cluster_start;
  // Without caller positions the rows of a cluster are numbered 1, 2, ... in their kept order,
  // restarting in each cluster.
  std::vector<double> row_position;          // positions in cluster order
  // Rank, from 0, of the row's position among the distinct positions of the whole data set, not of
  // its own cluster. Positions {3, 1, 2} and {10, -5} sort to -5, 1, 2, 3, 10, so the
  // cluster-order positions {1, 2, 3, -5, 10} have indices {1, 2, 3, 0, 4}.
  std::vector<int> position_index;
  // Counts distinct positions over all clusters, so it can exceed the largest cluster (5 against 3
  // rows when positions are out of order) or fall below it (2 against 4 rows when they are tied).
  int position_count;
};

// Builds each layout and compares the whole result exactly, then follows single rows back to the
// caller through their numbered covariate.
TEST(Dataset, GroupsRowsByClusterInOrderOfFirstAppearance) {
  // The twenty tied rows add to the four-row case because an unstable sort can still happen to
  // keep ties in order on a short range, where library sorts often fall back to insertion sort.
  const GroupingRow rows[] = {
      {"runs of ids", {5, 5, 7, 7, 7}, {}, {0, 1, 2, 3, 4}, {5, 7}, {0, 2, 5}, {1, 2, 1, 2, 3}, {0, 1, 0, 1, 2}, 3},
      {"an id that comes back joins its cluster", {5, 5, 7, 7, 7, 5}, {}, {0, 1, 5, 2, 3, 4}, {5, 7}, {0, 3, 6},
       {1, 2, 3, 1, 2, 3}, {0, 1, 2, 0, 1, 2}, 3},
      {"ids out of order, extreme values", {kMinId, 3, -99, 3, kMaxId, -99}, {}, {0, 1, 3, 2, 5, 4},
       {kMinId, 3, -99, kMaxId}, {0, 1, 3, 5, 6}, {1, 1, 2, 1, 2, 1}, {0, 0, 1, 0, 1, 0}, 2},
      {"positions out of order", {1, 1, 1, 2, 2}, {3, 1, 2, 10, -5}, {1, 2, 0, 4, 3}, {1, 2}, {0, 3, 5},
       {1, 2, 3, -5, 10}, {1, 2, 3, 0, 4}, 5},
      {"tied positions keep their order", {1, 1, 1, 1}, {2, 1, 2, 1}, {1, 3, 0, 2}, {1}, {0, 4}, {1, 1, 2, 2},
       {0, 0, 1, 1}, 2},
      {"many tied positions keep their order",
       std::vector<std::int64_t>(20, 1),
       {2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
       {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18},
       {1},
       {0, 20},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       2},
      {"ids interleaved and positions shared across clusters", {9, 8, 9, 8, 9}, {0.5, 7, -0.25, 0.5, 7},
       {2, 0, 4, 3, 1}, {9, 8}, {0, 3, 5}, {-0.25, 0.5, 7, 0.5, 7}, {0, 1, 2, 1, 2}, 3},
  };
  for (const GroupingRow& row : rows) {
    std::vector<double> response(row.cluster.size());
    // Alternating 0 and 1 puts both binary responses in the data; with only one of them
    // build_dataset would return kTooFewCategories.
    for (std::size_t i = 0; i < response.size(); ++i) response[i] = static_cast<double>(i % 2);
    RawData raw = numbered_rows(row.cluster, response);
    // An empty vector becomes a view of length zero, which counts as no positions given, and
    // has_position must then be false.
    raw.position = row.position;
    Dataset data;
    Status status = build_dataset(raw.input(), &data);
    // Stops the test here on failure, since the checks below index into the arrays that a
    // successful build fills.
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    EXPECT_EQ(data.rows, row.cluster.size()) << row.name;
    EXPECT_EQ(data.source_row, row.source_row) << row.name;
    EXPECT_EQ(data.cluster_id, row.cluster_id) << row.name;
    EXPECT_EQ(data.cluster_start, row.cluster_start) << row.name;
    EXPECT_EQ(data.position, row.row_position) << row.name;
    EXPECT_EQ(data.position_index, row.position_index) << row.name;
    EXPECT_EQ(data.position_count, row.position_count) << row.name;
    EXPECT_EQ(data.has_position, !row.position.empty()) << row.name;
    for (std::size_t r = 0; r < data.rows; ++r) {
      std::size_t source = row.source_row[r];
      // The covariate carries the caller's row number, so this shows that the values moved
      // together with their row. With positions {3, 1, 2}, place 0 comes from caller row 1 and
      // must hold 101.
      EXPECT_EQ(data.row_covariates(r)[0], 100.0 + source) << row.name << ": row " << r;
      EXPECT_EQ(data.response[r], static_cast<int>(raw.response[source])) << row.name << ": row " << r;
    }
  }
}

// Two clusters of one row each, with names, positions and weights all left out, so the defaults
// show. The responses 0 and 1 supply both binary categories.
TEST(Dataset, SingleRowClusterAndDefaultNames) {
  RawData raw;
  raw.columns = 2;
  raw.cluster = {3, 4};
  raw.response = {0, 1};
  raw.covariates = {1.5, -2, 0.25, 8};
  Dataset data;
  ASSERT_TRUE(build_dataset(raw.input(), &data).ok());
  EXPECT_EQ(data.column_names, (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(data.cluster_count(), 2u);
  EXPECT_EQ(data.largest_cluster, 1u);
  // Grouping leaves these rows where they were, so the row-major covariates come back in the
  // caller's order.
  EXPECT_EQ(data.covariates, (std::vector<double>{1.5, -2, 0.25, 8}));
  // Without caller weights each cluster counts with weight 1, while has_weight still records that
  // none were given.
  EXPECT_EQ(data.cluster_weight, (std::vector<double>{1, 1}));
  EXPECT_FALSE(data.has_weight);
  EXPECT_EQ(data.categories, 2);
}

struct CategoryRow {
  const char* name;
  ResponseKind kind;
  // For ordinal data 0 asks for the number of categories to be found from the responses; a binary
  // response gives 2 whatever stands here.
  int categories;
  std::vector<double> response;
  int expected_categories;
};

// A found count is the largest response, not the number of rows or a sum: {3, 1, 2, 2} gives 3.
// The categories keep the caller's coding, 0 and 1 for binary and 1..K for ordinal.
TEST(Dataset, CategoriesGivenOrFound) {
  const CategoryRow rows[] = {
      {"binary", ResponseKind::binary, 0, {0, 1, 1, 0}, 2},
      {"binary, -0 is 0", ResponseKind::binary, 0, {-0.0, 1}, 2},
      {"binary ignores K", ResponseKind::binary, 7, {1, 0}, 2},
      {"ordinal K found", ResponseKind::ordinal, 0, {3, 1, 2, 2}, 3},
      {"ordinal K given", ResponseKind::ordinal, 4, {4, 1, 2, 3}, 4},
      {"ordinal two categories", ResponseKind::ordinal, 0, {2, 1, 1}, 2},
  };
  for (const CategoryRow& row : rows) {
    RawData raw;
    raw.kind = row.kind;
    raw.categories = row.categories;
    raw.response = row.response;
    // A single cluster without positions keeps the caller's order, so the responses below can be
    // compared index by index.
    raw.cluster.assign(row.response.size(), 1);
    Dataset data;
    Status status = build_dataset(raw.input(), &data);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    EXPECT_EQ(data.categories, row.expected_categories) << row.name;
    for (std::size_t r = 0; r < row.response.size(); ++r) {
      EXPECT_EQ(data.response[r], static_cast<int>(row.response[r])) << row.name << ": row " << r;
    }
  }
}

// Weights arrive per row and are stored per cluster, in order of first appearance: rows of ids 1,
// 2, 1, 3, 2 reduce to three weights. The tiny 1e-300 must pass as positive and come through
// unchanged.
TEST(Dataset, WeightsBelongToClusters) {
  RawData raw = numbered_rows({1, 2, 1, 3, 2}, {0, 1, 1, 0, 0});
  raw.weight = {2.5, 1e-300, 2.5, 7, 1e-300};
  Dataset data;
  Status status = build_dataset(raw.input(), &data);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(data.has_weight);
  EXPECT_EQ(data.cluster_weight, (std::vector<double>{2.5, 1e-300, 7}));
}

// One broken data set with its expected status. The RawData is held by value, so the arrays that
// input() points into live as long as the table.
struct FaultRow {
  const char* name;
  RawData raw;
  int code;
  // Fragments rather than the full text, so the wording around them can change while the row,
  // column, id or value must stay in the message.
  std::vector<std::string> message_parts;  // words the message must contain
};

// Takes the data by value, so each change acts on a copy and base stays valid for the next case. A
// plain function pointer is enough because the lambdas capture nothing; kNaN and kInf are
// reachable at namespace scope.
RawData with(RawData raw, void (*change)(RawData&)) {
  change(raw);
  return raw;
}

// Four rows in two clusters, binary, covariates "age" and "smoke".
RawData valid_data() {
  RawData raw;
  raw.columns = 2;
  raw.names = {"age", "smoke"};
  raw.response = {0, 1, 1, 0};
  // Row-major pairs of age and smoke: (-1, 0), (0, 0), (-1, 1), (0, 1). Entry 5 is therefore smoke
  // in the third row.
  raw.covariates = {-1, 0, 0, 0, -1, 1, 0, 1};
  raw.cluster = {10, 10, 11, 11};
  return raw;
}

// Messages count rows and columns from 1 in the caller's order: covariates[5] is 2 * 2 + 1 from 0,
// reported as row 3, column 2.
TEST(Dataset, ValidationFaultsNameTheRowColumnOrCluster) {
  const RawData base = valid_data();
  Dataset probe;
  // The unchanged data must build first; otherwise a fault below could come from the base and not
  // from the change under test.
  ASSERT_TRUE(build_dataset(base.input(), &probe).ok());
  // Some cases also fix which check wins. A NaN weight is reported as non-finite although it also
  // differs from its neighbour in the cluster. The response 1e300 has to be rejected before any
  // conversion to int, which would be undefined for it. With responses 1, 2 and 2000000000 the
  // message names 3, the smallest unused category.
  const FaultRow rows[] = {
      {"no rows", with(base, [](RawData& r) { r.response.clear(), r.covariates.clear(), r.cluster.clear(); }),
       kEmptyData, {"no rows"}},
      {"covariates short", with(base, [](RawData& r) { r.covariates.pop_back(); }), kMismatchedLengths,
       {"7 covariate values", "4 rows", "2 columns"}},
      {"covariates without columns", with(base, [](RawData& r) { r.columns = 0, r.names.clear(); }),
       kMismatchedLengths, {"8 covariate values"}},
      {"column names", with(base, [](RawData& r) { r.names.pop_back(); }), kMismatchedLengths, {"1 column names"}},
      {"cluster ids", with(base, [](RawData& r) { r.cluster.push_back(3); }), kMismatchedLengths,
       {"5 cluster id values", "4 rows"}},
      {"positions", with(base, [](RawData& r) { r.position = {1, 2, 3}; }), kMismatchedLengths, {"3 position"}},
      {"weights", with(base, [](RawData& r) { r.weight = {1}; }), kMismatchedLengths, {"1 weight"}},
      {"NaN covariate", with(base, [](RawData& r) { r.covariates[5] = kNaN; }), kNonFiniteValue,
       {"row 3", "'smoke'", "column 2", "nan"}},
      {"infinite covariate", with(base, [](RawData& r) { r.covariates[0] = -kInf; }), kNonFiniteValue,
       {"row 1", "'age'", "column 1"}},
      {"NaN position", with(base, [](RawData& r) { r.position = {1, 2, kNaN, 4}; }), kNonFiniteValue,
       {"row 3", "position"}},
      {"infinite weight", with(base, [](RawData& r) { r.weight = {1, 1, kInf, kInf}; }), kNonFiniteValue,
       {"row 3", "weight"}},
      {"zero weight", with(base, [](RawData& r) { r.weight = {0, 0, 1, 1}; }), kInvalidWeight, {"row 1", "> 0"}},
      {"negative weight", with(base, [](RawData& r) { r.weight = {2, 2, -1, -1}; }), kInvalidWeight, {"row 3"}},
      {"NaN weight", with(base, [](RawData& r) { r.weight = {1, kNaN, 1, 1}; }), kNonFiniteValue, {"row 2"}},
      {"weight varies in a cluster", with(base, [](RawData& r) { r.weight = {1, 1, 2, 3}; }), kInvalidWeight,
       {"row 4", "row 3", "id 11"}},
      {"binary response 2", with(base, [](RawData& r) { r.response[1] = 2; }), kResponseOutOfRange,
       {"row 2", "0 or 1"}},
      {"binary response 0.5", with(base, [](RawData& r) { r.response[3] = 0.5; }), kResponseOutOfRange,
       {"row 4", "0.5"}},
      {"binary response NaN", with(base, [](RawData& r) { r.response[0] = kNaN; }), kResponseOutOfRange, {"row 1"}},
      {"binary without events", with(base, [](RawData& r) { r.response = {0, 0, 0, 0}; }), kTooFewCategories,
       {"response 1"}},
      {"binary without non-events", with(base, [](RawData& r) { r.response = {1, 1, 1, 1}; }), kTooFewCategories,
       {"response 0"}},
      {"ordinal response 0",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.response = {1, 2, 0, 2}; }),
       kResponseOutOfRange, {"row 3", "1, 2, ..."}},
      {"ordinal response above K",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.categories = 3, r.response = {1, 2, 3, 4}; }),
       kResponseOutOfRange, {"row 4", "1..3"}},
      {"ordinal response 1.5",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.response = {1, 1.5, 2, 2}; }),
       kResponseOutOfRange, {"row 2", "1.5"}},
      {"ordinal response beyond int",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.response = {1, 2, 1e300, 2}; }),
       kResponseOutOfRange, {"row 3"}},
      {"ordinal, every response 1",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.response = {1, 1, 1, 1}; }),
       kTooFewCategories, {"at least 2"}},
      {"ordinal, K = 1 given",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.categories = 1, r.response = {1, 1, 1, 1}; }),
       kTooFewCategories, {"at least 2"}},
      {"ordinal, negative K",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.categories = -2, r.response = {1, 2, 1, 2}; }),
       kInvalidArgument, {"-2"}},
      {"ordinal, category 3 of 4 unused",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.categories = 4, r.response = {1, 2, 4, 2}; }),
       kTooFewCategories, {"response 3", "1..4"}},
      {"ordinal, last category of K unused",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.categories = 5, r.response = {1, 2, 4, 3}; }),
       kTooFewCategories, {"response 5"}},
      {"ordinal, category 1 unused when found",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.response = {2, 3, 3, 2}; }),
       kTooFewCategories, {"response 1", "1..3"}},
      {"ordinal, large response far beyond the rows",
       with(base, [](RawData& r) { r.kind = ResponseKind::ordinal, r.response = {1, 2, 2000000000, 2}; }),
       kTooFewCategories, {"response 3"}},
  };
  for (const FaultRow& row : rows) {
    Dataset data;
    data.rows = 99;  // a fault leaves the output empty
    Status status = build_dataset(row.raw.input(), &data);
    EXPECT_EQ(status.code, row.code) << row.name << ": " << status.message;
    for (const std::string& part : row.message_parts) {
      EXPECT_NE(status.message.find(part), std::string::npos) << row.name << ": '" << status.message
                                                              << "' does not say '" << part << "'";
    }
    // Starting from 99, a count of 0 shows that the output was reset and not merely left
    // untouched.
    EXPECT_EQ(data.rows, 0u) << row.name;
    // Guards against a fault found late leaving a partly filled data set behind.
    EXPECT_TRUE(data.cluster_id.empty()) << row.name;
  }
}

// The lengths agree with four rows and two columns, so the null pointer is the only thing wrong,
// and the message must name the array it belongs to.
TEST(Dataset, NullArraysWithLengthsAreFaults) {
  const RawData base = valid_data();
  const char* names[] = {"response", "covariate", "cluster id", "position", "weight"};
  for (int which = 0; which < 5; ++which) {
    // A fresh set of views for each pass, so just one array is null at a time. They point into
    // base, which has to outlive them.
    DataInput input = base.input();
    ArrayView<double> null_doubles{nullptr, 4};
    if (which == 0) input.response = null_doubles;
    if (which == 1) input.covariates = {nullptr, 8};
    if (which == 2) input.cluster = {nullptr, 4};
    if (which == 3) input.position = null_doubles;
    if (which == 4) input.weight = null_doubles;
    Dataset data;
    Status status = build_dataset(input, &data);
    EXPECT_EQ(status.code, kMismatchedLengths) << names[which];
    EXPECT_NE(status.message.find(names[which]), std::string::npos) << status.message;
  }
}

// One data set checked against a structure and a size limit; kOk with no message parts marks a
// combination that is accepted.
struct StructureRow {
  const char* name;
  std::vector<std::int64_t> cluster;
  std::vector<double> position;
  Structure structure;
  // Bounds the rows of a cluster, but for the unstructured case the distinct positions of the
  // whole data set: two clusters of two rows at positions 1 to 4 exceed a limit of 3, though
  // neither cluster does.
  std::size_t limit;
  int code;
  std::vector<std::string> message_parts;
};

// Repeated positions are a fault only for ar1 and unstructured, and only inside one cluster;
// exchangeable and independence accept them.
TEST(Dataset, StructureLimitsAndDistinctPositions) {
  const std::size_t kNoLimit = SIZE_MAX;
  // Duplicates are reported by caller row, not by place in cluster order. For ids {1, 2, 1, 2} at
  // positions {5, 1, 5, 2} the equal pair lies next to each other after grouping, yet the message
  // says row 1 and row 3.
  const StructureRow rows[] = {
      {"size at the limit", {1, 1, 1, 2, 2}, {}, Structure::exchangeable, 3, kOk, {}},
      {"size beyond the limit", {1, 1, 2, 2, 2}, {}, Structure::exchangeable, 2, kClusterTooLarge,
       {"id 2", "3 rows", "exchangeable", "at most 2"}},
      {"independence has a limit too", {4, 4}, {}, Structure::independence, 1, kClusterTooLarge, {"id 4"}},
      {"ar1 size", {7, 7, 7, 8}, {}, Structure::ar1, 2, kClusterTooLarge, {"id 7", "ar1"}},
      {"unstructured: more positions than the limit", {1, 1, 2, 2}, {1, 2, 3, 4}, Structure::unstructured, 3,
       kClusterTooLarge, {"4 distinct positions", "at most 3"}},
      {"ar1: many positions are fine", {1, 1, 2, 2}, {1, 2, 3, 4}, Structure::ar1, 2, kOk, {}},
      {"ar1: duplicate positions", {1, 2, 1, 2}, {5, 1, 5, 2}, Structure::ar1, kNoLimit, kDuplicatePosition,
       {"row 1 and row 3", "id 1", "position 5", "ar1"}},
      {"unstructured: duplicate positions", {3, 3, 3}, {2, 1, 2}, Structure::unstructured, kNoLimit,
       kDuplicatePosition, {"row 1 and row 3", "id 3", "unstructured"}},
      {"exchangeable ignores duplicate positions", {1, 1}, {5, 5}, Structure::exchangeable, kNoLimit, kOk, {}},
      {"independence ignores duplicate positions", {1, 1}, {5, 5}, Structure::independence, kNoLimit, kOk, {}},
      {"-0 and 0 are one position", {1, 1}, {-0.0, 0.0}, Structure::ar1, kNoLimit, kDuplicatePosition, {"id 1"}},
      {"same position in different clusters", {1, 2}, {5, 5}, Structure::ar1, kNoLimit, kOk, {}},
  };
  for (const StructureRow& row : rows) {
    std::vector<double> response(row.cluster.size(), 0.0);
    // A single 1 among zeros is enough for build_dataset to find both binary categories.
    response[0] = 1;
    RawData raw = numbered_rows(row.cluster, response);
    raw.position = row.position;
    Dataset data;
    // Building has to succeed even for the cases with repeated positions or large clusters, since
    // those faults depend on the structure and come from check_structure.
    ASSERT_TRUE(build_dataset(raw.input(), &data).ok()) << row.name;
    Status status = check_structure(data, row.structure, row.limit);
    EXPECT_EQ(status.code, row.code) << row.name << ": " << status.message;
    for (const std::string& part : row.message_parts) {
      EXPECT_NE(status.message.find(part), std::string::npos) << row.name << ": '" << status.message
                                                              << "' does not say '" << part << "'";
    }
  }
}

// Checks that names and structures map to each other in both directions.
TEST(Dataset, StructureNames) {
  const std::pair<const char*, Structure> rows[] = {{"independence", Structure::independence},
                                                    {"exchangeable", Structure::exchangeable},
                                                    {"ar1", Structure::ar1},
                                                    {"unstructured", Structure::unstructured}};
  for (const auto& row : rows) {
    Structure parsed = Structure::independence;
    EXPECT_TRUE(parse_structure(row.first, &parsed)) << row.first;
    EXPECT_EQ(parsed, row.second) << row.first;
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(structure_name(row.second), row.first);
  }
  // Parsing wants the exact name: another case, a shortened form or a trailing space is refused.
  for (const char* bad : {"", "AR1", "exch", "unstructured "}) {
    // Set to a value other than the first structure, so the check below shows that a refused name
    // leaves the caller's variable as it was.
    Structure parsed = Structure::ar1;
    EXPECT_FALSE(parse_structure(bad, &parsed)) << "'" << bad << "'";
    EXPECT_EQ(parsed, Structure::ar1) << "'" << bad << "'";
  }
}

}  // namespace
