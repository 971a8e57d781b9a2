// Dataset: validation of the caller's arrays and their grouping into clusters (see data.h).
#include "data.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <utility>

namespace velmor::engine {

namespace {

// Rows are counted from 0 in the code and from 1 in messages, so index 0 reads "row 1". Pass the
// caller's row index here, not the place in the grouped data set, which can differ.
std::string row_text(std::size_t row) { return "row " + std::to_string(row + 1); }

// Fifteen significant digits let a value such as 0.1 print as typed, without a tail of rounding
// digits. The longest result, a sign, the digits, a point and a three-digit exponent, fits well
// within 32 characters.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

template <typename T>
bool is_null(const ArrayView<T>& view) {
  // A null pointer is acceptable for an empty view, because nothing is then read through it.
  return view.size > 0 && view.data == nullptr;
}

Status null_fault(const char* what, std::size_t size) {
  return fault(kMismatchedLengths, std::string("the ") + what + " array is null but said to hold " +
                                       std::to_string(size) + " values");
}

// An array of one value per row; optional arrays may also be empty.
template <typename T>
Status check_per_row(const char* what, const ArrayView<T>& view, std::size_t rows, bool optional) {
  // An empty optional array means "not given"; later steps test its size against 0 to tell the two
  // cases apart.
  if (view.size == rows || (optional && view.size == 0)) return ok_status();
  return fault(kMismatchedLengths, "there are " + std::to_string(view.size) + " " + what + " values for " +
                                       std::to_string(rows) + " rows");
}

// Runs before any element is read: the loops further down index the arrays by row and column
// without bounds checks and rely on the sizes agreed here. The first mismatch found is the one
// reported.
Status check_lengths(const DataInput& input) {
  if (is_null(input.response)) return null_fault("response", input.response.size);
  if (is_null(input.covariates)) return null_fault("covariate", input.covariates.size);
  if (is_null(input.cluster)) return null_fault("cluster id", input.cluster.size);
  if (is_null(input.position)) return null_fault("position", input.position.size);
  if (is_null(input.weight)) return null_fault("weight", input.weight.size);

  std::size_t rows = input.response.size;
  if (rows == 0) return fault(kEmptyData, "the data set has no rows");
  // Row counts are later narrowed to int, for position_index and position_count, so this limit
  // keeps those casts in range.
  if (rows > static_cast<std::size_t>(INT_MAX)) {
    return fault(kInvalidArgument, "the data set has more than " + std::to_string(INT_MAX) + " rows");
  }
  std::size_t columns = input.columns;
  std::size_t values = input.covariates.size;
  // Dividing the value count avoids the product rows * columns, which could overflow and match by
  // accident. With 4 rows of 3 columns, 12 values pass, 13 fail on the remainder and 15 fail
  // because 15 / 3 is 5. Zero columns are handled apart so that nothing is divided by zero; then
  // no values may be given.
  bool covariates_fit = (columns == 0) ? values == 0 : (values % columns == 0 && values / columns == rows);
  if (!covariates_fit) {
    return fault(kMismatchedLengths, "there are " + std::to_string(values) + " covariate values for " +
                                         std::to_string(rows) + " rows of " + std::to_string(columns) + " columns");
  }
  // No names at all is allowed, since build then makes them up; a partial list is not.
  if (!input.column_names.empty() && input.column_names.size() != columns) {
    return fault(kMismatchedLengths, "there are " + std::to_string(input.column_names.size()) +
                                         " column names for " + std::to_string(columns) + " columns");
  }
  // Cluster ids are required, whereas positions and weights may be left out.
  Status status = check_per_row("cluster id", input.cluster, rows, false);
  if (status.ok()) status = check_per_row("position", input.position, rows, true);
  if (status.ok()) status = check_per_row("weight", input.weight, rows, true);
  return status;
}

// The smallest of first..last that no response takes, or -1 when all occur. Only the
// first rows + 1 values need marks: rows responses cannot take them all.
long long first_unused_category(const std::vector<int>& responses, int first, int last) {
  // The arithmetic is done in long long so that neither the width of the range nor
  // responses.size() + 1 overflows an int. With 3 responses and categories 1..1000000 the span is
  // 4: some value of 1..4 must be missing, so the answer is found with 4 marks instead of a
  // million.
  long long span = std::min<long long>(static_cast<long long>(last) - first + 1,
                                       static_cast<long long>(responses.size()) + 1);
  std::vector<char> used(static_cast<std::size_t>(span), 0);
  for (int value : responses) {
    // Callers have already checked that each response is at least first, so place is not negative.
    // A response beyond the span is simply not marked.
    long long place = static_cast<long long>(value) - first;
    if (place < span) used[static_cast<std::size_t>(place)] = 1;
  }
  for (long long place = 0; place < span; ++place) {
    if (!used[static_cast<std::size_t>(place)]) return first + place;
  }
  return -1;
}

// Converts the responses to int in the caller's row order and settles the number of categories.
// Binary responses keep the codes 0 and 1, ordinal ones 1..K. fill_rows later moves them into
// cluster order.
Status read_responses(const DataInput& input, std::vector<int>* responses, int* categories) {
  std::size_t rows = input.response.size;
  const double* values = input.response.data;
  responses->resize(rows);
  if (input.kind == ResponseKind::binary) {
    for (std::size_t row = 0; row < rows; ++row) {
      double value = values[row];
      // Written as a negated test so that NaN, for which both comparisons are false, is rejected
      // as well.
      if (!(value == 0.0 || value == 1.0)) {
        return fault(kResponseOutOfRange,
                     row_text(row) + ": the response is " + number_text(value) + "; binary responses are 0 or 1");
      }
      (*responses)[row] = static_cast<int>(value);
    }
    *categories = 2;
    // A partition holds only some of the rows, so a response missing from it may still occur
    // elsewhere; the check applies to a whole data set only.
    long long unused = input.partition.active ? -1 : first_unused_category(*responses, 0, 1);
    if (unused >= 0) {
      return fault(kTooFewCategories, "no row has response " + std::to_string(unused) +
                                          "; a binary model needs both responses 0 and 1");
    }
    return ok_status();
  }

  if (input.categories < 0) {
    return fault(kInvalidArgument, "the number of ordinal categories is " + std::to_string(input.categories) +
                                       "; give K >= 2, or 0 to take the largest response");
  }
  if (input.categories == 1) {
    return fault(kTooFewCategories, "an ordinal model needs at least 2 categories; 1 was given");
  }
  // The largest response in a partition can be smaller than that of the whole data set, so K
  // cannot be inferred from these rows.
  if (input.partition.active && input.categories == 0) {
    return fault(kInvalidArgument, "a partition of a larger data set needs the number of ordinal categories "
                                   "of the whole data set (K >= 2), not 0");
  }
  // With no K given, the limit is the largest int, which keeps the cast below in range.
  double limit = (input.categories > 0) ? input.categories : static_cast<double>(INT_MAX);
  int largest = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    double value = values[row];
    // NaN fails the comparisons, infinity exceeds the limit and 2.5 differs from its floor, so
    // only whole numbers in range get through to the cast.
    if (!(value >= 1.0 && value <= limit && std::floor(value) == value)) {
      std::string allowed = (input.categories > 0) ? "1.." + std::to_string(input.categories) : "1, 2, ...";
      return fault(kResponseOutOfRange, row_text(row) + ": the response is " + number_text(value) +
                                            "; ordinal responses are the whole numbers " + allowed);
    }
    (*responses)[row] = static_cast<int>(value);
    largest = std::max(largest, (*responses)[row]);
  }
  *categories = (input.categories > 0) ? input.categories : largest;
  // Can only fail when K was inferred, since a given K below 2 has been turned away above.
  if (*categories < 2) {
    return fault(kTooFewCategories, "every response is 1; an ordinal model needs at least 2 categories");
  }
  // Also catches gaps when K was inferred: responses 1, 3, 3 give K = 3, and category 2 is
  // reported as unused.
  long long unused = input.partition.active ? -1 : first_unused_category(*responses, 1, *categories);
  if (unused >= 0) {
    return fault(kTooFewCategories, "no row has response " + std::to_string(unused) + " of the categories 1.." +
                                        std::to_string(*categories) + "; every category must occur");
  }
  return ok_status();
}

// Must run before group_rows and fill_rows, which sort by position: a NaN there would break the
// ordering that std::sort and std::stable_sort require. The scan goes row by row and stops at the
// first bad value. names needs one entry per column, as it is indexed without a check.
Status check_values(const DataInput& input, const std::vector<std::string>& names) {
  std::size_t rows = input.response.size;
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < input.columns; ++column) {
      // Covariates are stored row by row, so with 3 columns the value of row 2, column 1 (both
      // from 0) is at 2 * 3 + 1 = 7.
      double value = input.covariates.data[row * input.columns + column];
      if (!std::isfinite(value)) {
        return fault(kNonFiniteValue, row_text(row) + ": covariate '" + names[column] + "' (column " +
                                          std::to_string(column + 1) + ") is " + number_text(value));
      }
    }
    if (input.position.size > 0 && !std::isfinite(input.position.data[row])) {
      return fault(kNonFiniteValue, row_text(row) + ": the position is " + number_text(input.position.data[row]));
    }
    if (input.weight.size > 0) {
      double weight = input.weight.data[row];
      // Tested before the sign so that NaN and infinities are reported as non-finite, leaving zero
      // and negative weights to the next check.
      if (!std::isfinite(weight)) {
        return fault(kNonFiniteValue, row_text(row) + ": the weight is " + number_text(weight));
      }
      if (!(weight > 0.0)) {
        return fault(kInvalidWeight, row_text(row) + ": the weight is " + number_text(weight) + "; weights must be > 0");
      }
    }
  }
  return ok_status();
}

