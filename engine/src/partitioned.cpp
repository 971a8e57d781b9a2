// Fits over partitions: a partition's statistics and request parts, and the driver's fit
// on the sums (see partitioned.h).
#include "partitioned.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "inference.h"
#include "optimizer.h"
#include "parametrisation.h"
#include "rank.h"

namespace velmor::engine {

namespace {

// The fingerprint entries must agree to this relative difference (sums of equal values
// added in another order than N x value).
constexpr double kFingerprintTolerance = 1e-12;

// Layout of the statistics vector: counts, the fingerprint (each value followed by its
// square), the marginal sums, the raw within-cluster moments per pair slot (sum w y_a y_b,
// sum w (y_a + y_b), sum w), AR(1)'s gap sums, the cross-product of [1 x].
enum StatisticIndex : std::size_t {
  // Each partition writes 1 here, so adding the vectors entry by entry turns it into the number of
  // partitions. The other entries are sums for the same reason: the driver needs nothing but their
  // totals.
  kPartitions = 0,
  kRows = 1,
  kClusters = 2,
  kPatterns = 3,
  kFingerprint = 4,  // kind, categories, columns, structure, likelihood, position count,
                     // has positions, sum of positions, sum of squared positions
  kFingerprintValues = 9,
  // Each fingerprint value takes two places, so the fingerprint fills 4..21, the total weight is
  // at 22, the response sum at 23 and the shares begin at 24.
  kTotalWeight = kFingerprint + 2 * kFingerprintValues,
  kResponseSum = kTotalWeight + 1,
  kShares = kResponseSum + 1,  // categories + 1 entries: share[0..K]
};

// Within a slot the order is product, sum, weight. partition_statistics writes it and
// start_of_statistics reads it back by position.
constexpr std::size_t kMomentsPerSlot = 3;
constexpr std::size_t kGapSums = 2;  // AR(1): sum w gap, number of fractional gaps

// Indexed in step with the vector that fingerprint() returns, so the two lists must keep the same
// order. The last two entries, the sum and the sum of squares, share one name in the message.
const char* const kFingerprintNames[kFingerprintValues] = {
    "response kind", "number of categories", "number of covariate columns", "correlation structure",
    "likelihood", "number of positions", "use of positions", "positions", "positions"};

// The number of separate pair totals the structure needs for its start. For 4 positions the
// unstructured case has 6. The conditional keeps the unsigned subtraction from wrapping when there
// are no positions.
std::size_t pair_slots(const Dataset& data, Structure structure) {
  switch (structure) {
    case Structure::independence: return 0;
    case Structure::exchangeable:
    case Structure::ar1: return 1;
    case Structure::unstructured: {
      const std::size_t d = static_cast<std::size_t>(data.position_count);
      return d * (d - (d > 0 ? 1 : 0)) / 2;
    }
  }
  return 0;
}

// With 3 categories the shares take 24..27 and the moments start at 28. The offsets from here on
// depend on the model, so writer and reader must both go through these functions.
std::size_t moments_at(const Dataset& data) { return kShares + static_cast<std::size_t>(data.categories) + 1; }

std::size_t gaps_at(const Dataset& data, Structure structure) {
  return moments_at(data) + kMomentsPerSlot * pair_slots(data, structure);
}

// Continuing with 3 categories, AR(1) has its moments at 28..30, its gap sums at 31..32 and the
// cross-product from 33; exchangeable has no gap sums and starts the cross-product at 31.
std::size_t cross_product_at(const Dataset& data, Structure structure) {
  return gaps_at(data, structure) + (structure == Structure::ar1 ? kGapSums : 0);
}

int structure_number(Structure structure) { return static_cast<int>(structure); }

// Reduces what the partitions must have in common to numbers that can be added. The positions
// enter through their sum and sum of squares, so the vector has one length whatever their number.
std::vector<double> fingerprint(const Dataset& data, Structure structure, LikelihoodKind kind,
                                const std::vector<double>& positions) {
  double sum = 0.0, squares = 0.0;
  for (double position : positions) {
    sum += position;
    squares += position * position;
  }
  return {data.kind == ResponseKind::binary ? 0.0 : 1.0,
          static_cast<double>(data.categories),
          static_cast<double>(data.columns),
          static_cast<double>(structure_number(structure)),
          kind == LikelihoodKind::exact ? 1.0 : 0.0,
          static_cast<double>(data.position_count),
          data.has_position ? 1.0 : 0.0,
          sum,
          squares};
}

// Which slot a pair of position indices s < t of d positions takes: (0,1), (0,2), ...
std::size_t slot_of(std::size_t s, std::size_t t, std::size_t d) { return s * (2 * d - s - 1) / 2 + (t - s - 1); }

// The tolerance is relative for expected values above 1 in size and absolute below that, so an
// expected 0 can still be matched.
bool close_to(double value, double expected) {
  return std::fabs(value - expected) <= kFingerprintTolerance * std::fmax(std::fabs(expected), 1.0);
}

// Seventeen significant digits identify a double uniquely, so a message shows a value that is off
// in its last place. The longest such text is well under 32 characters.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The check of the whole data from the summed statistics.
Status check_statistics(const Dataset& shape, Structure structure, LikelihoodKind kind,
                        const std::vector<double>& positions, const std::vector<double>& statistics) {
  // The length is settled first, since each later check indexes into the vector by the layout of
  // the shape model.
  const std::size_t expected = partition_statistic_count(shape, structure);
  if (statistics.size() != expected) {
    return fault(kInvalidArgument, "the statistics hold " + std::to_string(statistics.size()) +
                                       " entries; the partitions' layout has " + std::to_string(expected));
  }
  const double partitions = statistics[kPartitions];
  // A NaN fails the first comparison. An infinite count equals its own floor and gets through
  // here, but the finiteness loop below stops it.
  if (!(partitions >= 1.0) || partitions != std::floor(partitions)) {
    return fault(kInvalidArgument, "the statistics count " + number_text(partitions) +
                                       " partitions; sum the vectors of one or more partitions");
  }
  for (double value : statistics) {
    if (!std::isfinite(value)) return fault(kInvalidArgument, "a statistic is NaN or infinite");
  }
  const std::vector<double> values = fingerprint(shape, structure, kind, positions);
  // The sum alone would let differences cancel. If the model has 3 categories and two partitions
  // report 2 and 4, the sum 6 equals 2 * 3, but the squares give 20 instead of 2 * 9 = 18. Both
  // totals fit only when the partitions' values agree with the model, up to the tolerance.
  for (std::size_t i = 0; i < kFingerprintValues; ++i) {
    const double sum = statistics[kFingerprint + 2 * i], squares = statistics[kFingerprint + 2 * i + 1];
    if (!close_to(sum, partitions * values[i]) || !close_to(squares, partitions * values[i] * values[i])) {
      return fault(kInvalidArgument, std::string("the partitions disagree in their ") + kFingerprintNames[i] +
                                         " (the model says " + number_text(values[i]) + ")");
    }
  }
  if (!(statistics[kRows] >= 1.0) || !(statistics[kClusters] >= 1.0)) {
    return fault(kEmptyData, "the partitions hold no rows");
  }
  const int categories = shape.categories;
  const int first = shape.kind == ResponseKind::binary ? 0 : 1;
  // Binary responses are checked at 0 and 1, ordinal ones at 1..K. The check is on the totals, so
  // a single partition may lack a category as long as another one has it.
  for (int c = first; c <= (shape.kind == ResponseKind::binary ? 1 : categories); ++c) {
    if (!(statistics[kShares + static_cast<std::size_t>(c)] > 0.0)) {
      if (shape.kind == ResponseKind::binary) {
        return fault(kTooFewCategories, "no row of any partition has response " + std::to_string(c) +
                                            "; a binary model needs both responses 0 and 1");
      }
      return fault(kTooFewCategories, "no row of any partition has response " + std::to_string(c) +
                                          " of the categories 1.." + std::to_string(categories) +
                                          "; every category must occur");
    }
  }
  return ok_status();
}

// The rank check of the whole data from the summed cross-product of [1 x] (upper triangle
// row by row in the statistics).
Status check_rank(const Dataset& shape, const double* cross, std::size_t m) {
  // Expands the packed triangle to the full symmetric matrix. For m = 3 the packed order is (0,0),
  // (0,1), (0,2), (1,1), (1,2), (2,2), the order in which partition_statistics adds it up.
  std::vector<double> full(m * m, 0.0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i; j < m; ++j) {
      full[i * m + j] = cross[at];
      full[j * m + i] = cross[at];
      ++at;
    }
  }
  return check_covariate_rank_from_sums(shape.kind, shape.column_names, full);
}

// The default start from the summed statistics: the marginal sums as they are, the
// within-cluster products centred at the whole data's mean from the raw moments.
std::vector<double> start_of_statistics(const Dataset& shape, Structure structure,
                                        const std::vector<double>& statistics) {
  MarginalSums marginal;
  marginal.share.assign(statistics.begin() + kShares, statistics.begin() + kShares + shape.categories + 1);
  marginal.total = statistics[kTotalWeight];
  marginal.sum = statistics[kResponseSum];
  // The mean of all partitions together. No partition knows it when it computes its statistics,
  // which is why they send raw moments and the centring happens here.
  const double mean = marginal.sum / marginal.total;
  CorrelationSums correlation;
  // sum w (y_a - m)(y_b - m) = sum w y_a y_b - m sum w (y_a + y_b) + m^2 sum w
  auto centre = [&](std::size_t slot, std::size_t at) {
    const double* moments = &statistics[moments_at(shape) + kMomentsPerSlot * slot];
    // For one pair with responses 1 and 3, weight 1 and mean 2, the moments are 3, 4 and 1, and 3
    // - 2 * 4 + 4 * 1 = -1, which is (1 - 2)(3 - 2).
    correlation.products[at] = moments[0] - mean * moments[1] + mean * mean * moments[2];
    correlation.pairs[at] = moments[2];
  };
  const std::size_t d = static_cast<std::size_t>(shape.position_count);
  if (structure == Structure::exchangeable || structure == Structure::ar1) {
    correlation.products.assign(1, 0.0);
    correlation.pairs.assign(1, 0.0);
    centre(0, 0);
  } else if (structure == Structure::unstructured) {
    // Here the sums are held as a d x d matrix with the upper triangle filled, so the packed slot
    // and the target index s * d + t differ and are passed separately.
    correlation.products.assign(d * d, 0.0);
    correlation.pairs.assign(d * d, 0.0);
    for (std::size_t s = 0; s < d; ++s) {
      for (std::size_t t = s + 1; t < d; ++t) centre(slot_of(s, t, d), s * d + t);
    }
  }
  if (structure == Structure::ar1) {
    correlation.gaps = statistics[gaps_at(shape, structure)];
    // The second gap entry counts fractional gaps over all partitions, so one such gap anywhere
    // makes this false. The count is a sum of ones, so comparing with exactly 0 is sound.
    correlation.whole_gaps = statistics[gaps_at(shape, structure) + 1] == 0.0;
  }
  return start_from_sums(shape.kind, shape.categories, shape.columns, structure, shape.position_count, marginal,
                         correlation);
}

// The fit's objective: the callback's sums. The first fault that is not an unusable
// point is kept, and every later request returns it at once.
class PartitionObjective : public FitObjective {
 public:
  // The evaluator is held by reference, so it has to outlive the objective. The cluster count is
  // the whole data's and serves to turn a total error target into one per cluster.
  PartitionObjective(const PartitionEvaluator& evaluate, LikelihoodKind kind, double clusters)
      : evaluate_(evaluate), kind_(kind), clusters_(clusters) {}

