// The engine's likelihood: independence against products of normal probabilities
// computed here with erfc; exchangeable, AR(1) and unstructured against the library's
// own negative log-likelihoods (nllkexch, nllkexchord, nllkar1, nllkarord, nllkunstr,
// nllkunstrord, with the module variables set as a fitting driver sets them) on the
// Ohio data and an ordinal recoding of it; large clusters under uncorrelated models
// against the product of their marginals (the first-order approximation is exact
// there); one pattern per cluster against the 32 Ohio patterns; the same bits for 1, 2
// and 7 threads; the faults.
#include "likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "velmor.h"

namespace velmor::engine {
namespace {

using testing::Built;
using testing::RawData;
using testing::build;

// Each row carries two covariates stored flat, so covariates[2 * i] is the age of row i and
// covariates[2 * i + 1] its smoke value. Tests below index the vector this way, so a change of
// column order breaks them.
RawData ohio(bool ordinal) { return testing::ohio_data(VELMOR_EXAMPLE_DATA_DIR, ordinal); }

// The erfc form keeps its relative accuracy in the lower tail. At v = -7.5 the value is about
// 3e-14, and 0.5 * (1 + erf(v / sqrt 2)) would lose most of its digits to cancellation.
double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }

// The library's module variables for a data set of consecutive clusters, as a driver
// sets them; released on destruction.
struct ModuleData {
  // The library counts from 1, so element 0 of each vector is a filler. The module variables point
  // straight into these buffers, so the vectors must not be resized, and the object must outlive
  // every library call that reads them.
  std::vector<int> responses, sizes, starts;
  // Indexed [1..n][1..columns]. Row 0 and column 0 are allocated but not filled.
  double** rows = nullptr;