// Groups the rows by cluster id, clusters in order of first appearance, rows in their
// order (stable counting sort), then sorts each cluster by position if positions are given.
void group_rows(const DataInput& input, Dataset* data) {
  std::size_t rows = input.response.size;
  std::unordered_map<std::int64_t, std::size_t> cluster_of_id;
  cluster_of_id.reserve(rows);
  std::vector<std::size_t> cluster_of_row(rows);
  for (std::size_t row = 0; row < rows; ++row) {
    // The number offered is the current count of clusters, so a new id gets the next free one. For
    // a known id, emplace inserts nothing and returns the existing entry, whose number is used
    // below.
    auto inserted = cluster_of_id.emplace(input.cluster.data[row], data->cluster_id.size());
    if (inserted.second) data->cluster_id.push_back(input.cluster.data[row]);
    cluster_of_row[row] = inserted.first->second;
  }
  std::size_t clusters = data->cluster_id.size();
  data->cluster_start.assign(clusters + 1, 0);
  // Counts are stored one slot to the right so that the running sum turns them into start offsets.
  // Ids 7, 3, 7 give clusters 7 and 3, counts 0, 2, 1 and starts 0, 2, 3: cluster k occupies the
  // half-open range from cluster_start[k] to cluster_start[k + 1], and the last entry equals the
  // number of rows.
  for (std::size_t row = 0; row < rows; ++row) ++data->cluster_start[cluster_of_row[row] + 1];
  for (std::size_t k = 0; k < clusters; ++k) data->cluster_start[k + 1] += data->cluster_start[k];
  // A separate write cursor per cluster, because cluster_start itself must stay unchanged. For ids
  // 7, 3, 7 the cursors start at 0 and 2, and source_row becomes 0, 2, 1.
  std::vector<std::size_t> next(data->cluster_start.begin(), data->cluster_start.end() - 1);
  data->source_row.resize(rows);
  for (std::size_t row = 0; row < rows; ++row) data->source_row[next[cluster_of_row[row]]++] = row;

  if (input.position.size > 0) {
    const double* position = input.position.data;
    for (std::size_t k = 0; k < clusters; ++k) {
      // Only source_row is permuted; fill_rows then copies the values through it. Rows with equal
      // positions keep the caller's order and end up side by side, which check_structure relies on
      // to find duplicates.
      std::stable_sort(data->source_row.begin() + data->cluster_start[k],
                       data->source_row.begin() + data->cluster_start[k + 1],
                       [position](std::size_t a, std::size_t b) { return position[a] < position[b]; });
    }
  }
  for (std::size_t k = 0; k < clusters; ++k) {
    data->largest_cluster = std::max(data->largest_cluster, data->cluster_size(k));
  }
}

