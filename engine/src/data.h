// Dataset: a clustered data set for a multivariate probit model, built and validated from
// the caller's plain arrays and held in cluster order.
//
// Input, per row: a response (binary 0/1, or ordinal 1..K with K given or taken as the
// largest response), the covariates (row-major, one column per named covariate), a cluster
// id (any int64, in any order), optionally a position (time) and a case weight. Rows are
// grouped by cluster id, clusters in the order their ids first appear; within a cluster
// rows keep their order, or are sorted by position when positions are given (stable, so
// tied positions keep their order). Without positions a row's position is its place in
// the cluster, 1, 2, .... A weight belongs to the cluster: it must be finite, > 0 and the
// same on every row of the cluster; without weights every cluster weighs 1.
//
// build_dataset checks lengths, finiteness, categories (every category 1..K, or 0 and 1,
// must be used by some row) and weights; check_structure adds what a correlation
// structure needs: a largest cluster size (set by the likelihood that will be used) and,
// for AR(1) and unstructured, distinct positions within each cluster. A partition of a
// larger data set (PartitionLayout) skips the check that every category occurs (the
// whole data set's counts are checked where the partitions' sums meet) and ranks its
// positions among the whole data set's. Faults carry a code
// of status.h and a message naming the row (counted from 1, in the caller's order), the
// column or the cluster id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace velmor::engine {

enum class ResponseKind { binary, ordinal };

enum class Structure { independence, exchangeable, ar1, unstructured };

// "independence", "exchangeable", "ar1", "unstructured".
const char* structure_name(Structure structure);
// Parses those names; false for any other text.
bool parse_structure(const std::string& name, Structure* structure);

// A read-only array of the caller's: size elements at data (data may be null when size is 0).
template <typename T>
struct ArrayView {
  const T* data = nullptr;
  std::size_t size = 0;
};

// One partition of a larger data set (split by cluster): the distinct positions of the
// whole, which the unstructured correlations index, so that every partition has the
// whole's parameter layout. Inactive by default.
struct PartitionLayout {
  bool active = false;
  int position_count = 0;          // distinct positions of the whole data set
  std::vector<double> positions;   // strictly increasing; empty for data without positions
};

struct DataInput {
  ResponseKind kind = ResponseKind::binary;
  int categories = 0;  // ordinal: K >= 2, or 0 to take the largest response; unused for binary
  std::size_t columns = 0;
  ArrayView<double> response;          // one per row; the number of rows is its size
  ArrayView<double> covariates;        // rows x columns, row-major
  std::vector<std::string> column_names;  // one name per column, or none for x1, x2, ...
  ArrayView<std::int64_t> cluster;     // one per row
  ArrayView<double> position;          // one per row, or none
  ArrayView<double> weight;            // one per row, or none
  // Active: categories need not all occur (ordinal K must be given), and the positions
  // are ranked among partition.positions (a row's position must be one of them).
  PartitionLayout partition;
};

struct Dataset {
  ResponseKind kind = ResponseKind::binary;
  int categories = 2;  // 2 for binary, K for ordinal
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::string> column_names;

  // Per row, in cluster order.
  std::vector<int> response;         // 0/1 or 1..K
  std::vector<double> covariates;    // rows x columns, row-major
  std::vector<double> position;      // as given, or 1, 2, ... within the cluster
  std::vector<int> position_index;   // 0-based rank of the position among all distinct
                                     // positions (without positions: place in the cluster)
  std::vector<std::size_t> source_row;  // the caller's row, counted from 0
  bool has_position = false;
  bool partition = false;            // one partition of a larger data set (PartitionLayout)
  int position_count = 0;            // distinct positions (without positions: largest cluster)

  // Per cluster, in order of first appearance.
  std::vector<std::int64_t> cluster_id;
  std::vector<std::size_t> cluster_start;  // cluster k holds rows [start[k], start[k+1])
  std::vector<double> cluster_weight;
  bool has_weight = false;
  std::size_t largest_cluster = 0;

  std::size_t cluster_count() const { return cluster_id.size(); }
  std::size_t cluster_size(std::size_t k) const { return cluster_start[k + 1] - cluster_start[k]; }
  const double* row_covariates(std::size_t row) const { return covariates.data() + row * columns; }
};

// Validates the input and fills *out; on a fault *out is left empty.
Status build_dataset(const DataInput& input, Dataset* out);

// Checks that the data suit the structure: no cluster of more than max_cluster_size rows
// (SIZE_MAX for no limit; for unstructured also no more distinct positions, the size of
// its correlation matrix), and for AR(1) and unstructured distinct positions in a cluster.
Status check_structure(const Dataset& data, Structure structure, std::size_t max_cluster_size);

}  // namespace velmor::engine