  // Fills the 1-based copies first and publishes their addresses last. The module variables are
  // global, so keep one object alive at a time: a second one would redirect them, and the
  // destructor of either would null the pointers.
  explicit ModuleData(const Dataset& data) {
    const int n = static_cast<int>(data.rows), columns = static_cast<int>(data.columns);
    rows = dmatrix(n + 1, columns + 1);
    responses.assign(n + 1, 0);
    for (int i = 1; i <= n; ++i) {
      responses[i] = data.response[i - 1];
      // Both indices shift by one: rows[1][1] is the first covariate of data row 0.
      for (int j = 1; j <= columns; ++j) rows[i][j] = data.row_covariates(i - 1)[j - 1];
    }
    const int clusters = static_cast<int>(data.cluster_count());
    sizes.assign(clusters + 1, 0);
    starts.assign(clusters + 1, 0);
    for (int k = 1; k <= clusters; ++k) {
      sizes[k] = static_cast<int>(data.cluster_size(k - 1));
      // cluster_start holds 0-based rows, the library wants 1-based ones. With clusters of four,
      // the second cluster starts at row 4 here and at 5 there.
      starts[k] = static_cast<int>(data.cluster_start[k - 1]) + 1;
    }
    ::nn = n;
    ::nc = columns;
    ::norc = data.kind == ResponseKind::ordinal ? data.categories : 0;
    ::x = rows;
    ::y = responses.data();
    ::ncl = clusters;
    ::dvec = sizes.data();
    ::dstart = starts.data();
    ::dmax = static_cast<int>(data.largest_cluster);
    ::d = static_cast<int>(data.largest_cluster);
  }
  // rows[0] has to be freed before rows, because it is read through that array. Afterwards the
  // global pointers are nulled so that they don't dangle, while the counts keep their last values
  // until the next object overwrites them.
  ~ModuleData() {
    std::free(rows[0]);
    std::free(rows);
    ::x = nullptr;
    ::y = ::dvec = ::dstart = nullptr;
  }
};

// Takes the data from the module variables, so a ModuleData for the same data set must be alive
// during the call. The parameters are copied into a 1-based array, and np counts them without the
// filler element.
double library_nll(Structure structure, bool ordinal, const std::vector<double>& natural) {
  std::vector<double> b(natural.size() + 1);
  for (std::size_t i = 0; i < natural.size(); ++i) b[i + 1] = natural[i];
  const int np = static_cast<int>(natural.size());
  // A structure without a branch below, such as independence, leaves the NaN in place, and a NaN
  // reference makes EXPECT_NEAR fail instead of passing by accident.
  double result = NAN;
  if (structure == Structure::exchangeable) (ordinal ? nllkexchord : nllkexch)(np, b.data(), &result);
  if (structure == Structure::ar1) (ordinal ? nllkarord : nllkar1)(np, b.data(), &result);
  if (structure == Structure::unstructured) (ordinal ? nllkunstrord : nllkunstr)(np, b.data(), &result);
  return result;
}

struct LibraryRow {
  const char* name;
  Structure structure;
  bool ordinal;
  // Order: the intercept (binary) or the two cut-points (ordinal), the age and smoke coefficients,
  // then the correlations. Exchangeable and AR(1) have one correlation. Unstructured has six for
  // clusters of four, row by row: r12, r13, r14, r23, r24, r34.
  std::vector<double> natural;
};

TEST(EngineLikelihood, AgreesWithTheLibraryLikelihoodsOnOhio) {
  const std::vector<LibraryRow> rows = {
      {"exchangeable binary, rho 0.5", Structure::exchangeable, false, {-1.1, -0.08, 0.15, 0.5}},
      {"exchangeable binary, rho 0", Structure::exchangeable, false, {-0.9, 0.1, 0.3, 0.0}},
      {"exchangeable binary, rho 0.9", Structure::exchangeable, false, {-1.5, -0.2, 0.4, 0.9}},
      {"exchangeable ordinal", Structure::exchangeable, true, {-0.4, 1.2, 0.3, -0.2, 0.45}},
      {"AR(1) binary, rho 0.6", Structure::ar1, false, {-1.2, -0.1, 0.2, 0.6}},
      {"AR(1) binary, rho -0.3", Structure::ar1, false, {-1.0, 0.05, 0.1, -0.3}},
      {"AR(1) ordinal", Structure::ar1, true, {-0.3, 1.1, 0.2, -0.25, 0.7}},
      {"unstructured binary", Structure::unstructured, false,
       {-1.1, -0.1, 0.2, 0.55, 0.45, 0.4, 0.6, 0.5, 0.65}},
      {"unstructured binary, some negative", Structure::unstructured, false,
       {-0.8, 0.2, -0.1, 0.3, -0.2, 0.1, 0.4, 0.25, -0.15}},
      {"unstructured ordinal", Structure::unstructured, true,
       {-0.5, 1.0, 0.25, -0.3, 0.5, 0.4, 0.35, 0.55, 0.45, 0.6}},
  };
  ThreadPool pool(3);
  for (const LibraryRow& row : rows) {
    const Built built = build(ohio(row.ordinal), row.structure);
    // In the binary data, 2^4 response sequences times two smoke values give the 32 patterns. The
    // recoded responses must group the clusters into as many.
    ASSERT_EQ(built.patterns.patterns.size(), 32u) << row.name;
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &likelihood).ok()) << row.name;
    // Checks the table row itself: a vector of the wrong length would otherwise show up as a fault
    // of the evaluation.
    ASSERT_EQ(likelihood.parameter_count(), static_cast<int>(row.natural.size())) << row.name;
    double nll = 0;
    const Status status = likelihood.negative_log_likelihood(row.natural, pool, &nll);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    // Set up after the engine has been evaluated, so the engine's value can't depend on these
    // module variables. The object dies at the end of each pass, before the next data set is
    // built.
    ModuleData module(built.data);
    const double reference = library_nll(row.structure, row.ordinal, row.natural);
    // The tolerance is relative: two independent summations over all clusters round differently,
    // so equal bits can't be expected.
    EXPECT_NEAR(nll, reference, 1e-12 * std::fabs(reference)) << row.name;
  }
}

// AR(1) with the ages as positions: whole gaps of 1, so the same matrices as by place.
TEST(EngineLikelihood, Ar1PositionsWithUnitGapsMatchPlaces) {
  RawData raw = ohio(false);
  // Ages run from -2 to 1 in steps of 1. Only the differences enter the correlation, so neighbours
  // get rho^1 and the first and last observation rho^3, as they do by place.
  for (std::size_t row = 0; row < raw.response.size(); ++row) raw.position.push_back(raw.covariates[2 * row]);
  const Built built = build(raw, Structure::ar1);
  Likelihood likelihood;
  ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::ar1, {}, &likelihood).ok());
  const std::vector<double> natural = {-1.2, -0.1, 0.2, 0.6};
  ThreadPool pool(2);
  double nll = 0;
  ASSERT_TRUE(likelihood.negative_log_likelihood(natural, pool, &nll).ok());
  ModuleData module(built.data);
  const double reference = library_nll(Structure::ar1, false, natural);
  EXPECT_NEAR(nll, reference, 1e-12 * reference);
}

