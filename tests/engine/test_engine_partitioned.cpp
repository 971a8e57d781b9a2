// Fits over partitions through the public C interface: each simulated data set
// (tests/data/sim_*.csv, binary and ordinal under exchangeable, AR(1) and unstructured
// correlations of three positions, y ~ x1 + x2 with the position column t) is split by
// cluster into 1, 2 and 5 partitions of consecutive clusters, each held by a model of its
// own; velmor_partitioned_fit_run runs on a callback that evaluates the partitions in
// order and sums their parts, and its result is checked against velmor_fit_run on the
// whole data, an independent computation of the same maximum (one likelihood over all
// patterns, sums in pattern order): estimates within 1e-8 (both fits end with a Newton
// step on the observed information, so where the minimiser stopped does not matter),
// model-based and robust standard
// errors within 1e-6 relative, nll, AIC and BIC within 1e-9 relative, the nll error figure
// within 1e-2 relative, the counts of rows and clusters equal, the row predictions refused.
// Ohio under the exact unstructured likelihood of four positions (lattice rules refined
// per partition) agrees within the error figures. Faults: a callback that fails on its third request ends the fit with its code and
// message; partitions whose layouts disagree (categories, response kind, positions) or whose
// data leave a category unused or a covariate constant are rejected with a message naming
// it, while one partition may lack a category that another holds.
#include "velmor_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../numeric_csv.h"

namespace {

constexpr double kEstimateTolerance = 1e-8;     // absolute
constexpr double kStandardErrorTolerance = 1e-6;  // relative
constexpr double kNllTolerance = 1e-9;          // relative
// The error figure sums estimates of each cluster's error that move with the estimates'
// last digits (AR(1): about 5e-11 in all, seen to differ by 3e-4 relative).
constexpr double kNllErrorTolerance = 1e-2;     // relative
constexpr int kThreads = 2;

using velmor::testing::NumericCsv;
using velmor::testing::read_numeric_csv;

struct DataSet {
  const char* file;  // in VELMOR_TEST_DATA_DIR
  bool ordinal;
  int structure;
  int likelihood = VELMOR_LIKELIHOOD_EXACT;
};

// The rows of one data set, by cluster in file order.
struct Rows {
  std::vector<double> response, covariates, position;
  std::vector<std::int64_t> cluster;
  std::size_t size() const { return response.size(); }
};

// Rows of a table: response, two covariates, position and cluster id by column name.
Rows read_rows(const std::string& path, const char* response, const char* first, const char* second,
               const char* position) {
  const NumericCsv table = read_numeric_csv(path);
  Rows rows;
  for (std::size_t i = 0; i < table.rows; ++i) {
    rows.response.push_back(table.column(response)[i]);
    rows.covariates.push_back(table.column(first)[i]);
    rows.covariates.push_back(table.column(second)[i]);
    rows.position.push_back(table.column(position)[i]);
    rows.cluster.push_back(static_cast<std::int64_t>(table.column("id")[i]));
  }
  return rows;
}

// A simulated set: y ~ x1 + x2 at positions t.
Rows read_rows(const std::string& file) {
  return read_rows(std::string(VELMOR_TEST_DATA_DIR) + "/" + file, "y", "x1", "x2", "t");
}

// Rows [begin, end) of a table.
Rows slice(const Rows& rows, std::size_t begin, std::size_t end) {
  Rows part;
  part.response.assign(rows.response.begin() + begin, rows.response.begin() + end);
  part.covariates.assign(rows.covariates.begin() + 2 * begin, rows.covariates.begin() + 2 * end);
  part.position.assign(rows.position.begin() + begin, rows.position.begin() + end);
  part.cluster.assign(rows.cluster.begin() + begin, rows.cluster.begin() + end);
  return part;
}

// The first row of each of count partitions of consecutive clusters, about equal in size,
// and the end.
std::vector<std::size_t> partition_bounds(const Rows& rows, std::size_t count) {
  std::vector<std::size_t> cluster_begins;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == 0 || rows.cluster[i] != rows.cluster[i - 1]) cluster_begins.push_back(i);
  }
  std::vector<std::size_t> bounds;
  for (std::size_t k = 0; k < count; ++k) bounds.push_back(cluster_begins[k * cluster_begins.size() / count]);
  bounds.push_back(rows.size());
  return bounds;
}