// The cluster's weight is that of its first row (in the caller's order); every other row
// must carry the same value.
Status read_weights(const DataInput& input, Dataset* data) {
  std::size_t clusters = data->cluster_count();
  data->cluster_weight.assign(clusters, 1.0);
  data->has_weight = input.weight.size > 0;
  if (!data->has_weight) return ok_status();
  for (std::size_t k = 0; k < clusters; ++k) {
    std::size_t begin = data->cluster_start[k], end = data->cluster_start[k + 1];
    // Sorting by position may have moved the caller's first row away from the start of the
    // cluster, so the smallest row index is looked up. If source_row holds 5, 2, 9 for a cluster,
    // the weight comes from row 2.
    std::size_t first = *std::min_element(data->source_row.begin() + begin, data->source_row.begin() + end);
    double weight = input.weight.data[first];
    for (std::size_t r = begin; r < end; ++r) {
      std::size_t row = data->source_row[r];
      // The comparison is exact, with no tolerance for rounding.
      if (input.weight.data[row] != weight) {
        return fault(kInvalidWeight, row_text(row) + ": the weight " + number_text(input.weight.data[row]) +
                                         " differs from " + number_text(weight) + ", the weight of " +
                                         row_text(first) + " in the same cluster (id " +
                                         std::to_string(data->cluster_id[k]) + "); a weight belongs to a cluster");
      }
    }
    data->cluster_weight[k] = weight;
  }
  return ok_status();
}