  LikelihoodKind kind() const override { return kind_; }

  // The outputs are written only after a successful request, so a refused point leaves the
  // caller's value and gradient alone.
  Status evaluate(const std::vector<double>& natural, bool local, double* nll, std::vector<double>* gradient) override {
    PartitionParts parts;
    Status status = ask(local ? kPartitionLocalGradient : kPartitionGradient, natural, 0.0, &parts);
    if (!status.ok()) return status;
    *nll = parts.nll;
    *gradient = std::move(parts.gradient);
    return status;
  }

  Status refine(const std::vector<double>& natural, double target, bool* changed, double* nll) override {
    PartitionParts parts;
    // The target is sent per cluster, and evaluate_partition multiplies it by its own cluster
    // count, so the shares add up to the total. A target of 0.01 over 1000 clusters is sent as
    // 0.00001, and a partition with 200 clusters works to 0.002.
    Status status = ask(kPartitionRefine, natural, target / clusters_, &parts);
    if (!status.ok()) return status;
    *changed = parts.changed;
    if (nll != nullptr) *nll = parts.nll;
    return status;
  }

  Status at_estimates(const std::vector<double>& natural, const std::vector<double>& jacobian,
                      EstimatesParts* parts) override {
    PartitionParts sums;
    Status status = ask(kPartitionScores, natural, 0.0, &sums);
    if (!status.ok()) return status;
    parts->nll = sums.nll;
    parts->gradient = std::move(sums.gradient);
    // The square root is taken after the squares of all partitions have been added; adding roots
    // per partition would give a larger figure.
    parts->nll_error = sums.nll_error_linear + std::sqrt(sums.nll_error_squares);
    // The meat in theta: J' M J.
    const std::size_t p = natural.size();
    // Going through J' M needs two triple loops instead of one fourfold sum per entry. The
    // Jacobian has natural parameters as rows and thetas as columns, so its transpose is read as
    // jacobian[i * p + a].
    std::vector<double> left(p * p, 0.0);  // J' M
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t j = 0; j < p; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < p; ++i) sum = sum + jacobian[i * p + a] * sums.score_outer[i * p + j];
        left[a * p + j] = sum;
      }
    }
    parts->meat.assign(p * p, 0.0);
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        double sum = 0.0;
        for (std::size_t j = 0; j < p; ++j) sum = sum + left[a * p + j] * jacobian[j * p + b];
        parts->meat[a * p + b] = sum;
      }
    }
    return status;
  }

  std::string separation(const std::vector<double>&) const override { return ""; }

  const Status& fault_status() const { return fault_; }

 private:
  // The one way to the evaluator. It checks the lengths of what comes back and decides whether a
  // failure concerns the point or the whole fit.
  Status ask(int request, const std::vector<double>& natural, double target, PartitionParts* parts) {
    // After a lasting fault the evaluator is not called again, however often the minimiser asks.
    if (!fault_.ok()) return fault_;
    Status status = evaluate_(request, natural, target, parts);
    if (status.ok()) {
      const std::size_t p = natural.size();
      const bool with_gradient = request != kPartitionRefine;
      // A refine request carries no gradient and is exempt. The other lengths are checked here
      // because at_estimates indexes score_outer as p x p without a further test.
      if ((with_gradient && parts->gradient.size() != p) ||
          (request == kPartitionScores && parts->score_outer.size() != p * p)) {
        status = fault(kInvalidArgument, "the partitions' sums have the wrong length");
      }
    }
    // These codes mean the point cannot be used, so they are passed on without being kept and the
    // minimiser can try another point. Whatever falls through is kept in fault_.
    if (status.code == kLikelihoodInadmissible || status.code == kProbabilityNotPositive ||
        status.code == kApproximationFault || status.code == kLikelihoodNonFiniteParameter || status.ok()) {
      return status;
    }
    fault_ = status;
    return status;
  }

  const PartitionEvaluator& evaluate_;
  LikelihoodKind kind_;
  double clusters_;
  Status fault_;
};

}  // namespace