// P(l1 < Z1 < u1, l2 < Z2 < u2) for correlation c, by Simpson's rule over z1 of
// phi(z1) [Phi((u2 - c z1) / s) - Phi((l2 - c z1) / s)], s = sqrt(1 - c^2).
double bivariate_rectangle(double l1, double u1, double l2, double u2, double c) {
  // Simpson's rule needs an even number of intervals. The ranges passed below are about 6 wide,
  // which makes a step of about 3e-4.
  const int intervals = 20000;
  // Needs |c| < 1: at c = 1 or -1, s is 0 and the integrand divides by it.
  const double h = (u1 - l1) / intervals, s = std::sqrt(1 - c * c);
  double sum = 0;
  for (int i = 0; i <= intervals; ++i) {
    const double z = l1 + i * h;
    // Given Z1 = z, Z2 is normal with mean c z and standard deviation s, so the inner integral
    // reduces to a difference of two normal probabilities.
    const double f = std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI) *
                     (normal_cdf((u2 - c * z) / s) - normal_cdf((l2 - c * z) / s));
    // Simpson weights: 1 at both ends, 4 at odd points, 2 at the other even ones. Four intervals
    // would give 1, 4, 2, 4, 1.
    sum += (i == 0 || i == intervals ? 1 : i % 2 == 1 ? 4 : 2) * f;
  }
  return sum * h / 3;
}

// AR(1) over fractional position gaps: pairs whose probability is a bivariate normal
// rectangle with correlation rho^gap, to the accuracy (1e-6) asked of the integration.
TEST(EngineLikelihood, Ar1FractionalGapsGiveBivariateRectangles) {
  struct Row {
    double gap;
    double first_response, second_response;
  };
  // With rho = 0.64 these gaps give correlations of 0.8, 0.32768, about 0.572 and 0.262144. The
  // four rows also cover the four combinations of two binary responses.
  const std::vector<Row> rows = {{0.5, 1, 1}, {2.5, 1, 0}, {1.25, 0, 0}, {3.0, 0, 1}};
  RawData raw;
  raw.columns = 1;
  raw.names = {"x"};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    for (int t = 0; t < 2; ++t) {
      raw.cluster.push_back(static_cast<std::int64_t>(k));
      raw.position.push_back(t == 0 ? 0.0 : rows[k].gap);
      // The covariates differ between clusters, so no two pairs share a pattern. The checks below
      // need that, because they match pattern k with row k.
      raw.covariates.push_back(0.3 * k - 0.4 * t);
      raw.response.push_back(t == 0 ? rows[k].first_response : rows[k].second_response);
    }
  }
  const double intercept = -0.2, slope = 0.9, rho = 0.64;
  const Built built = build(raw, Structure::ar1);
  Likelihood likelihood;
  ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::ar1, {}, &likelihood).ok());
  ThreadPool pool(2);
  PatternValues values;
  double nll = 0;
  const Status status = likelihood.evaluate({intercept, slope, rho}, pool, &values, &nll);
  ASSERT_TRUE(status.ok()) << status.message;
  // A merged pair would shorten this vector and shift the indices, so the size is checked before
  // the loop reads it by row.
  ASSERT_EQ(values.probability.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    double lower[2], upper[2];
    for (int t = 0; t < 2; ++t) {
      // Each cluster has two rows, so observation t of pair k is row 2k + t. For k = 1, t = 1 the
      // covariate is 0.3 - 0.4 = -0.1 and eta is -0.2 - 0.09 = -0.29.
      const double eta = intercept + slope * raw.covariates[2 * k + t];
      const bool event = raw.response[2 * k + t] == 1;
      // An event means the latent variable lies below eta, a non-event above it. The outer ends
      // stop at 6 in absolute value, and the mass beyond, about 1e-9 on each side, is far below
      // the tolerance.
      lower[t] = event ? -6 : eta;
      upper[t] = event ? eta : 6;
    }
    const double reference =
        bivariate_rectangle(lower[0], upper[0], lower[1], upper[1], std::pow(rho, rows[k].gap));
    EXPECT_NEAR(values.probability[k], reference, 1e-6) << "gap " << rows[k].gap;  // accuracy asked
  }
  // A negative correlation has no fractional powers.
  EXPECT_EQ(likelihood.evaluate({intercept, slope, -0.5}, pool, &values, &nll).code, kLikelihoodInadmissible);
  // nll still held the finite value of the successful call above, so this shows that a failing
  // call overwrites it.
  EXPECT_TRUE(std::isnan(nll));
}