// Copies the per-row values into cluster order, which needs source_row and cluster_start finished
// by group_rows. Afterwards entry r of each per-row array belongs to the caller's row
// source_row[r].
void fill_rows(const DataInput& input, const std::vector<int>& responses, Dataset* data) {
  std::size_t rows = data->rows, columns = data->columns;
  data->response.resize(rows);
  data->covariates.resize(rows * columns);
  data->position.resize(rows);
  data->position_index.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t row = data->source_row[r];
    data->response[r] = responses[row];
    std::copy(input.covariates.data + row * columns, input.covariates.data + (row + 1) * columns,
              data->covariates.begin() + r * columns);
  }
  data->has_position = input.position.size > 0;
  if (!data->has_position) {
    for (std::size_t k = 0; k < data->cluster_count(); ++k) {
      for (std::size_t r = data->cluster_start[k]; r < data->cluster_start[k + 1]; ++r) {
        // Without positions, rows are numbered by their order in the cluster: a cluster of 3 gets
        // positions 1, 2, 3 and indices 0, 1, 2. The largest cluster therefore sets the number of
        // positions.
        std::size_t place = r - data->cluster_start[k];
        data->position[r] = static_cast<double>(place + 1);
        data->position_index[r] = static_cast<int>(place);
      }
    }
    data->position_count = static_cast<int>(data->largest_cluster);
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) data->position[r] = input.position.data[data->source_row[r]];
  // Ranks are taken over the whole data set, not per cluster, so equal positions share an index in
  // every cluster. Positions 2.5, 1, 2.5, 4 reduce to 1, 2.5, 4 and get indices 1, 0, 1, 2, with a
  // count of 3.
  std::vector<double> distinct(data->position);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::size_t r = 0; r < rows; ++r) {
    auto place = std::lower_bound(distinct.begin(), distinct.end(), data->position[r]);
    data->position_index[r] = static_cast<int>(place - distinct.begin());
  }
  data->position_count = static_cast<int>(distinct.size());
}

// A partition's positions ranked among the whole data set's (PartitionLayout): each
// position must be one of them (without positions, every cluster must fit in their count).
Status index_partition_positions(const DataInput& input, Dataset* data) {
  // Replaces the local ranks and count from fill_rows with those of the whole data set, so it must
  // run after it. With layout positions 1, 2, 3, 5, a partition holding only 2 and 5 changes from
  // indices 0, 1 to 1, 3.
  const PartitionLayout& layout = input.partition;
  data->partition = true;
  data->position_count = layout.position_count;
  if (!data->has_position) {
    // The indices from fill_rows count up from 0 within each cluster and stay valid as they are,
    // provided the largest cluster does not run past the given count.
    if (data->largest_cluster > static_cast<std::size_t>(layout.position_count)) {
      return fault(kInvalidArgument, "a cluster has " + std::to_string(data->largest_cluster) +
                                         " rows, more than the " + std::to_string(layout.position_count) +
                                         " positions of the whole data set");
    }
    return ok_status();
  }
  if (layout.positions.empty()) {
    return fault(kInvalidArgument, "the rows have positions, but the positions of the whole data set were not given");
  }
  for (std::size_t r = 0; r < data->rows; ++r) {
    // The binary search requires layout.positions to be in ascending order. It yields the first
    // entry not below the position, so the end must be ruled out before the entry is compared, and
    // the match must be exact.
    auto place = std::lower_bound(layout.positions.begin(), layout.positions.end(), data->position[r]);
    if (place == layout.positions.end() || *place != data->position[r]) {
      return fault(kInvalidArgument, row_text(data->source_row[r]) + ": the position " + number_text(data->position[r]) +
                                         " is not one of the positions of the whole data set");
    }
    data->position_index[r] = static_cast<int>(place - layout.positions.begin());
  }
  return ok_status();
}