std::vector<double> distinct_positions(const Rows& rows) {
  std::vector<double> positions = rows.position;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

struct ModelDeleter {
  void operator()(velmor_model* model) const { velmor_model_free(model); }
};
struct FitDeleter {
  void operator()(velmor_fit* fit) const { velmor_fit_free(fit); }
};
using Model = std::unique_ptr<velmor_model, ModelDeleter>;
using Fit = std::unique_ptr<velmor_fit, FitDeleter>;

const char* const kNames[] = {"x1", "x2"};

// A model of rows; a partition (partition_positions not null) is marked before its data.
Model make_model(const Rows& rows, bool ordinal, int categories, int structure, int likelihood,
                 const std::vector<double>* partition_positions, std::string* fault) {
  Model model(velmor_model_create());
  int code = 0;
  if (partition_positions != nullptr) {
    code = velmor_model_set_partition(model.get(), partition_positions->size(), partition_positions->data());
  }
  if (code == 0) {
    code = velmor_model_set_data(model.get(), ordinal ? VELMOR_ORDINAL : VELMOR_BINARY, categories, rows.size(), 2,
                                 rows.response.data(), rows.covariates.data(), kNames, rows.cluster.data(),
                                 rows.position.data(), nullptr);
  }
  if (code == 0) code = velmor_model_set_structure(model.get(), structure);
  if (code == 0) code = velmor_model_set_likelihood(model.get(), likelihood);
  if (code == 0) code = velmor_model_set_threads(model.get(), kThreads);
  if (code != 0) *fault = "code " + std::to_string(code) + ": " + velmor_model_message(model.get());
  return model;
}

// The driver's side: the partitions' models, evaluated in order, their parts summed.
struct Partitions {
  std::vector<Model> models;
  int calls = 0;
  int fail_at_call = -1;  // a callback that fails on this request (counted from 1)
};

int sum_partitions(void* user, int request, size_t count, const double* parameters, double target, double* nll,
                   double* gradient, double* score_outer, double* nll_error_linear, double* nll_error_squares,
                   int* changed, char* message, size_t message_size) {
  Partitions& partitions = *static_cast<Partitions*>(user);
  if (++partitions.calls == partitions.fail_at_call) {
    std::snprintf(message, message_size, "worker 2 was lost");
    return VELMOR_E_TASK;
  }
  double part_nll = 0, part_linear = 0, part_squares = 0;
  int part_changed = 0;
  std::vector<double> part_gradient(count), part_outer(count * count);
  if (nll != nullptr) *nll = 0;
  if (gradient != nullptr) std::fill(gradient, gradient + count, 0.0);
  if (score_outer != nullptr) std::fill(score_outer, score_outer + count * count, 0.0);
  if (nll_error_linear != nullptr) *nll_error_linear = 0;
  if (nll_error_squares != nullptr) *nll_error_squares = 0;
  if (changed != nullptr) *changed = 0;
  for (const Model& model : partitions.models) {
    const int code = velmor_partition_evaluate(
        model.get(), request, count, parameters, target, &part_nll, gradient ? part_gradient.data() : nullptr,
        score_outer ? part_outer.data() : nullptr, nll_error_linear ? &part_linear : nullptr,
        nll_error_squares ? &part_squares : nullptr, changed ? &part_changed : nullptr);
    if (code != 0) {
      std::snprintf(message, message_size, "%s", velmor_model_message(model.get()));
      return code;
    }
    if (nll != nullptr) *nll += part_nll;
    for (size_t i = 0; gradient != nullptr && i < count; ++i) gradient[i] += part_gradient[i];
    for (size_t i = 0; score_outer != nullptr && i < count * count; ++i) score_outer[i] += part_outer[i];
    if (nll_error_linear != nullptr) *nll_error_linear += part_linear;
    if (nll_error_squares != nullptr) *nll_error_squares += part_squares;
    if (changed != nullptr && part_changed != 0) *changed = 1;
  }
  return 0;
}

// The partitions' statistics summed in partition order (over the shape's count of entries).
std::vector<double> summed_statistics(const Partitions& partitions) {
  const size_t count = velmor_partition_statistic_count(partitions.models.front().get());
  std::vector<double> sum(count, 0.0), part;
  for (const Model& model : partitions.models) {
    part.assign(std::max(count, velmor_partition_statistic_count(model.get())), 0.0);
    EXPECT_EQ(velmor_partition_statistics(model.get(), part.data()), 0) << velmor_model_message(model.get());
    for (size_t i = 0; i < count; ++i) sum[i] += part[i];
  }
  return sum;
}

Fit run_partitioned(Partitions& partitions, int* code) {
  const std::vector<double> statistics = summed_statistics(partitions);
  velmor_fit* fit = nullptr;
  *code = velmor_partitioned_fit_run(partitions.models.front().get(), statistics.size(), statistics.data(),
                                     sum_partitions, &partitions, &fit);
  return Fit(fit);
}

// Partitions of a data set: count partitions of consecutive clusters.
Partitions split(const Rows& rows, const DataSet& set, std::size_t count, std::string* fault) {
  Partitions partitions;
  const std::vector<double> positions = distinct_positions(rows);
  const std::vector<std::size_t> bounds = partition_bounds(rows, count);
  const int categories = set.ordinal ? 4 : 0;
  for (std::size_t k = 0; k < count && fault->empty(); ++k) {
    partitions.models.push_back(
        make_model(slice(rows, bounds[k], bounds[k + 1]), set.ordinal, categories, set.structure, set.likelihood,
                   &positions, fault));
  }
  return partitions;
}

struct Agreement {
  DataSet set;
  std::size_t partitions;
};

std::string row_name(const Agreement& row) {
  return std::string(row.set.file) + (row.set.likelihood == VELMOR_LIKELIHOOD_APPROX ? " (approx)" : "") + " in " +
         std::to_string(row.partitions) + " partitions";
}

void PrintTo(const Agreement& row, std::ostream* out) { *out << row_name(row); }

double relative(double value, double reference) { return std::fabs(value - reference) / std::fabs(reference); }

class PartitionedFit : public ::testing::TestWithParam<Agreement> {};

TEST_P(PartitionedFit, AgreesWithTheFitOnOneMachine) {
  const Agreement row = GetParam();
  SCOPED_TRACE(row_name(row));
  const Rows rows = read_rows(row.set.file);
  ASSERT_GT(rows.size(), 0u);
  std::string fault;
  const Model whole = make_model(rows, row.set.ordinal, 0, row.set.structure, row.set.likelihood, nullptr, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  velmor_fit* reference_handle = nullptr;
  ASSERT_EQ(velmor_fit_run(whole.get(), &reference_handle), 0);
  const Fit reference(reference_handle);
  ASSERT_EQ(velmor_fit_integer(reference.get(), VELMOR_FIT_CONVERGED), 1) << velmor_fit_end_message(reference.get());

  Partitions partitions = split(rows, row.set, row.partitions, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  int code = -1;
  const Fit fit = run_partitioned(partitions, &code);
  ASSERT_EQ(code, 0) << velmor_fit_message(fit.get());
  EXPECT_EQ(velmor_fit_integer(fit.get(), VELMOR_FIT_CONVERGED), 1) << velmor_fit_end_message(fit.get());

  const long p = velmor_fit_integer(reference.get(), VELMOR_FIT_PARAMETERS);
  ASSERT_EQ(velmor_fit_integer(fit.get(), VELMOR_FIT_PARAMETERS), p);
  for (int key : {VELMOR_FIT_OBSERVATIONS, VELMOR_FIT_CLUSTERS, VELMOR_FIT_CATEGORIES, VELMOR_FIT_HAS_STD_ERRORS,
                  VELMOR_FIT_STRUCTURE, VELMOR_FIT_LIKELIHOOD, VELMOR_FIT_RESPONSE}) {
    EXPECT_EQ(velmor_fit_integer(fit.get(), key), velmor_fit_integer(reference.get(), key)) << "integer key " << key;
  }
  std::vector<double> estimates(p), expected(p);
  ASSERT_EQ(velmor_fit_estimates(fit.get(), estimates.data()), 0);
  ASSERT_EQ(velmor_fit_estimates(reference.get(), expected.data()), 0);
  for (long i = 0; i < p; ++i) {
    EXPECT_STREQ(velmor_fit_parameter_name(fit.get(), i), velmor_fit_parameter_name(reference.get(), i));
    EXPECT_NEAR(estimates[i], expected[i], kEstimateTolerance) << velmor_fit_parameter_name(reference.get(), i);
  }
  for (int robust : {0, 1}) {
    std::vector<double> se(p), z(p), pv(p), lo(p), hi(p), se_ref(p);
    const int code_ref = velmor_fit_wald(reference.get(), robust, se_ref.data(), z.data(), pv.data(), lo.data(),
                                         hi.data());
    ASSERT_EQ(velmor_fit_wald(fit.get(), robust, se.data(), z.data(), pv.data(), lo.data(), hi.data()), code_ref);
    if (code_ref != 0) {
      EXPECT_STREQ(velmor_fit_message(fit.get()), velmor_fit_message(reference.get()));
      continue;
    }
    for (long i = 0; i < p; ++i) {
      EXPECT_LE(relative(se[i], se_ref[i]), kStandardErrorTolerance)
          << (robust ? "robust" : "model-based") << " se of " << velmor_fit_parameter_name(reference.get(), i)
          << ": " << se[i] << " against " << se_ref[i];
    }
  }
  for (int key : {VELMOR_FIT_NLL, VELMOR_FIT_AIC, VELMOR_FIT_BIC}) {
    EXPECT_LE(relative(velmor_fit_real(fit.get(), key), velmor_fit_real(reference.get(), key)), kNllTolerance)
        << "real key " << key;
  }
  const double nll_error = velmor_fit_real(reference.get(), VELMOR_FIT_NLL_ERROR);
  if (std::isnan(nll_error)) {
    EXPECT_TRUE(std::isnan(velmor_fit_real(fit.get(), VELMOR_FIT_NLL_ERROR))) << "approx: not estimated";
  } else {
    EXPECT_LE(relative(velmor_fit_real(fit.get(), VELMOR_FIT_NLL_ERROR), nll_error), kNllErrorTolerance)
        << velmor_fit_real(fit.get(), VELMOR_FIT_NLL_ERROR) << " against " << nll_error;
  }
  std::vector<double> per_row(rows.size() * 4);
  std::vector<std::int64_t> ids(rows.size());
  EXPECT_EQ(velmor_fit_linear_predictor(fit.get(), per_row.data()), VELMOR_E_ARGUMENT);
  EXPECT_EQ(velmor_fit_marginal_probabilities(fit.get(), per_row.data()), VELMOR_E_ARGUMENT);
  EXPECT_EQ(velmor_fit_cluster_ids(fit.get(), ids.data()), VELMOR_E_ARGUMENT);
  EXPECT_EQ(velmor_fit_cluster_probabilities(fit.get(), per_row.data()), VELMOR_E_ARGUMENT);
}

const DataSet kSets[] = {
    {"sim_binary_exch.csv", false, VELMOR_EXCHANGEABLE},   {"sim_binary_ar1.csv", false, VELMOR_AR1},
    {"sim_binary_unstr.csv", false, VELMOR_UNSTRUCTURED},  {"sim_ordinal_exch.csv", true, VELMOR_EXCHANGEABLE},
    {"sim_ordinal_ar1.csv", true, VELMOR_AR1},             {"sim_ordinal_unstr.csv", true, VELMOR_UNSTRUCTURED},
};

// The approximation's AR(1) and unstructured likelihoods (gradients by differences).
const DataSet kApproxSets[] = {
    {"sim_binary_ar1.csv", false, VELMOR_AR1, VELMOR_LIKELIHOOD_APPROX},
    {"sim_ordinal_unstr.csv", true, VELMOR_UNSTRUCTURED, VELMOR_LIKELIHOOD_APPROX},
};

std::vector<Agreement> agreement_rows() {
  std::vector<Agreement> rows;
  for (const DataSet& set : kSets) {
    for (std::size_t partitions : {1, 2, 5}) rows.push_back({set, partitions});
  }
  for (const DataSet& set : kApproxSets) rows.push_back({set, 5});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(SimulatedSets, PartitionedFit, ::testing::ValuesIn(agreement_rows()),
                         [](const ::testing::TestParamInfo<Agreement>& info) {
                           std::string name = info.param.set.file;
                           name = name.substr(0, name.find('.'));
                           if (info.param.set.likelihood == VELMOR_LIKELIHOOD_APPROX) name += "_approx";
                           return name + "_" + std::to_string(info.param.partitions);
                         });

// Ohio (resp ~ age + smoke at positions age, four of them) under the exact unstructured
// likelihood: lattice rules per pattern of each partition, each refined to its clusters'
// share of the target, so the fit differs from the one-machine fit within their error
// figures: nll within the sum of the two figures, estimates within 0.01 standard errors
// (as the exact fits against their references), standard errors within 0.5 %, the
// partitions' combined figure within the 1e-3 target.
TEST(PartitionedFitLattice, OhioUnstructuredAgreesWithinTheErrorFigure) {
  const Rows rows = read_rows(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/ohio.csv", "resp", "age", "smoke", "age");
  ASSERT_GT(rows.size(), 0u);
  const DataSet set = {"ohio.csv", false, VELMOR_UNSTRUCTURED};
  std::string fault;
  const Model whole = make_model(rows, false, 0, set.structure, set.likelihood, nullptr, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  velmor_fit* reference_handle = nullptr;
  ASSERT_EQ(velmor_fit_run(whole.get(), &reference_handle), 0);
  const Fit reference(reference_handle);
  Partitions partitions = split(rows, set, 2, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  int code = -1;
  const Fit fit = run_partitioned(partitions, &code);
  ASSERT_EQ(code, 0) << velmor_fit_message(fit.get());
  EXPECT_EQ(velmor_fit_integer(fit.get(), VELMOR_FIT_CONVERGED), 1) << velmor_fit_end_message(fit.get());
  const double error = velmor_fit_real(fit.get(), VELMOR_FIT_NLL_ERROR);
  const double reference_error = velmor_fit_real(reference.get(), VELMOR_FIT_NLL_ERROR);
  EXPECT_LE(error, 1e-3);
  EXPECT_LE(std::fabs(velmor_fit_real(fit.get(), VELMOR_FIT_NLL) - velmor_fit_real(reference.get(), VELMOR_FIT_NLL)),
            error + reference_error);
  const long p = velmor_fit_integer(reference.get(), VELMOR_FIT_PARAMETERS);
  ASSERT_EQ(velmor_fit_integer(fit.get(), VELMOR_FIT_PARAMETERS), p);
  std::vector<double> estimates(p), expected(p), se(p), se_ref(p), z(p), pv(p), lo(p), hi(p);
  ASSERT_EQ(velmor_fit_estimates(fit.get(), estimates.data()), 0);
  ASSERT_EQ(velmor_fit_estimates(reference.get(), expected.data()), 0);
  ASSERT_EQ(velmor_fit_wald(fit.get(), 0, se.data(), z.data(), pv.data(), lo.data(), hi.data()), 0);
  ASSERT_EQ(velmor_fit_wald(reference.get(), 0, se_ref.data(), z.data(), pv.data(), lo.data(), hi.data()), 0);
  for (long i = 0; i < p; ++i) {
    EXPECT_NEAR(estimates[i], expected[i], 0.01 * se_ref[i]) << velmor_fit_parameter_name(reference.get(), i);
    EXPECT_LE(relative(se[i], se_ref[i]), 5e-3) << velmor_fit_parameter_name(reference.get(), i);
  }
}

TEST(PartitionedFitFault, ACallbackFaultEndsTheFitWithItsCodeAndMessage) {
  const DataSet set = kSets[0];
  const Rows rows = read_rows(set.file);
  std::string fault;
  Partitions partitions = split(rows, set, 2, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  partitions.fail_at_call = 3;
  int code = -1;
  const Fit fit = run_partitioned(partitions, &code);
  EXPECT_EQ(code, VELMOR_E_TASK);
  EXPECT_EQ(velmor_fit_code(fit.get()), VELMOR_E_TASK);
  EXPECT_STREQ(velmor_fit_message(fit.get()), "partition evaluation failed: worker 2 was lost");
  std::vector<double> estimates(8);
  EXPECT_EQ(velmor_fit_estimates(fit.get(), estimates.data()), VELMOR_E_ARGUMENT);
  EXPECT_EQ(partitions.calls, 3) << "no request after the fault";
}

// A second partition made unlike the first, and what the driver says.
struct Mismatch {
  const char* name;
  DataSet set;
  bool second_ordinal;
  int second_categories;
  double second_position_shift;  // added to the second partition's positions and layout
  double constant_x2;            // NaN: x2 as read; else every row's x2
  int dropped_category;          // 0, or a response recoded to the one below it in every row
  int expected_code;
  const char* expected_words;    // a part of the message
};

void PrintTo(const Mismatch& row, std::ostream* out) { *out << row.name; }

class PartitionedLayout : public ::testing::TestWithParam<Mismatch> {};

TEST_P(PartitionedLayout, IsRejectedWithAClearMessage) {
  const Mismatch row = GetParam();
  SCOPED_TRACE(row.name);
  Rows rows = read_rows(row.set.file);
  if (!std::isnan(row.constant_x2)) {
    for (std::size_t i = 0; i < rows.size(); ++i) rows.covariates[2 * i + 1] = row.constant_x2;
  }
  for (double& response : rows.response) {
    if (row.dropped_category != 0 && response == row.dropped_category) response -= 1;
  }
  const std::vector<std::size_t> bounds = partition_bounds(rows, 2);
  Partitions partitions;
  std::string fault;
  const std::vector<double> positions = distinct_positions(rows);
  partitions.models.push_back(make_model(slice(rows, bounds[0], bounds[1]), row.set.ordinal,
                                         row.set.ordinal ? 4 : 0, row.set.structure, row.set.likelihood, &positions,
                                         &fault));
  Rows second = slice(rows, bounds[1], bounds[2]);
  std::vector<double> second_positions = positions;
  for (double& position : second.position) position += row.second_position_shift;
  for (double& position : second_positions) position += row.second_position_shift;
  if (row.second_ordinal != row.set.ordinal) {
    for (double& response : second.response) response = response > 0 ? 2 : 1;
  }
  partitions.models.push_back(make_model(second, row.second_ordinal, row.second_categories, row.set.structure,
                                         row.set.likelihood, &second_positions, &fault));
  ASSERT_TRUE(fault.empty()) << fault;
  int code = -1;
  const Fit fit = run_partitioned(partitions, &code);
  EXPECT_EQ(code, row.expected_code) << velmor_fit_message(fit.get());
  EXPECT_NE(std::string(velmor_fit_message(fit.get())).find(row.expected_words), std::string::npos)
      << velmor_fit_message(fit.get());
}

const double kAsRead = std::nan("");

const Mismatch kMismatches[] = {
    {"OtherCategories", {"sim_ordinal_exch.csv", true, VELMOR_EXCHANGEABLE}, true, 5, 0.0, kAsRead, 0,
     VELMOR_E_ARGUMENT, "disagree in their number of categories"},
    {"OtherResponseKind", {"sim_binary_exch.csv", false, VELMOR_EXCHANGEABLE}, true, 2, 0.0, kAsRead, 0,
     VELMOR_E_ARGUMENT, "disagree in their response kind"},
    {"OtherPositions", {"sim_binary_unstr.csv", false, VELMOR_UNSTRUCTURED}, false, 0, 10.0, kAsRead, 0,
     VELMOR_E_ARGUMENT, "disagree in their positions"},
    {"ConstantCovariate", {"sim_binary_ar1.csv", false, VELMOR_AR1}, false, 0, 0.0, 1.0, 0, VELMOR_E_RANK,
     "'x2' is constant"},
    {"CategoryNoPartitionUses", {"sim_ordinal_exch.csv", true, VELMOR_EXCHANGEABLE}, true, 4, 0.0, kAsRead, 4,
     VELMOR_E_CATEGORIES, "no row of any partition has response 4"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PartitionedLayout, ::testing::ValuesIn(kMismatches),
                         [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

TEST(PartitionModel, MayLackACategoryTheWholeDataUse) {
  const DataSet set = kSets[3];  // ordinal exchangeable, categories 1..4
  Rows rows = read_rows(set.file);
  const std::vector<std::size_t> bounds = partition_bounds(rows, 2);
  for (std::size_t i = bounds[1]; i < bounds[2]; ++i) {
    if (rows.response[i] == 4) rows.response[i] = 3;
  }
  std::string fault;
  Partitions partitions = split(rows, set, 2, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  int code = -1;
  const Fit fit = run_partitioned(partitions, &code);
  EXPECT_EQ(code, 0) << velmor_fit_message(fit.get());
  EXPECT_EQ(velmor_fit_integer(fit.get(), VELMOR_FIT_CATEGORIES), 4);
  EXPECT_EQ(velmor_fit_integer(fit.get(), VELMOR_FIT_CONVERGED), 1) << velmor_fit_end_message(fit.get());
}

TEST(PartitionModel, RefusesPositionsOutsideTheLayoutAndDataBeforeTheLayout) {
  const Rows rows = read_rows("sim_binary_unstr.csv");
  const std::vector<double> positions = {1.0, 2.0};  // the data also hold 3
  std::string fault;
  const Model model = make_model(rows, false, 0, VELMOR_UNSTRUCTURED, VELMOR_LIKELIHOOD_EXACT, &positions, &fault);
  EXPECT_NE(fault.find("is not one of the positions of the whole data set"), std::string::npos) << fault;
  fault.clear();
  const Model whole = make_model(rows, false, 0, VELMOR_UNSTRUCTURED, VELMOR_LIKELIHOOD_EXACT, nullptr, &fault);
  ASSERT_TRUE(fault.empty()) << fault;
  EXPECT_EQ(velmor_model_set_partition(whole.get(), 3, nullptr), VELMOR_E_ARGUMENT);
  const double parameters[2] = {0.0, 0.0};
  double nll = 0;
  EXPECT_EQ(velmor_partition_evaluate(whole.get(), VELMOR_PARTITION_GRADIENT, 2, parameters, 0.0, &nll, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
            VELMOR_E_PARAMETER_LENGTH);
  EXPECT_TRUE(std::isnan(nll));
}

}  // namespace