struct IndependenceRow {
  const char* name;
  bool ordinal;
  // Intercept or two cut-points, then the age and smoke coefficients. There is no correlation at
  // the end.
  std::vector<double> natural;
};

TEST(EngineLikelihood, IndependenceIsAProductOfNormalProbabilities) {
  const std::vector<IndependenceRow> rows = {
      {"binary", false, {-1.1, -0.08, 0.15}},
      {"binary, far tail", false, {-7.5, 0.3, 0.5}},
      {"ordinal", true, {-0.4, 1.2, 0.3, -0.2}},
  };
  ThreadPool pool(2);
  for (const IndependenceRow& row : rows) {
    const RawData raw = ohio(row.ordinal);
    const Built built = build(raw, Structure::independence);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::independence, {}, &likelihood).ok());
    double nll = 0;
    const Status status = likelihood.negative_log_likelihood(row.natural, pool, &nll);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    double reference = 0;
    for (std::size_t i = 0; i < raw.response.size(); ++i) {
      const double age = raw.covariates[2 * i], smoke = raw.covariates[2 * i + 1];
      double p = 0;
      if (!row.ordinal) {
        const double eta = row.natural[0] + row.natural[1] * age + row.natural[2] * smoke;
        // Phi(-eta) replaces 1 - Phi(eta), which would cancel when eta is large.
        p = raw.response[i] == 1 ? normal_cdf(eta) : normal_cdf(-eta);
      } else {
        const double eta = row.natural[2] * age + row.natural[3] * smoke;
        const int c = static_cast<int>(raw.response[i]);
        // natural[c - 1] is the cut-point above category c and natural[c - 2] the one below it.
        // Category 2 gets Phi(1.2 + eta) - Phi(-0.4 + eta). Category 3 has no upper cut-point:
        // natural[2] is already the age coefficient, hence the test on c.
        const double upper = c == 3 ? 1.0 : normal_cdf(row.natural[c - 1] + eta);
        const double lower = c == 1 ? 0.0 : normal_cdf(row.natural[c - 2] + eta);
        // The top category is taken as an upper tail directly, because 1 - lower would lose digits
        // when the probability is small.
        p = c == 3 ? normal_cdf(-(row.natural[1] + eta)) : upper - lower;
      }
      reference -= std::log(p);
    }
    EXPECT_NEAR(nll, reference, 1e-12 * reference) << row.name;
  }
}