// Adds the packed triangle of the cross-product, intercept included, to the model-dependent
// offset. With 3 categories, 2 covariates and an exchangeable structure this is 31 + 6 = 37.
// Without rows it is 0, which partition_statistics turns into an empty vector.
std::size_t partition_statistic_count(const Dataset& data, Structure structure) {
  if (data.rows == 0) return 0;
  const std::size_t m = data.columns + 1;
  return cross_product_at(data, structure) + m * (m + 1) / 2;
}

std::vector<double> data_positions(const Dataset& data) {
  std::vector<double> positions;
  if (!data.has_position) return positions;
  positions.assign(static_cast<std::size_t>(data.position_count), 0.0);
  // Rows sharing an index write to the same place, so the last one read stands. An index that no
  // row uses keeps the 0 from the assign.
  for (std::size_t r = 0; r < data.rows; ++r) positions[static_cast<std::size_t>(data.position_index[r])] = data.position[r];
  return positions;
}

// Every entry is a count or a sum over this partition, apart from the fingerprint, which is made
// addable by storing value and square. The driver gets the statistics of the whole data by adding
// such vectors.
std::vector<double> partition_statistics(const Dataset& data, const PatternSet& patterns, Structure structure,
                                         LikelihoodKind kind, const std::vector<double>& positions) {
  std::vector<double> statistics(partition_statistic_count(data, structure), 0.0);
  if (statistics.empty()) return statistics;
  statistics[kPartitions] = 1.0;
  statistics[kRows] = static_cast<double>(data.rows);
  statistics[kClusters] = static_cast<double>(data.cluster_count());
  statistics[kPatterns] = static_cast<double>(patterns.patterns.size());
  const std::vector<double> values = fingerprint(data, structure, kind, positions);
  for (std::size_t i = 0; i < kFingerprintValues; ++i) {
    statistics[kFingerprint + 2 * i] = values[i];
    statistics[kFingerprint + 2 * i + 1] = values[i] * values[i];
  }
  const MarginalSums marginal = marginal_sums(data);
  statistics[kTotalWeight] = marginal.total;
  statistics[kResponseSum] = marginal.sum;
  for (std::size_t c = 0; c < marginal.share.size(); ++c) statistics[kShares + c] = marginal.share[c];

  // Raw within-cluster moments: all pairs (exchangeable), neighbouring rows (AR(1)), per
  // pair of positions (unstructured).
  const std::size_t d = static_cast<std::size_t>(data.position_count);
  // Independence has no slots, and this then points at the cross-product. That does no harm, as
  // the independence branch below adds no pairs.
  double* moments = &statistics[moments_at(data)];
  // Treats rows a and b alike, so callers need not order them; only the slot depends on the order
  // of the positions.
  auto add_pair = [&](std::size_t slot, double w, std::size_t a, std::size_t b) {
    const double ya = data.response[a], yb = data.response[b];
    moments[kMomentsPerSlot * slot] += w * ya * yb;
    moments[kMomentsPerSlot * slot + 1] += w * (ya + yb);
    moments[kMomentsPerSlot * slot + 2] += w;
  };
  double* gaps = structure == Structure::ar1 ? &statistics[gaps_at(data, structure)] : nullptr;
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    const double w = data.cluster_weight[k];
    const std::size_t begin = data.cluster_start[k], end = data.cluster_start[k + 1];
    switch (structure) {
      case Structure::independence: break;
      case Structure::exchangeable:
        // A cluster of 4 rows contributes 6 pairs, each with the full cluster weight, and a
        // cluster of one row contributes none.
        for (std::size_t a = begin; a < end; ++a) {
          for (std::size_t b = a + 1; b < end; ++b) add_pair(0, w, a, b);
        }
        break;
      case Structure::ar1:
        // A cluster of 4 rows gives 3 neighbouring pairs. Testing a + 1 < end avoids end - 1,
        // which would wrap for an unsigned end of 0.
        for (std::size_t a = begin; a + 1 < end; ++a) {
          const double gap = data.position[a + 1] - data.position[a];
          add_pair(0, w, a, a + 1);
          gaps[0] += w * gap;
          // Counted without the weight, because the driver only asks whether the total is zero.
          if (gap != std::floor(gap)) gaps[1] += 1.0;
        }
        break;
      case Structure::unstructured:
        for (std::size_t a = begin; a < end; ++a) {
          for (std::size_t b = a + 1; b < end; ++b) {
            std::size_t s = static_cast<std::size_t>(data.position_index[a]);
            std::size_t t = static_cast<std::size_t>(data.position_index[b]);
            // slot_of needs s < t, and its unsigned t - s - 1 would wrap otherwise. Rows may come
            // in either order within the cluster.
            if (s > t) std::swap(s, t);
            add_pair(slot_of(s, t, d), w, a, b);
          }
        }
        break;
    }
  }

  // Cross-product of [1 x], upper triangle row by row (unweighted: the rank is the design's).
  const std::size_t m = data.columns + 1;
  double* cross = &statistics[cross_product_at(data, structure)];
  // Entry 0 stays 1 throughout and stands for the intercept; the covariates overwrite the entries
  // after it.
  std::vector<double> row(m, 1.0);
  for (std::size_t r = 0; r < data.rows; ++r) {
    const double* x = data.row_covariates(r);
    for (std::size_t j = 0; j < data.columns; ++j) row[j + 1] = x[j];
    std::size_t at = 0;
    for (std::size_t i = 0; i < m; ++i) {
      // One covariate with the values 2 and 3 gives the entries 2, 5 and 13. check_rank unpacks
      // them in this same order, so the two loops must change together.
      for (std::size_t j = i; j < m; ++j) cross[at++] += row[i] * row[j];
    }
  }
  return statistics;
}