// The order of steps matters: lengths before any read, values before sorting, grouping before
// weights and row copies, and the partition's ranks last. data must arrive freshly reset, because
// cluster ids and column names are appended and largest_cluster only grows.
Status build(const DataInput& input, Dataset* data) {
  Status status = check_lengths(input);
  if (!status.ok()) return status;

  data->kind = input.kind;
  data->rows = input.response.size;
  data->columns = input.columns;
  data->column_names = input.column_names;
  // Default names x1, x2, ... are set before check_values, which quotes them in its messages.
  if (data->column_names.empty()) {
    for (std::size_t column = 0; column < input.columns; ++column) {
      data->column_names.push_back("x" + std::to_string(column + 1));
    }
  }
  std::vector<int> responses;
  status = read_responses(input, &responses, &data->categories);
  if (!status.ok()) return status;
  status = check_values(input, data->column_names);
  if (!status.ok()) return status;

  group_rows(input, data);
  status = read_weights(input, data);
  if (!status.ok()) return status;
  fill_rows(input, responses, data);
  if (input.partition.active) return index_partition_positions(input, data);
  return ok_status();
}

}  // namespace

const char* structure_name(Structure structure) {
  switch (structure) {
    case Structure::independence: return "independence";
    case Structure::exchangeable: return "exchangeable";
    case Structure::ar1: return "ar1";
    case Structure::unstructured: return "unstructured";
  }
  // Reached only when the value is none of the listed enumerators.
  return "unknown";
}

bool parse_structure(const std::string& name, Structure* structure) {
  const Structure all[] = {Structure::independence, Structure::exchangeable, Structure::ar1, Structure::unstructured};
  for (Structure candidate : all) {
    // Matching goes through structure_name, so both directions share one spelling. It is exact and
    // case-sensitive, and *structure is left untouched when nothing matches.
    if (name == structure_name(candidate)) {
      *structure = candidate;
      return true;
    }
  }
  return false;
}

Status build_dataset(const DataInput& input, Dataset* out) {
  *out = Dataset{};
  Status status;
  try {
    status = build(input, out);
  } catch (const std::bad_alloc&) {
    status = fault(kOutOfMemory, "not enough memory for a data set of " + std::to_string(input.response.size) + " rows");
  }
  // A failure can come after some fields are filled, so the output is cleared again and the caller
  // never sees a half-built data set.
  if (!status.ok()) *out = Dataset{};
  return status;
}

// Expects a data set from build_dataset, with rows grouped and sorted by position. Size limits are
// checked for each structure, duplicate positions only for those that depend on position.
Status check_structure(const Dataset& data, Structure structure, std::size_t max_cluster_size) {
  const char* name = structure_name(structure);
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    if (data.cluster_size(k) > max_cluster_size) {
      return fault(kClusterTooLarge, "the cluster with id " + std::to_string(data.cluster_id[k]) + " has " +
                                         std::to_string(data.cluster_size(k)) + " rows; the " + name +
                                         " structure allows at most " + std::to_string(max_cluster_size));
    }
  }
  // The distinct positions can outnumber the rows of any one cluster: two clusters at positions 1,
  // 2 and 3, 4 have 2 rows each but 4 positions together. For a partition the count is that of the
  // whole data set.
  if (structure == Structure::unstructured && static_cast<std::size_t>(data.position_count) > max_cluster_size) {
    return fault(kClusterTooLarge, "the data have " + std::to_string(data.position_count) +
                                       " distinct positions; the unstructured structure allows at most " +
                                       std::to_string(max_cluster_size));
  }
  bool positions_index = structure == Structure::ar1 || structure == Structure::unstructured;
  // Without given positions, the numbers assigned by fill_rows are already distinct within a
  // cluster, so there is nothing to compare.
  if (!positions_index || !data.has_position) return ok_status();
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    // Sorted rows put equal positions next to each other, so comparing neighbours is enough.
    // Starting one past the cluster's first row keeps r - 1 inside the cluster, and a cluster of
    // one row is skipped.
    for (std::size_t r = data.cluster_start[k] + 1; r < data.cluster_start[k + 1]; ++r) {
      if (data.position[r] == data.position[r - 1]) {
        std::size_t first = std::min(data.source_row[r - 1], data.source_row[r]);
        std::size_t second = std::max(data.source_row[r - 1], data.source_row[r]);
        return fault(kDuplicatePosition, row_text(first) + " and " + row_text(second) + " of the cluster with id " +
                                             std::to_string(data.cluster_id[k]) + " share position " +
                                             number_text(data.position[r]) + "; the " + name +
                                             " structure needs distinct positions within a cluster");
      }
    }
  }
  return ok_status();
}

}  // namespace velmor::engine