// Clusters of 9 and 12 observations: with no correlation the first-order approximation
// over the drawn orders is the product of the marginals of the +-6 rectangles, to the
// accuracy (1e-6) its exact integrations are asked for.
TEST(EngineLikelihood, LargeUncorrelatedClustersAreProductsOfMarginals) {
  RawData raw;
  raw.columns = 1;
  raw.names = {"x"};
  // Sizes alternate between 9 and 12, so one likelihood has to handle clusters shorter than the
  // largest.
  for (int k = 0; k < 6; ++k) {
    const int size = k % 2 == 0 ? 9 : 12;
    for (int t = 0; t < size; ++t) {
      raw.cluster.push_back(k);
      // The shift by 0.3 k keeps clusters of equal size from sharing a pattern. The cluster ids 0
      // to 5 serve as indices into the reference below.
      raw.covariates.push_back(0.1 * t - 0.3 * k);
      raw.response.push_back((t * 7 + k) % 3 == 0 ? 1 : 0);
    }
  }
  const double intercept = 0.2, slope = 0.7;
  std::vector<double> reference(6, 1.0);  // per cluster, which is its own pattern
  for (std::size_t i = 0; i < raw.response.size(); ++i) {
    const double eta = intercept + slope * raw.covariates[i];
    // The marginals are cut at 6 in absolute value like the rectangles they are compared with, so
    // the tail mass is subtracted on the side that an open interval would include.
    reference[raw.cluster[i]] *= raw.response[i] == 1 ? normal_cdf(eta) - normal_cdf(-6) : normal_cdf(6) - normal_cdf(eta);
  }
  struct Row {
    const char* name;
    Structure structure;
    std::vector<double> correlations;
  };
  // The unstructured model takes its correlations from the largest cluster: 12 * 11 / 2 = 66.
  const std::vector<Row> rows = {{"AR(1)", Structure::ar1, {0.0}},
                                 {"unstructured", Structure::unstructured, std::vector<double>(66, 0.0)}};
  ThreadPool pool(2);
  for (const Row& row : rows) {
    const Built built = build(raw, row.structure);
    // Both get the same data and default options. The second is first evaluated at the correlated
    // point, so the equality at the end also shows that the earlier evaluation of the first leaves
    // no trace in its result.
    Likelihood first, second;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &first).ok()) << row.name;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &second).ok()) << row.name;
    // The slope and intercept fill indices 0 and 1, so natural[2] is the first correlation: rho
    // for AR(1), r12 for unstructured. Changing r12 alone to 0.4 leaves the matrix positive
    // definite.
    std::vector<double> natural = {intercept, slope};
    natural.insert(natural.end(), row.correlations.begin(), row.correlations.end());
    double a = 0, b = 0;
    PatternValues values;
    const Status status = first.evaluate(natural, pool, &values, &a);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    ASSERT_EQ(values.probability.size(), reference.size()) << row.name;
    // Within the accuracy the approximation's exact integrations are asked for.
    for (std::size_t k = 0; k < reference.size(); ++k) {
      EXPECT_NEAR(values.probability[k], reference[k], 1e-6) << row.name << ", cluster " << k;
    }
    // A correlated point: the same bits from two likelihoods built alike.
    natural[2] = 0.4;
    ASSERT_TRUE(first.negative_log_likelihood(natural, pool, &a).ok()) << row.name;
    ASSERT_TRUE(second.negative_log_likelihood(natural, pool, &b).ok()) << row.name;
    // This checks repeatability, not accuracy: no reference value is computed for the correlated
    // point.
    EXPECT_EQ(a, b) << row.name;
  }
}

// One pattern per cluster (537) gives the value of the 32 Ohio patterns.
TEST(EngineLikelihood, PatternsGiveTheValueOfAllClusters) {
  const std::vector<LibraryRow> rows = {
      {"independence", Structure::independence, false, {-1.1, -0.08, 0.15}},
      {"exchangeable", Structure::exchangeable, false, {-1.1, -0.08, 0.15, 0.5}},
      {"AR(1)", Structure::ar1, false, {-1.2, -0.1, 0.2, 0.6}},
      {"unstructured", Structure::unstructured, false, {-1.1, -0.1, 0.2, 0.55, 0.45, 0.4, 0.6, 0.5, 0.65}},
  };
  ThreadPool pool(4);
  for (const LibraryRow& row : rows) {
    const Built built = build(ohio(false), row.structure);
    ASSERT_EQ(built.patterns.patterns.size(), 32u) << row.name;
    // Built by hand in place of the grouped set. pattern_of_cluster must index patterns, and here
    // cluster k is simply the one member of pattern k.
    PatternSet every_cluster;
    for (std::size_t k = 0; k < built.data.cluster_count(); ++k) {
      Pattern pattern;
      pattern.clusters = {k};
      every_cluster.patterns.push_back(pattern);
      every_cluster.pattern_of_cluster.push_back(k);
    }
    ASSERT_EQ(every_cluster.patterns.size(), 537u);
    Likelihood by_pattern, by_cluster;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &by_pattern).ok()) << row.name;
    ASSERT_TRUE(Likelihood::create(built.data, every_cluster, row.structure, {}, &by_cluster).ok()) << row.name;
    double a = 0, b = 0;
    ASSERT_TRUE(by_pattern.negative_log_likelihood(row.natural, pool, &a).ok()) << row.name;
    ASSERT_TRUE(by_cluster.negative_log_likelihood(row.natural, pool, &b).ok()) << row.name;
    // Equal bits are not expected: multiplying a term by its count rounds differently from adding
    // that term once per cluster.
    EXPECT_NEAR(a, b, 1e-12 * b) << row.name;
  }
}