// Answers one request for one partition. It checks the arguments, builds the likelihood and thread
// pool on first use, and then evaluates. The results are this partition's share, in a form that
// adds up over partitions.
Status evaluate_partition(const Dataset& data, const PatternSet& patterns, Structure structure,
                          const LikelihoodOptions& options, unsigned threads, std::shared_ptr<PartitionCache>* cache,
                          int request, const std::vector<double>& natural, double target_per_cluster,
                          PartitionParts* parts) {
  // The range test relies on the gradient request having the lowest number and the refine request
  // the highest.
  if (request < kPartitionGradient || request > kPartitionRefine) {
    return fault(kInvalidArgument, "request is " + std::to_string(request) +
                                       "; give 0 (gradient), 1 (local gradient), 2 (scores) or 3 (refine)");
  }
  if (request == kPartitionRefine && !(std::isfinite(target_per_cluster) && target_per_cluster >= 0.0)) {
    return fault(kInvalidArgument, "the refine target is " + number_text(target_per_cluster) +
                                       "; give a finite number >= 0");
  }
  const std::size_t p = static_cast<std::size_t>(model_parameter_count(data, structure));
  if (natural.size() != p) {
    return fault(kLikelihoodWrongLength, "the parameter vector has " + std::to_string(natural.size()) +
                                             " entries; the partition's model has " + std::to_string(p));
  }
  // A change of likelihood kind or thread count rebuilds the cache. Data, patterns, structure and
  // the remaining options are not compared, so a cache must be kept to one such set.
  if (*cache == nullptr || (*cache)->kind != options.kind || (*cache)->threads != threads) {
    // The old entry is dropped before the new one is built. If a step below fails, the cache stays
    // empty and the next request starts over instead of meeting a half-built object.
    cache->reset();
    Status status = check_cluster_sizes(data, structure, options.kind);
    if (!status.ok()) return status;
    auto built = std::make_shared<PartitionCache>();
    status = Likelihood::create(data, patterns, structure, options, &built->likelihood);
    if (!status.ok()) return status;
    built->kind = options.kind;
    built->threads = threads;
    built->pool = std::make_unique<ThreadPool>(threads);
    *cache = std::move(built);
  }
  // Requests that find a fitting cache work on the same Likelihood object, so an evaluation after
  // a refine goes to the object that was refined.
  Likelihood& likelihood = (*cache)->likelihood;
  ThreadPool& pool = *(*cache)->pool;

  if (request == kPartitionRefine) {
    const double target = target_per_cluster * static_cast<double>(data.cluster_count());
    Status status = likelihood.refine(natural, pool, target, &parts->changed);
    // The value is computed after the refinement, so the caller gets the objective as it stands
    // with the refined likelihood.
    if (status.ok()) status = likelihood.negative_log_likelihood(natural, pool, &parts->nll);
    return status;
  }
  PatternGradients values;
  // The two gradient requests share one path and differ in the difference step alone; scores use
  // the ordinary step.
  const double step = request == kPartitionLocalGradient ? kLocalDifferenceStep : kDifferenceStep;
  Status status = likelihood.evaluate_gradient(natural, pool, &values, &parts->nll, &parts->gradient, step);
  // The plain gradient requests are complete here. Only scores go on to the outer products, which
  // cost p * p operations for each pattern.
  if (!status.ok() || request != kPartitionScores) return status;

  // The meat: sum over patterns of count x (w s)(w s)'.
  parts->score_outer.assign(p * p, 0.0);
  for (std::size_t pattern = 0; pattern < patterns.patterns.size(); ++pattern) {
    const double count = static_cast<double>(patterns.patterns[pattern].count());
    const double weight = patterns.patterns[pattern].weight;
    const double* score = &values.score[pattern * p];
    for (std::size_t i = 0; i < p; ++i) {
      // The weight enters squared but the count does not: the clusters of a pattern add separate
      // equal terms. With count 3, weight 2 and a score of 0.5 the term is 3 * 1 * 1 = 3.
      for (std::size_t j = 0; j < p; ++j) parts->score_outer[i * p + j] += count * (weight * score[i]) * (weight * score[j]);
    }
  }
  // The two error parts stay apart because each adds up over partitions; at_estimates combines
  // them once the totals are known.
  likelihood.nll_error_parts(values.values, &parts->nll_error_linear, &parts->nll_error_squares);
  return status;
}

