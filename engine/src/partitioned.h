// Fits over partitions: a data set split by cluster into partitions, each held by a model
// of its own (on the workers of a cluster of machines), fitted by the engine's own fit
// sequence (run_fit) on an objective that asks every partition for its part and sums.
//
// Worker side. A partition's data carry the whole data set's layout (PartitionLayout: the
// positions, the categories), so that the parameter vector is the same everywhere. Its
// additive statistics are counts, a fingerprint of the layout, and the sums of the
// default start and of the rank check (raw moments, so that they add over partitions; the
// driver centres the within-cluster products at the whole data's mean). Its part of a
// request is that of its patterns (deduplicated within the partition): the nll, its
// gradient, the meat of the robust covariance sum over clusters of w^2 s s' by the natural
// parameters (s = d log p / d natural of the cluster, w its weight; the in-process fit
// sums count x (w J's)(w J's)' in theta, which is J' of this J), and the nll error's linear
// and squared parts (Likelihood::nll_error_parts). Its likelihood is built at the first
// request and kept, with the rules a refine fixed, until the data or the options change.
// A refine's target is given per cluster of the whole data set; a partition refines to
// target x its clusters, so the figures of the partitions, combined as the whole's figure
// is (linear parts added, squares added under one root), stay within the whole's target.
//
// Driver side. The statistics are checked (the same layout on every partition: each
// fingerprint entry v is summed with v^2, and the sums equal N v and N v^2 for N partitions
// only when every partition has the same v; every category used; the intercept and the
// covariates linearly independent, check_covariate_rank_from_sums on their summed
// cross-product); the start is
// the default start formed from the summed sums (start_from_sums) or the caller's; then
// run_fit on the callback's sums, the sandwich from the summed meat carried to theta.
//
// Limits: the sums are formed in the caller's order of partitions, so results equal a fit
// on one machine up to the rounding of the sums (estimates to about 1e-8); the exact
// unstructured likelihood of clusters of 4 or more observations draws its lattice shifts
// per pattern of each partition and refines per partition, so such fits differ from the
// single-machine fit within the nll error figure. No separation check (it needs the rows;
// the flag stays 0) and no row or cluster predictions on the driver.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data.h"
#include "fit.h"
#include "likelihood.h"
#include "patterns.h"
#include "status.h"
#include "thread_pool.h"

namespace velmor::engine {

// Requests of a fit over partitions (velmor_partition_request).
enum PartitionRequest : int {
  kPartitionGradient = 0,
  kPartitionLocalGradient = 1,
  kPartitionScores = 2,
  kPartitionRefine = 3,
};

// A partition's likelihood and pool, built at its first request.
struct PartitionCache {
  LikelihoodKind kind = LikelihoodKind::exact;
  unsigned threads = 0;
  std::unique_ptr<ThreadPool> pool;
  Likelihood likelihood;
};

// One partition's (or the sum of all partitions') part of a request.
struct PartitionParts {
  double nll = 0.0;
  std::vector<double> gradient;     // p
  std::vector<double> score_outer;  // p x p, sum over clusters of w^2 s s'
  double nll_error_linear = 0.0;
  double nll_error_squares = 0.0;
  bool changed = false;
};

// The partition's part of a request at natural parameters; *cache holds its likelihood
// between calls (rebuilt when empty or built for another kind or thread count).
Status evaluate_partition(const Dataset& data, const PatternSet& patterns, Structure structure,
                          const LikelihoodOptions& options, unsigned threads, std::shared_ptr<PartitionCache>* cache,
                          int request, const std::vector<double>& natural, double target_per_cluster,
                          PartitionParts* parts);

// The statistics of a partition's data (see the comment on top) and their count.
// positions: the layout's distinct positions (PartitionLayout::positions, or
// data_positions of a whole data set; empty without positions).
std::size_t partition_statistic_count(const Dataset& data, Structure structure);
std::vector<double> partition_statistics(const Dataset& data, const PatternSet& patterns, Structure structure,
                                         LikelihoodKind kind, const std::vector<double>& positions);
// The distinct positions of a whole data set in index order (empty without positions).
std::vector<double> data_positions(const Dataset& data);

// The driver's view of the partitions: one request, the sums over partitions into *parts
// (the request's outputs only). A fault with a likelihood code of an unusable point
// (31 to 34) makes the point unusable; any other ends the fit.
using PartitionEvaluator =
    std::function<Status(int request, const std::vector<double>& natural, double target_per_cluster,
                         PartitionParts* parts)>;

// The fit over partitions: shape holds any rows of the data under the partitions' layout,
// statistics the partitions' sums, settings the fit's options (threads unused).
FitResult fit_partitions(const Dataset& shape, const std::vector<double>& positions, const FitSettings& settings,
                         const std::vector<double>& statistics, const PartitionEvaluator& evaluate);

}  // namespace velmor::engine