TEST(EngineLikelihood, SameBitsForOneTwoAndSevenThreads) {
  const std::vector<LibraryRow> rows = {
      {"independence", Structure::independence, false, {-1.1, -0.08, 0.15}},
      {"exchangeable", Structure::exchangeable, false, {-1.1, -0.08, 0.15, 0.5}},
      {"AR(1) ordinal", Structure::ar1, true, {-0.3, 1.1, 0.2, -0.25, 0.7}},
      {"unstructured", Structure::unstructured, false, {-1.1, -0.1, 0.2, 0.55, 0.45, 0.4, 0.6, 0.5, 0.65}},
  };
  // Seven doesn't divide the 32 patterns, so the threads can't all get equal shares.
  ThreadPool one(1), two(2), seven(7);
  for (const LibraryRow& row : rows) {
    const Built built = build(ohio(row.ordinal), row.structure);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &likelihood).ok()) << row.name;
    PatternValues serial, values;
    double serial_nll = 0, nll = 0;
    ASSERT_TRUE(likelihood.evaluate(row.natural, one, &serial, &serial_nll).ok()) << row.name;
    for (ThreadPool* pool : {&two, &seven}) {
      ASSERT_TRUE(likelihood.evaluate(row.natural, *pool, &values, &nll).ok()) << row.name;
      // memcmp compares representations, so it would tell 0.0 from -0.0, which == treats as equal.
      EXPECT_EQ(std::memcmp(&nll, &serial_nll, sizeof nll), 0) << row.name << ", " << pool->thread_count();
      EXPECT_EQ(values.term, serial.term) << row.name << ", " << pool->thread_count();
      EXPECT_EQ(values.probability, serial.probability) << row.name << ", " << pool->thread_count();
    }
    // The per-pattern values hang together: term = count x (-log p), p = exp(log p).
    for (std::size_t p = 0; p < serial.term.size(); ++p) {
      const double count = static_cast<double>(built.patterns.patterns[p].count());
      // The logarithm is recomputed here from the rounded probability, so the check allows a few
      // units in the last place where the thread comparisons above demand equality.
      EXPECT_DOUBLE_EQ(serial.term[p], -count * std::log(serial.probability[p])) << row.name << ", pattern " << p;
    }
  }
}

// Case weights multiply a cluster's term.
TEST(EngineLikelihood, WeightsMultiplyTheTerms) {
  RawData raw = ohio(false);
  RawData weighted = raw;
  // Weights are given per row but depend only on the cluster id, so all rows of a cluster agree: 2
  // for even ids, 1 for odd ones.
  for (std::size_t row = 0; row < raw.response.size(); ++row) weighted.weight.push_back(raw.cluster[row] % 2 == 0 ? 2.0 : 1.0);
  const std::vector<double> natural = {-1.1, -0.08, 0.15, 0.5};
  ThreadPool pool(2);
  const Built plain = build(raw, Structure::exchangeable);
  const Built heavy = build(weighted, Structure::exchangeable);
  Likelihood a, b;
  ASSERT_TRUE(Likelihood::create(plain.data, plain.patterns, Structure::exchangeable, {}, &a).ok());
  ASSERT_TRUE(Likelihood::create(heavy.data, heavy.patterns, Structure::exchangeable, {}, &b).ok());
  PatternValues values;
  double unweighted = 0, nll = 0;
  ASSERT_TRUE(a.evaluate(natural, pool, &values, &unweighted).ok());
  ASSERT_TRUE(b.evaluate(natural, pool, &values, &nll).ok());
  // Reference: the unweighted value plus the even clusters' terms once more, from the
  // per-cluster probabilities of the unweighted patterns.
  PatternValues per_pattern;
  ASSERT_TRUE(a.evaluate(natural, pool, &per_pattern, &unweighted).ok());
  double reference = unweighted;
  for (std::size_t k = 0; k < plain.data.cluster_count(); ++k) {
    // Weight 2 equals the term counted once in the total plus once more here: a cluster with p =
    // 0.25 goes from 1.386 to 2.773. Parity is taken from cluster_id, not from the index k,
    // because the weights were assigned by id.
    if (plain.data.cluster_id[k] % 2 == 0) reference -= per_pattern.log_probability[plain.patterns.pattern_of_cluster[k]];
  }
  // Only the totals are compared, so the check holds however the weighted clusters are grouped
  // into patterns.
  EXPECT_NEAR(nll, reference, 1e-12 * reference);
}

struct FaultRow {
  const char* name;
  Structure structure;
  bool ordinal;
  std::vector<double> natural;
  int code;
};