// The shape model supplies column names, categories and positions, while the counts and sums come
// from statistics. Checks run first, then the start is chosen and mapped to theta, and run_fit
// drives the evaluator through the objective.
FitResult fit_partitions(const Dataset& shape, const std::vector<double>& positions, const FitSettings& settings,
                         const std::vector<double>& statistics, const PartitionEvaluator& evaluate) {
  const auto began = std::chrono::steady_clock::now();
  FitResult result;
  result.partitioned = true;
  // Each exit goes through here, so timing and status are set on every path. It moves result out,
  // and nothing may use result afterwards. On failure the estimates are cleared, while names and
  // counts filled in so far remain.
  auto finish = [&](Status status) -> FitResult {
    result.status = std::move(status);
    if (!result.status.ok()) {
      result.message = result.status.message;
      result.has_estimates = false;
      result.estimates.clear();
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return std::move(result);
  };
  // Without rows partition_statistic_count would be 0, and an empty statistics vector would match
  // the expected length.
  if (shape.rows == 0) return finish(fault(kInvalidArgument, "the shape model has no data"));
  const Structure structure = settings.structure;
  result.names = model_parameter_names(shape, structure);
  result.parameters = model_parameter_count(shape, structure);
  result.categories = shape.categories;
  result.likelihood = settings.likelihood.kind;
  result.threads = 0;

  // Must precede the reads below: it establishes the vector's length, its finite entries and
  // positive counts, on which the conversions and the offset of the cross-product depend.
  Status status = check_statistics(shape, structure, settings.likelihood.kind, positions, statistics);
  if (!status.ok()) return finish(status);
  result.observations = static_cast<long>(statistics[kRows]);
  result.clusters = static_cast<std::size_t>(statistics[kClusters]);
  result.patterns = static_cast<std::size_t>(statistics[kPatterns]);
  status = check_rank(shape, &statistics[cross_product_at(shape, structure)], shape.columns + 1);
  if (!status.ok()) return finish(status);
  status = check_cluster_sizes(shape, structure, settings.likelihood.kind);
  if (!status.ok()) return finish(status);
  const ParameterLayout layout = model_layout(shape, structure);
  status = check_layout(layout);
  if (!status.ok()) return finish(status);

  std::vector<double> natural;
  if (settings.has_start) {
    status = check_start(shape, structure, settings.start);
    if (!status.ok()) return finish(status);
    natural = settings.start;
  } else {
    natural = start_of_statistics(shape, structure, statistics);
  }
  std::vector<double> theta_start;
  // A default start may lie on the edge, such as an exchangeable correlation of 0, and start_theta
  // moves it inside. What it still refuses is reported under the start's own code with the reason
  // appended.
  status = start_theta(layout, natural, theta_start);
  if (!status.ok()) return finish(fault(kStartInadmissible, "the start cannot be used: " + status.message));

  PartitionObjective objective(evaluate, settings.likelihood.kind, statistics[kClusters]);
  status = run_fit(objective, layout, settings, theta_start, &result);
  // A lasting evaluator fault takes precedence over whatever run_fit returned, so the caller sees
  // the original cause.
  if (!objective.fault_status().ok()) status = objective.fault_status();
  if (!status.ok()) return finish(status);
  return finish(ok_status());
}

}  // namespace velmor::engine