TEST(EngineLikelihood, FaultsAreCodesNeverValues) {
  // In the row that is not positive definite, r12 = r13 = 0.9 and r23 = -0.9. Each entry is
  // admissible alone, but the leading 3 x 3 determinant is 1 - 1.458 - 2.43 = -2.888. In the
  // probability 0 rows, an intercept of 1e300 makes Phi(eta) equal 1, which leaves nothing for a
  // response of 0.
  const std::vector<FaultRow> rows = {
      {"too short", Structure::exchangeable, false, {-1.1, -0.08, 0.15}, kLikelihoodWrongLength},
      {"too long", Structure::independence, false, {-1.1, -0.08, 0.15, 0.5}, kLikelihoodWrongLength},
      {"NaN coefficient", Structure::ar1, false, {-1.1, NAN, 0.15, 0.5}, kLikelihoodNonFiniteParameter},
      {"infinite intercept", Structure::independence, false, {INFINITY, 0, 0}, kLikelihoodNonFiniteParameter},
      {"exchangeable rho 1", Structure::exchangeable, false, {-1.1, -0.08, 0.15, 1.0}, kLikelihoodInadmissible},
      {"exchangeable rho below 0", Structure::exchangeable, false, {-1.1, -0.08, 0.15, -0.1},
       kLikelihoodInadmissible},
      {"AR(1) rho -1", Structure::ar1, false, {-1.1, -0.08, 0.15, -1.0}, kLikelihoodInadmissible},
      {"cut-points tied", Structure::exchangeable, true, {0.5, 0.5, 0.3, -0.2, 0.45}, kLikelihoodInadmissible},
      {"cut-points decreasing", Structure::independence, true, {1.0, -0.5, 0.3, -0.2}, kLikelihoodInadmissible},
      {"correlation 1", Structure::unstructured, false, {-1.1, -0.1, 0.2, 1.0, 0.4, 0.4, 0.6, 0.5, 0.65},
       kLikelihoodInadmissible},
      {"matrix not positive definite", Structure::unstructured, false,
       {-1.1, -0.1, 0.2, 0.9, 0.9, 0.0, -0.9, 0.0, 0.0}, kLikelihoodInadmissible},
      {"independence probability 0", Structure::independence, false, {1e300, 0, 0}, kProbabilityNotPositive},
      {"exchangeable probability 0", Structure::exchangeable, false, {1e300, 0, 0, 0.3}, kProbabilityNotPositive},
  };
  ThreadPool pool(7);
  for (const FaultRow& row : rows) {
    const Built built = build(ohio(row.ordinal), row.structure);
    Likelihood likelihood;
    // Construction succeeds for every row: these faults lie in the parameters and appear at
    // evaluation.
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &likelihood).ok()) << row.name;
    // Starts as an ordinary number, so the NaN found below must have been written by the failing
    // call.
    double nll = 0;
    const Status status = likelihood.negative_log_likelihood(row.natural, pool, &nll);
    EXPECT_EQ(status.code, row.code) << row.name << ": " << status.message;
    EXPECT_FALSE(status.message.empty()) << row.name;
    EXPECT_TRUE(std::isnan(nll)) << row.name;
  }
}

// Clusters of 20 exceed the approximation's matrices: refused when the likelihood is built.
TEST(EngineLikelihood, RefusesClustersBeyondTheApproximation) {
  RawData raw;
  raw.columns = 1;
  raw.names = {"x"};
  for (int t = 0; t < 20; ++t) {
    // All 20 rows share one id and form a single cluster. Alternating responses make both values
    // occur.
    raw.cluster.push_back(1);
    raw.covariates.push_back(0.1 * t);
    raw.response.push_back(t % 2);
  }
  for (Structure structure : {Structure::ar1, Structure::unstructured}) {
    const Built built = build(raw, structure);
    Likelihood likelihood;
    EXPECT_EQ(Likelihood::create(built.data, built.patterns, structure, {}, &likelihood).code, kClusterTooLarge)
        << structure_name(structure);
  }
  // The same cluster is accepted under the exchangeable structure, so the refusal above comes from
  // the structure and not from the data.
  const Built built = build(raw, Structure::exchangeable);
  Likelihood likelihood;
  EXPECT_TRUE(Likelihood::create(built.data, built.patterns, Structure::exchangeable, {}, &likelihood).ok());
}

}  // namespace
}  // namespace velmor::engine
