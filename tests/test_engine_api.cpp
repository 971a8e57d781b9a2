// The fitting engine through its C interface alone (libvelmor_engine.so and
// velmor_engine.h), as a host sees it: faults with their codes and messages; the
// likelihood names, the default likelihood and the error figure a fit reports; the same
// bits for 1, 2 and 7 threads and for two fits running at once; cancelling from the
// progress callback and stopping at the evaluation limit; predictions against normal
// probabilities computed here from the estimates, in the caller's row order; the robust
// covariance against the per-cluster scores obtained from velmor_model_nll.
#include "velmor_engine.h"

#include "example_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Going through erfc keeps small tail probabilities accurate: for v = -10 the result comes
// straight from erfc(7.07), where 1 minus something close to 1 would lose its digits. The
// prediction test relies on this when it compares to 1e-14.
double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }

using velmor::testing::ohio;
using velmor::testing::read_table;
using velmor::testing::Table;
Table koch() { return read_table("koch.csv", "y", {"trt"}, "day", VELMOR_ORDINAL); }

// Fixed linear congruential generator.
struct Generator {
  // Unsigned 64-bit arithmetic wraps modulo 2^64 by definition, so one seed gives one sequence of
  // states on every platform.
  std::uint64_t state;
  // Takes the top 53 bits of the state, adds a half and divides by 2^53. The half keeps the result
  // above 0 (the smallest value is 0.5 / 2^53), so the logarithm in normal() stays finite.
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }
  // Box-Muller transform that keeps the cosine value and drops its sine partner. Each call
  // therefore uses up two uniforms, and the state is all the generator has to remember.
  double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform()); }
};

// clusters clusters of 2 to 4 rows, one covariate, binary responses from a model with a
// common factor (correlation 0.4), case weights 1, 2, 1.5, ... by cluster.
Table simulated(int clusters, std::uint64_t seed) {
  Table table;
  table.names = {"x"};
  Generator generator{seed};
  for (int k = 0; k < clusters; ++k) {
    const double common = generator.normal();
    // Sizes run 2, 3, 4, 2, ... with k, so 60 clusters give 180 rows and 30 clusters give 90.
    for (int t = 0; t < 2 + k % 3; ++t) {
      const double x = -1.5 + 3 * generator.uniform();
      // The two variances 0.4 and 0.6 add up to 1, which makes the latent value standard normal.
      // Two rows of a cluster share only the common term, hence their correlation is 0.4.
      const double latent = std::sqrt(0.4) * common + std::sqrt(0.6) * generator.normal();
      // Response 1 has probability normal_cdf(-0.2 + 0.7 x), so -0.2 is the true intercept and 0.7
      // the true slope on the probit scale; at x = 1 that is normal_cdf(0.5), about 0.69.
      table.response.push_back(latent < -0.2 + 0.7 * x ? 1 : 0);
      table.covariates.push_back(x);
      // The ids are consecutive and ascending. The robust covariance test steps from the first id
      // to the last by one and needs a cluster at every step.
      table.cluster.push_back(100 + k);
      // The weight depends on k alone because the engine refuses a weight that varies within a
      // cluster. By k % 3 = 0, 1, 2 it comes to 1, 2, 2.
      table.weight.push_back(1 + 0.5 * (k % 3 == 1 ? 2 : k % 3));
    }
  }
  return table;
}

using velmor::testing::Fit;
using velmor::testing::Model;
using velmor::testing::set_table;

// What a fit reports, to compare fits bit for bit.
struct Outcome {
  // The -1 differs from the 0 of a successful fit, so an outcome that was never filled in cannot
  // pass for a good one.
  int code = -1;
  std::vector<double> estimates, se, robust_se;
  double nll = NAN;
  long evaluations = -1;
};

// Reads everything through the C getters into vectors the outcome owns, so the result can be
// compared after the fit handle is gone. The parameter count has to be read first, since it sizes
// each buffer.
Outcome outcome_of(const velmor_fit* fit) {
  Outcome result;
  result.code = velmor_fit_code(fit);
  const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit, VELMOR_FIT_PARAMETERS));
  std::vector<double> z(p), pv(p), lower(p), upper(p);
  result.estimates.resize(p);
  result.se.resize(p);
  result.robust_se.resize(p);
  velmor_fit_estimates(fit, result.estimates.data());
  // Flag 0 selects the model-based standard errors and flag 1 the robust ones. The other four
  // arrays are scratch space, which the second call overwrites.
  velmor_fit_wald(fit, 0, result.se.data(), z.data(), pv.data(), lower.data(), upper.data());
  velmor_fit_wald(fit, 1, result.robust_se.data(), z.data(), pv.data(), lower.data(), upper.data());
  result.nll = velmor_fit_real(fit, VELMOR_FIT_NLL);
  result.evaluations = velmor_fit_integer(fit, VELMOR_FIT_EVALUATIONS);
  return result;
}

// Compares bytes and not values: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
// same bits. The sizes are compared first so that memcmp does not read past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Equal evaluation counts are part of the demand: two runs that reach the same estimates along
// different paths still fail.
void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(a.code, b.code) << what;
  EXPECT_TRUE(same_bits(a.estimates, b.estimates)) << what << ": estimates";
  EXPECT_TRUE(same_bits(a.se, b.se)) << what << ": standard errors";
  EXPECT_TRUE(same_bits(a.robust_se, b.robust_se)) << what << ": robust standard errors";
  EXPECT_TRUE(std::memcmp(&a.nll, &b.nll, sizeof(double)) == 0) << what << ": nll";
  EXPECT_EQ(a.evaluations, b.evaluations) << what;
}

// Model and fit are local to the call, so calls from several threads share only the table, which
// is read and not changed. The checks are EXPECT because googletest's ASSERT macros work only in
// functions returning void.
Outcome fit_table(const Table& table, int structure, int likelihood, int threads) {
  Model model;
  EXPECT_EQ(set_table(model.handle, table), 0) << velmor_model_message(model.handle);
  EXPECT_EQ(velmor_model_set_structure(model.handle, structure), 0);
  EXPECT_EQ(velmor_model_set_likelihood(model.handle, likelihood), 0);
  EXPECT_EQ(velmor_model_set_threads(model.handle, threads), 0);
  Fit fit;
  EXPECT_EQ(velmor_fit_run(model.handle, &fit.handle), 0) << velmor_fit_message(fit.handle);
  return outcome_of(fit.handle);
}

// ---- faults ----

// Two clusters of binary data with one covariate, and the call under test.
struct FaultRow {
  const char* name;
  std::function<int(velmor_model*, std::string*)> call;  // returns the code, fills the message
  int code;
  const char* words;  // the message must contain these
};

// Valid as it stands, so that a test row can break one thing at a time. Rows 1 and 2 form cluster
// 7, rows 3 to 5 cluster 9. Messages count rows from 1, so index 2 here is "row 3" there.
struct Small {
  std::vector<double> y = {0, 1, 1, 0, 1};
  std::vector<double> x = {0.5, -0.2, 1.0, 0.3, -1.1};
  std::vector<std::int64_t> id = {7, 7, 9, 9, 9};
  std::vector<double> position = {1, 2, 1, 2, 3};
  const char* names[1] = {"dose"};
  int set(velmor_model* model) {
    return velmor_model_set_data(model, VELMOR_BINARY, 0, y.size(), 1, y.data(), x.data(), names, id.data(),
                                 position.data(), nullptr);
  }
};

// The engine call is written as the code argument, so it has finished by the time the body reads
// the message. Reading the message at the call site beside the call would not give that order.
int model_fault(velmor_model* model, int code, std::string* message) {
  *message = velmor_model_message(model);
  return code;
}

// A failed run still hands back a fit, and the message is read from that fit, not from the model.
// The function also checks that such a fit repeats the returned code, refuses to give estimates
// and answers -1 for the end code.
int fit_fault(velmor_model* model, std::string* message) {
  Fit fit;
  const int code = velmor_fit_run(model, &fit.handle);
  *message = velmor_fit_message(fit.handle);
  EXPECT_EQ(velmor_fit_code(fit.handle), code);
  double estimates[8];
  EXPECT_EQ(velmor_fit_estimates(fit.handle, estimates), VELMOR_E_ARGUMENT);
  EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_END_CODE), -1);
  return code;
}

// One binary cluster (id 3) of the given size, responses alternating, one covariate 0,
// 0.5, 1, 0, ... (not constant, so that the cluster size is the fault).
void set_one_cluster(velmor_model* model, int size) {
  std::vector<double> y(size), x(size);
  std::vector<std::int64_t> id(size, 3);
  for (int i = 0; i < size; ++i) {
    y[i] = i % 2;
    x[i] = 0.5 * (i % 3);
  }
  const char* names[1] = {"x"};
  velmor_model_set_data(model, VELMOR_BINARY, 0, size, 1, y.data(), x.data(), names, id.data(), nullptr, nullptr);
}

// Every row pairs one faulty call with the code and a piece of the message. The piece is chosen to
// name the culprit (a row, a column, a cluster id), so the rest of the wording can change without
// touching the table.
TEST(EngineApi, BadInputGetsItsCodeAndAMessageNamingIt) {
  const std::vector<FaultRow> rows = {
      {"null response", [](velmor_model* m, std::string* s) {
         Small d;
         return model_fault(m, velmor_model_set_data(m, VELMOR_BINARY, 0, 5, 1, nullptr, d.x.data(), d.names,
                                                     d.id.data(), nullptr, nullptr), s);
       }, VELMOR_E_LENGTHS, "response"},
      {"null cluster ids", [](velmor_model* m, std::string* s) {
         Small d;
         return model_fault(m, velmor_model_set_data(m, VELMOR_BINARY, 0, 5, 1, d.y.data(), d.x.data(), d.names,
                                                     nullptr, nullptr, nullptr), s);
       }, VELMOR_E_LENGTHS, "cluster id"},
      {"null covariates for one column", [](velmor_model* m, std::string* s) {
         Small d;
         return model_fault(m, velmor_model_set_data(m, VELMOR_BINARY, 0, 5, 1, d.y.data(), nullptr, d.names,
                                                     d.id.data(), nullptr, nullptr), s);
       }, VELMOR_E_LENGTHS, "covariate"},
      {"no rows", [](velmor_model* m, std::string* s) {
         Small d;
         // All pointers are valid and only the row count is 0, so this must be reported as empty
         // data and not as a missing array.
         return model_fault(m, velmor_model_set_data(m, VELMOR_BINARY, 0, 0, 1, d.y.data(), d.x.data(), d.names,
                                                     d.id.data(), nullptr, nullptr), s);
       }, VELMOR_E_EMPTY, "no rows"},
      {"NaN covariate", [](velmor_model* m, std::string* s) {
         Small d;
         d.x[2] = NAN;
         return model_fault(m, d.set(m), s);
       }, VELMOR_E_NOT_FINITE, "row 3"},
      {"binary response 2", [](velmor_model* m, std::string* s) {
         Small d;
         d.y[1] = 2;
         return model_fault(m, d.set(m), s);
       }, VELMOR_E_RESPONSE, "row 2"},
      {"ordinal response above the categories", [](velmor_model* m, std::string* s) {
         Small d;
         // The call declares 3 categories, numbered from 1, so the 4 in the fourth row is the
         // first value out of range.
         std::vector<double> y = {1, 2, 3, 4, 2};
         return model_fault(m, velmor_model_set_data(m, VELMOR_ORDINAL, 3, 5, 1, y.data(), d.x.data(), d.names,
                                                     d.id.data(), nullptr, nullptr), s);
       }, VELMOR_E_RESPONSE, "row 4"},
      {"one category", [](velmor_model* m, std::string* s) {
         Small d;
         // Every value is a legal binary response; the fault is that response 0 does not occur,
         // and the message has to say which one is absent.
         d.y = {1, 1, 1, 1, 1};
         return model_fault(m, d.set(m), s);
       }, VELMOR_E_CATEGORIES, "response 0"},
      {"unknown response kind", [](velmor_model* m, std::string* s) {
         Small d;
         return model_fault(m, velmor_model_set_data(m, 5, 0, 5, 1, d.y.data(), d.x.data(), d.names, d.id.data(),
                                                     nullptr, nullptr), s);
       }, VELMOR_E_ARGUMENT, "response_kind"},
      {"null column name", [](velmor_model* m, std::string* s) {
         Small d;
         // The array of names is there but its one entry is null, which is a different fault from
         // a missing array.
         const char* names[1] = {nullptr};
         return model_fault(m, velmor_model_set_data(m, VELMOR_BINARY, 0, 5, 1, d.y.data(), d.x.data(), names,
                                                     d.id.data(), nullptr, nullptr), s);
       }, VELMOR_E_ARGUMENT, "column name 1"},
      {"weight varying within a cluster", [](velmor_model* m, std::string* s) {
         Small d;
         // Cluster 7 has weights 1, 1 and is consistent. Cluster 9 has 2, 2, 3, so row 5 is the
         // first to disagree with its own cluster.
         std::vector<double> w = {1, 1, 2, 2, 3};
         return model_fault(m, velmor_model_set_data(m, VELMOR_BINARY, 0, 5, 1, d.y.data(), d.x.data(), d.names,
                                                     d.id.data(), nullptr, w.data()), s);
       }, VELMOR_E_WEIGHT, "row 5"},
      {"unknown structure", [](velmor_model* m, std::string* s) {
         return model_fault(m, velmor_model_set_structure(m, 4), s);
       }, VELMOR_E_ARGUMENT, "structure"},
      {"unknown likelihood", [](velmor_model* m, std::string* s) {
         return model_fault(m, velmor_model_set_likelihood(m, 2), s);
       }, VELMOR_E_ARGUMENT, "likelihood"},
      {"negative threads", [](velmor_model* m, std::string* s) {
         return model_fault(m, velmor_model_set_threads(m, -2), s);
       }, VELMOR_E_ARGUMENT, "threads"},
      {"NaN gradient tolerance", [](velmor_model* m, std::string* s) {
         // NaN compares false with everything, so a plain test for a negative tolerance would let
         // it through.
         return model_fault(m, velmor_model_set_limits(m, 10, 10, NAN), s);
       }, VELMOR_E_ARGUMENT, "tolerance"},
      {"start before the data", [](velmor_model* m, std::string* s) {
         // The vector would suit the small data set, but its length can only be judged once data
         // are set, so the order of the two calls is what is faulted.
         const double start[3] = {0, 0, 0.1};
         return model_fault(m, velmor_model_set_start(m, 3, start), s);
       }, VELMOR_E_ARGUMENT, "no data"},
      {"start of the wrong length", [](velmor_model* m, std::string* s) {
         Small d;
         d.set(m);
         // The model has three parameters: the intercept, the slope of dose and the correlation.
         // No structure was set, so the third one comes from the default, exchangeable.
         const double start[2] = {0, 0};
         return model_fault(m, velmor_model_set_start(m, 2, start), s);
       }, VELMOR_E_START, "3 parameters"},
      {"start correlation outside [0, 1)", [](velmor_model* m, std::string* s) {
         Small d;
         d.set(m);
         const double start[3] = {0, 0, 1.2};
         return model_fault(m, velmor_model_set_start(m, 3, start), s);
       }, VELMOR_E_START, "exchangeable correlation"},
      {"ordinal start cut-points out of order", [](velmor_model* m, std::string* s) {
         Small d;
         std::vector<double> y = {1, 2, 3, 2, 1};
         // The category count is passed as 0 and the start below is still judged by its
         // cut-points, so the engine has to find the three categories in the responses.
         velmor_model_set_data(m, VELMOR_ORDINAL, 0, 5, 1, y.data(), d.x.data(), d.names, d.id.data(), nullptr,
                               nullptr);
         // The order is two cut-points, the slope, the correlation. Cut-points must increase, and
         // 0.5 before 0.2 breaks that while the other values are admissible.
         const double start[4] = {0.5, 0.2, 0.1, 0.3};
         return model_fault(m, velmor_model_set_start(m, 4, start), s);
       }, VELMOR_E_START, "cut-points 1 and 2"},
      {"nll without parameters", [](velmor_model* m, std::string* s) {
         Small d;
         d.set(m);
         double nll = 0;
         return model_fault(m, velmor_model_nll(m, nullptr, &nll, nullptr), s);
       }, VELMOR_E_ARGUMENT, "parameters"},
      {"nll at an inadmissible correlation", [](velmor_model* m, std::string* s) {
         Small d;
         d.set(m);
         const double parameters[3] = {0, 0.1, 1.5};
         double nll = 0, gradient[3];
         // nll starts at 0, so a NaN afterwards was put there by the call. A host that overlooks
         // the code then gets NaN instead of a plausible number.
         const int code = velmor_model_nll(m, parameters, &nll, gradient);
         EXPECT_TRUE(std::isnan(nll) && std::isnan(gradient[0]));
         return model_fault(m, code, s);
       }, VELMOR_E_INADMISSIBLE, "[0, 1)"},
      {"fit without data", [](velmor_model* m, std::string* s) { return fit_fault(m, s); }, VELMOR_E_ARGUMENT,
       "no data"},
      {"AR(1) with a repeated position", [](velmor_model* m, std::string* s) {
         Small d;
         // Cluster 9 now has positions 1, 2, 1. Under AR(1) the distance between positions sets
         // the correlation, so two rows at one position cannot both be placed.
         d.position[4] = 1;
         d.set(m);
         velmor_model_set_structure(m, VELMOR_AR1);
         return fit_fault(m, s);
       }, VELMOR_E_DUPLICATE_POSITION, "id 9"},
      {"AR(1) cluster of 20 rows, approx", [](velmor_model* m, std::string* s) {
         // One row more than the limit of 19, to pin the boundary itself. The message must give
         // the id, the size, the structure, the limit and the likelihood.
         set_one_cluster(m, 20);
         velmor_model_set_structure(m, VELMOR_AR1);
         velmor_model_set_likelihood(m, VELMOR_LIKELIHOOD_APPROX);
         return fit_fault(m, s);
       }, VELMOR_E_CLUSTER_SIZE, "id 3 has 20 rows; the ar1 structure allows at most 19 under the approx likelihood"},
      {"AR(1) cluster of 51 rows, exact by default", [](velmor_model* m, std::string* s) {
         // No likelihood is set here, so the limit of 50 named in the message also shows that
         // exact is the default.
         set_one_cluster(m, 51);
         velmor_model_set_structure(m, VELMOR_AR1);
         return fit_fault(m, s);
       }, VELMOR_E_CLUSTER_SIZE, "id 3 has 51 rows; the ar1 structure allows at most 50 under the exact likelihood"},
      {"unstructured cluster of 51 rows, nll", [](velmor_model* m, std::string* s) {
         set_one_cluster(m, 51);
         velmor_model_set_structure(m, VELMOR_UNSTRUCTURED);
         // With 51 positions there are 51 * 50 / 2 = 1275 pair correlations beside intercept and
         // slope, so the length is asked of the model. All zeros means no correlation at all,
         // which is admissible and leaves the cluster size as the only fault.
         std::vector<double> parameters(velmor_model_parameter_count(m), 0.0);
         double nll = 0;
         return model_fault(m, velmor_model_nll(m, parameters.data(), &nll, nullptr), s);
       }, VELMOR_E_CLUSTER_SIZE, "allows at most 50 under the exact likelihood"},
  };
  for (const FaultRow& row : rows) {
    // A fresh model for each row keeps data, structure or messages of one fault from reaching the
    // next.
    Model model;
    std::string message;
    EXPECT_EQ(row.call(model.handle, &message), row.code) << row.name;
    EXPECT_NE(message.find(row.words), std::string::npos) << row.name << ": " << message;
  }
}

// Functions that return a code answer a null handle with the argument fault. Those that return a
// value have no room for a code and give 0, a null pointer, -1 or NaN instead.
TEST(EngineApi, NullHandlesAreArgumentFaults) {
  EXPECT_EQ(velmor_model_set_structure(nullptr, VELMOR_AR1), VELMOR_E_ARGUMENT);
  EXPECT_EQ(velmor_model_parameter_count(nullptr), 0u);
  EXPECT_EQ(velmor_model_parameter_name(nullptr, 0), nullptr);
  Model model;
  // With nowhere to put a fit, the returned code is the only report of the fault.
  EXPECT_EQ(velmor_fit_run(model.handle, nullptr), VELMOR_E_ARGUMENT);
  Fit fit;
  EXPECT_EQ(velmor_fit_run(nullptr, &fit.handle), VELMOR_E_ARGUMENT);
  // Even without a model the run must create a fit to carry the code; the next check reads it,
  // hence the ASSERT.
  ASSERT_NE(fit.handle, nullptr);
  EXPECT_EQ(velmor_fit_code(fit.handle), VELMOR_E_ARGUMENT);
  EXPECT_EQ(velmor_fit_integer(nullptr, VELMOR_FIT_PARAMETERS), -1);
  EXPECT_TRUE(std::isnan(velmor_fit_real(nullptr, VELMOR_FIT_NLL)));
  EXPECT_EQ(velmor_fit_estimates(nullptr, nullptr), VELMOR_E_ARGUMENT);
}

TEST(EngineApi, LikelihoodNamesByValue) {
  struct Row {
    int likelihood;
    const char* name;  // nullptr: unknown
  };
  // -1 and 2 lie directly on either side of the known values, so an off-by-one in the range check
  // shows up.
  const Row rows[] = {
      {VELMOR_LIKELIHOOD_APPROX, "approx"}, {VELMOR_LIKELIHOOD_EXACT, "exact"}, {-1, nullptr}, {2, nullptr}};
  for (const Row& row : rows) {
    const char* name = velmor_likelihood_name(row.likelihood);
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr) << "likelihood " << row.likelihood;
    } else {
      EXPECT_STREQ(name, row.name) << "likelihood " << row.likelihood;
    }
  }
}

struct NameRow {
  const char* name;
  Table table;
  int structure;
  std::vector<std::string> names;  // the first and the last ones
};

// Ten positions: an unstructured model names its pairs r1_2, ..., r9_10.
Table ten_positions() {
  Table table;
  table.names = {"x"};
  for (int k = 0; k < 3; ++k) {
    for (int t = 0; t < 10; ++t) {
      // The responses alternate within a cluster and shift by one from cluster to cluster, so both
      // categories occur and the data are accepted.
      table.response.push_back((k + t) % 2);
      table.covariates.push_back(0.1 * t);
      table.cluster.push_back(k);
    }
  }
  return table;
}

TEST(EngineApi, ParameterNamesFollowTheParameterVector) {
  // Binary models start with an intercept, ordinal ones with a cut-point for each category but
  // one. With ten positions the pair names carry an underscore, without which r110 could not be
  // split into 1 and 10 with certainty.
  const std::vector<NameRow> rows = {
      {"Ohio exchangeable", ohio(), VELMOR_EXCHANGEABLE, {"intercept", "age", "smoke", "rho"}},
      {"Koch unstructured", koch(), VELMOR_UNSTRUCTURED,
       {"cut-point 1", "cut-point 2", "trt", "r12", "r13", "r14", "r23", "r24", "r34"}},
      {"ten positions unstructured", ten_positions(), VELMOR_UNSTRUCTURED, {"intercept", "x", "r1_2", "r1_3"}},
  };
  for (const NameRow& row : rows) {
    Model model;
    ASSERT_EQ(set_table(model.handle, row.table), 0) << row.name << ": " << velmor_model_message(model.handle);
    ASSERT_EQ(velmor_model_set_structure(model.handle, row.structure), 0);
    // Compares from index 0 for as many names as the row lists. The list for ten positions stops
    // at r1_3, so the far end of that vector is checked separately below.
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      EXPECT_STREQ(velmor_model_parameter_name(model.handle, i), row.names[i].c_str()) << row.name << ", " << i;
    }
  }
  Model model;
  ASSERT_EQ(set_table(model.handle, ten_positions()), 0);
  ASSERT_EQ(velmor_model_set_structure(model.handle, VELMOR_UNSTRUCTURED), 0);
  // Intercept and slope, then 10 * 9 / 2 = 45 pairs: 47 parameters with indices 0 to 46. Index 47
  // is the first one past the end and must give a null pointer.
  ASSERT_EQ(velmor_model_parameter_count(model.handle), 2u + 45u);
  EXPECT_STREQ(velmor_model_parameter_name(model.handle, 46), "r9_10");
  EXPECT_EQ(velmor_model_parameter_name(model.handle, 47), nullptr);
}

// A covariate that is 0 on every row would leave the information singular: the data are
// refused before any fit, with the column named, and the model holds no data.
TEST(EngineApi, ZeroCovariateIsRefusedBeforeFitting) {
  Table table = ohio();
  table.names.push_back("nothing");
  std::vector<double> covariates;
  // Covariates are stored row by row, so a third column cannot be appended at the end; the vector
  // is rebuilt with the two old values and a 0 for each row.
  for (std::size_t i = 0; i < table.rows(); ++i) {
    covariates.push_back(table.covariates[2 * i]);
    covariates.push_back(table.covariates[2 * i + 1]);
    covariates.push_back(0.0);
  }
  table.covariates = covariates;
  Model model;
  EXPECT_EQ(set_table(model.handle, table), VELMOR_E_RANK);
  EXPECT_EQ(std::string(velmor_model_message(model.handle)), "covariate 'nothing' is zero on every row");
  // Refused data must not stay behind in part: no rows are left, and the run below fails with the
  // same code as a model that was never given data.
  EXPECT_EQ(velmor_model_row_count(model.handle), 0u);
  Fit fit;
  EXPECT_EQ(velmor_fit_run(model.handle, &fit.handle), VELMOR_E_ARGUMENT);
}

// ---- determinism ----

struct FitRow {
  // likelihood comes last and has a default, so a table row can leave it out and get the exact
  // one.
  const char* name;
  Table table;
  int structure;
  int likelihood = VELMOR_LIKELIHOOD_EXACT;
};

// The exact unstructured fits take minutes: the unstructured model's row is approx.
std::vector<FitRow> fit_rows() {
  // The order matters to the callers: the test with two fits at once pairs neighbours and takes
  // the first row as the reference for its shared model.
  return {
      {"Ohio exchangeable", ohio(), VELMOR_EXCHANGEABLE},
      {"Ohio AR(1)", ohio(), VELMOR_AR1},
      {"Koch unstructured, approx", koch(), VELMOR_UNSTRUCTURED, VELMOR_LIKELIHOOD_APPROX},
      {"simulated weighted exchangeable", simulated(60, 3), VELMOR_EXCHANGEABLE},
  };
}

TEST(EngineApi, ThreadCountsGiveTheSameBits) {
  for (const FitRow& row : fit_rows()) {
    // Rounded sums depend on how the terms are grouped, so adding up per thread would in general
    // change the last bits with the thread count. The one-thread fit is the reference that the
    // others must meet exactly.
    const Outcome one = fit_table(row.table, row.structure, row.likelihood, 1);
    // Without this check, fits that all fail in the same way would count as equal.
    ASSERT_EQ(one.code, 0) << row.name;
    for (int threads : {2, 7}) expect_same(one, fit_table(row.table, row.structure, row.likelihood, threads),
                                           std::string(row.name) + ", " + std::to_string(threads) + " threads");
  }
}

TEST(EngineApi, TwoFitsAtOnceMatchOneAfterTheOther) {
  const std::vector<FitRow> rows = fit_rows();
  std::vector<Outcome> sequential;
  for (const FitRow& row : rows) sequential.push_back(fit_table(row.table, row.structure, row.likelihood, 3));
  // Runs the neighbours 0 and 1, 1 and 2, 2 and 3 side by side, so different structures and
  // likelihoods meet. State shared between fits inside the engine would show as a difference from
  // the sequential results.
  for (std::size_t a = 0; a + 1 < rows.size(); ++a) {
    Outcome first, second;
    std::thread one([&] { first = fit_table(rows[a].table, rows[a].structure, rows[a].likelihood, 3); });
    std::thread two([&] { second = fit_table(rows[a + 1].table, rows[a + 1].structure, rows[a + 1].likelihood, 3); });
    // The threads write to first and second by reference, so both must be joined before the
    // outcomes are read.
    one.join();
    two.join();
    expect_same(first, sequential[a], std::string(rows[a].name) + " beside another fit");
    expect_same(second, sequential[a + 1], std::string(rows[a + 1].name) + " beside another fit");
  }
  // One model fitted twice at once.
  Model model;
  ASSERT_EQ(set_table(model.handle, ohio()), 0);
  ASSERT_EQ(velmor_model_set_threads(model.handle, 3), 0);
  // Here the two runs share the model itself, which works only if a run keeps its working state in
  // the fit and leaves the model unchanged.
  Fit fits[2];
  std::thread one([&] { velmor_fit_run(model.handle, &fits[0].handle); });
  std::thread two([&] { velmor_fit_run(model.handle, &fits[1].handle); });
  one.join();
  two.join();
  // The shared model sets only data and threads, so it is fitted with the default structure and
  // likelihood. These must match the first entry of fit_rows, Ohio exchangeable under the exact
  // likelihood; reordering that list breaks the comparison.
  expect_same(outcome_of(fits[0].handle), sequential[0], "one model fitted twice at once, first");
  expect_same(outcome_of(fits[1].handle), sequential[0], "one model fitted twice at once, second");
}

// ---- the likelihood ----

struct LikelihoodRow {
  const char* name;
  Table table;
  int structure;
  int likelihood;           // -1: the model's default
  long reported;            // VELMOR_FIT_LIKELIHOOD
  bool error_estimated;     // false: VELMOR_FIT_NLL_ERROR is NaN
};

// A fit names the likelihood it maximised (the default is exact) and the estimated
// numerical error of its nll: finite and within the exact likelihood's target of 1e-3,
// NaN for the approximation of AR(1) and unstructured models.
TEST(EngineApi, FitNamesItsLikelihoodAndTheNllError) {
  const double error_target = 1e-3;
  const std::vector<LikelihoodRow> rows = {
      {"Ohio AR(1), default", ohio(), VELMOR_AR1, -1, VELMOR_LIKELIHOOD_EXACT, true},
      {"Ohio AR(1), approx", ohio(), VELMOR_AR1, VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_APPROX, false},
      {"Ohio exchangeable, approx", ohio(), VELMOR_EXCHANGEABLE, VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_APPROX,
       true},
      {"Ohio independence, exact", ohio(), VELMOR_INDEPENDENCE, VELMOR_LIKELIHOOD_EXACT, VELMOR_LIKELIHOOD_EXACT,
       true},
      {"Koch unstructured, approx", koch(), VELMOR_UNSTRUCTURED, VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_APPROX,
       false},
      {"Koch AR(1), exact", koch(), VELMOR_AR1, VELMOR_LIKELIHOOD_EXACT, VELMOR_LIKELIHOOD_EXACT, true},
  };
  for (const LikelihoodRow& row : rows) {
    Model model;
    ASSERT_EQ(set_table(model.handle, row.table), 0) << row.name;
    ASSERT_EQ(velmor_model_set_structure(model.handle, row.structure), 0) << row.name;
    // For -1 the setter is not called at all, so that the row sees the model's own default and not
    // a value the test chose.
    if (row.likelihood >= 0) {
      ASSERT_EQ(velmor_model_set_likelihood(model.handle, row.likelihood), 0) << row.name;
    }
    Fit fit;
    ASSERT_EQ(velmor_fit_run(model.handle, &fit.handle), 0) << row.name << ": " << velmor_fit_message(fit.handle);
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_CONVERGED), 1)
        << row.name << ": " << velmor_fit_end_message(fit.handle);
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_LIKELIHOOD), row.reported) << row.name;
    const double error = velmor_fit_real(fit.handle, VELMOR_FIT_NLL_ERROR);
    // Whether a figure is due depends on structure and likelihood together: exchangeable reports
    // one even under approx, AR(1) and unstructured only under exact.
    if (row.error_estimated) {
      EXPECT_TRUE(std::isfinite(error) && error >= 0 && error <= error_target) << row.name << ": " << error;
    } else {
      EXPECT_TRUE(std::isnan(error)) << row.name << ": " << error;
    }
  }
}

// ---- stopping ----

struct Progress {
  // Iterations are counted from 0, so -1 matches none of them and the callback lets the fit run
  // on.
  int cancel_at = -1;
  std::vector<int> iterations;
};

// The engine passes the user pointer back unchanged, which is how this plain function reaches the
// test's Progress. It records the iteration before deciding, so the cancelled one is the last in
// the list; a nonzero return asks the engine to stop.
int record_progress(void* user, int iteration, double nll, double gradient_norm) {
  Progress* progress = static_cast<Progress*>(user);
  progress->iterations.push_back(iteration);
  EXPECT_TRUE(std::isfinite(nll) && std::isfinite(gradient_norm));
  return iteration == progress->cancel_at ? 1 : 0;
}

TEST(EngineApi, ProgressCallbackCancelsAndLimitsStop) {
  struct Row {
    const char* name;
    int cancel_at;
    int max_evaluations;
    long end_code;
  };
  const std::vector<Row> rows = {
      {"cancel at the start", 0, 0, VELMOR_END_CANCELLED},
      {"cancel after iteration 3", 3, 0, VELMOR_END_CANCELLED},
      {"three evaluations", -1, 3, VELMOR_END_EVALUATIONS},
      {"no stop", -1, 0, VELMOR_END_VALUE_CHANGE},
  };
  for (const Row& row : rows) {
    Model model;
    ASSERT_EQ(set_table(model.handle, ohio()), 0);
    Progress progress;
    progress.cancel_at = row.cancel_at;
    ASSERT_EQ(velmor_model_set_progress(model.handle, record_progress, &progress), 0);
    // A 0 leaves the engine's own limit in place: the row without a stop passes 0 three times and
    // must still converge.
    ASSERT_EQ(velmor_model_set_limits(model.handle, 0, row.max_evaluations, 0), 0);
    Fit fit;
    // Being cancelled or reaching a limit is not a fault. The run returns 0, and the end code
    // tells why it stopped.
    ASSERT_EQ(velmor_fit_run(model.handle, &fit.handle), 0) << row.name << ": " << velmor_fit_message(fit.handle);
    const long end = velmor_fit_integer(fit.handle, VELMOR_FIT_END_CODE);
    // In this table the value-change code stands for a normal finish. Which of the two convergence
    // tests is met first is left open, so either end code passes.
    if (row.end_code == VELMOR_END_VALUE_CHANGE) {
      EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_CONVERGED), 1) << row.name;
      EXPECT_TRUE(end == VELMOR_END_GRADIENT || end == VELMOR_END_VALUE_CHANGE) << row.name;
    } else {
      EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_CONVERGED), 0) << row.name;
      EXPECT_EQ(end, row.end_code) << row.name << ": " << velmor_fit_end_message(fit.handle);
    }
    ASSERT_FALSE(progress.iterations.empty()) << row.name;
    // The callback is first called for the starting point, as iteration 0, so cancelling there
    // ends the fit with 0 iterations.
    EXPECT_EQ(progress.iterations.front(), 0) << row.name;
    if (row.cancel_at >= 0) {
      EXPECT_EQ(progress.iterations.back(), row.cancel_at) << row.name;
      EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_ITERATIONS), row.cancel_at) << row.name;
    }
    if (row.max_evaluations > 0) {
      EXPECT_LE(velmor_fit_integer(fit.handle, VELMOR_FIT_EVALUATIONS), row.max_evaluations) << row.name;
    }
    double estimates[4];
    // A fit that was stopped early still gives its estimates. Four places hold intercept, age,
    // smoke and rho.
    EXPECT_EQ(velmor_fit_estimates(fit.handle, estimates), 0) << row.name;
  }
}

// ---- predictions ----

// Ohio with its rows dealt out by age, so that the rows of a cluster are interleaved with
// all others: all first visits, then all second ones, ...
Table interleaved_ohio() {
  const Table table = ohio();
  Table result = table;
  result.response.clear();
  result.covariates.clear();
  result.cluster.clear();
  // Relies on the table listing four consecutive rows per cluster. Source rows 0, 4, 8, ... come
  // first, then 1, 5, 9, ..., so source row 4 becomes row 1 of the result.
  for (std::size_t visit = 0; visit < 4; ++visit) {
    for (std::size_t row = visit; row < table.rows(); row += 4) {
      result.response.push_back(table.response[row]);
      result.covariates.push_back(table.covariates[2 * row]);
      result.covariates.push_back(table.covariates[2 * row + 1]);
      result.cluster.push_back(table.cluster[row]);
    }
  }
  return result;
}

TEST(EngineApi, PredictionsAreNormalProbabilitiesInTheCallersRowOrder) {
  const std::vector<FitRow> rows = {
      {"Ohio independence, interleaved", interleaved_ohio(), VELMOR_INDEPENDENCE},
      {"Ohio exchangeable, interleaved", interleaved_ohio(), VELMOR_EXCHANGEABLE},
      {"Koch independence", koch(), VELMOR_INDEPENDENCE},
      {"Koch exchangeable", koch(), VELMOR_EXCHANGEABLE},
  };
  for (const FitRow& row : rows) {
    Model model;
    ASSERT_EQ(set_table(model.handle, row.table), 0) << row.name;
    ASSERT_EQ(velmor_model_set_structure(model.handle, row.structure), 0);
    Fit fit;
    ASSERT_EQ(velmor_fit_run(model.handle, &fit.handle), 0) << row.name;
    const std::size_t n = row.table.rows(), columns = row.table.columns();
    const int categories = static_cast<int>(velmor_fit_integer(fit.handle, VELMOR_FIT_CATEGORIES));
    const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit.handle, VELMOR_FIT_PARAMETERS));
    // Probabilities are laid out row by row with one column per category: row i, category c is at
    // i * categories + c.
    std::vector<double> b(p), eta(n), probability(n * categories);
    ASSERT_EQ(velmor_fit_estimates(fit.handle, b.data()), 0);
    ASSERT_EQ(velmor_fit_linear_predictor(fit.handle, eta.data()), 0);
    ASSERT_EQ(velmor_fit_marginal_probabilities(fit.handle, probability.data()), 0);
    const bool binary = row.table.kind == VELMOR_BINARY;
    // Index of the first slope: after the single intercept for binary data, after the cut-points
    // for ordinal data. Three categories have two cut-points, so the slopes start at index 2.
    const std::size_t first = binary ? 1 : categories - 1;
    for (std::size_t i = 0; i < n; ++i) {
      // An ordinal linear predictor holds the covariates only, since the cut-points take the place
      // of the intercept.
      double expected = binary ? b[0] : 0.0;
      for (std::size_t j = 0; j < columns; ++j) expected += b[first + j] * row.table.covariates[i * columns + j];
      ASSERT_NEAR(eta[i], expected, 1e-12) << row.name << ", row " << i + 1;
      for (int c = 0; c < categories; ++c) {
        double reference = 0;
        if (binary) {
          reference = c == 1 ? normal_cdf(expected) : normal_cdf(-expected);
        } else {
          // Cumulative probabilities are normal_cdf(cut-point + predictor), and a category is the
          // difference of two neighbours. With three categories these are F(b0 + eta), F(b1 + eta)
          // - F(b0 + eta) and 1 - F(b1 + eta). The plus sign means that a larger predictor favours
          // the lower categories.
          const double upper = c == categories - 1 ? 1.0 : normal_cdf(b[c] + expected);
          const double lower = c == 0 ? 0.0 : normal_cdf(b[c - 1] + expected);
          reference = upper - lower;
        }
        ASSERT_NEAR(probability[i * categories + c], reference, 1e-14) << row.name << ", row " << i + 1;
      }
    }
    // Clusters in order of first appearance; the log of their joint probabilities sums
    // to the log-likelihood; under independence each is the product of its rows' marginals.
    const std::size_t clusters = static_cast<std::size_t>(velmor_fit_integer(fit.handle, VELMOR_FIT_CLUSTERS));
    std::vector<std::int64_t> ids(clusters);
    std::vector<double> joint(clusters);
    ASSERT_EQ(velmor_fit_cluster_ids(fit.handle, ids.data()), 0);
    ASSERT_EQ(velmor_fit_cluster_probabilities(fit.handle, joint.data()), 0);
    std::map<std::int64_t, std::size_t> place;
    std::vector<std::int64_t> order;
    std::vector<double> product;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t id = row.table.cluster[i];
      if (place.count(id) == 0) {
        place[id] = order.size();
        order.push_back(id);
        product.push_back(1.0);
      }
      // The observed response picks the column. Binary responses 0 and 1 serve as they are, while
      // ordinal ones count from 1, so response 3 is column 2.
      product[place[id]] *= probability[i * categories + static_cast<int>(row.table.response[i]) - (binary ? 0 : 1)];
    }
    // The loop below pairs joint[k] with product[k] by index, which is valid only when both lists
    // have the same clusters in the same order.
    ASSERT_EQ(ids, order) << row.name;
    double log_likelihood = 0;
    for (std::size_t k = 0; k < clusters; ++k) {
      log_likelihood += std::log(joint[k]);
      // With correlated rows the joint probability is not the product of the marginals, so the
      // exchangeable fits are checked only through the sum of the logs.
      if (row.structure == VELMOR_INDEPENDENCE) {
        EXPECT_NEAR(joint[k], product[k], 1e-13) << row.name << ", cluster " << k;
      }
    }
    EXPECT_NEAR(log_likelihood, velmor_fit_real(fit.handle, VELMOR_FIT_LOGLIK), 1e-9) << row.name;
  }
}

// ---- robust covariance ----

// Per-cluster scores from velmor_model_nll: the gradient of the whole data set's nll less
// that of the data set without the cluster is the cluster's weighted gradient g_c; the
// robust covariance on the natural scale is C (sum_c g_c g_c') C with C the model-based one.
TEST(EngineApi, RobustCovarianceSumsThePerClusterScores) {
  const std::vector<FitRow> rows = {
      {"independence", simulated(30, 11), VELMOR_INDEPENDENCE},
      {"exchangeable", simulated(30, 11), VELMOR_EXCHANGEABLE},
      {"AR(1)", simulated(30, 11), VELMOR_AR1},
  };
  for (const FitRow& row : rows) {
    Model model;
    ASSERT_EQ(set_table(model.handle, row.table), 0) << row.name;
    ASSERT_EQ(velmor_model_set_structure(model.handle, row.structure), 0);
    Fit fit;
    ASSERT_EQ(velmor_fit_run(model.handle, &fit.handle), 0) << row.name;
    ASSERT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_HAS_STD_ERRORS), 1) << row.name;
    const std::size_t p = velmor_model_parameter_count(model.handle);
    std::vector<double> b(p), covariance(p * p), robust(p * p), whole(p);
    ASSERT_EQ(velmor_fit_estimates(fit.handle, b.data()), 0);
    ASSERT_EQ(velmor_fit_covariance(fit.handle, 0, covariance.data()), 0);
    ASSERT_EQ(velmor_fit_covariance(fit.handle, 1, robust.data()), 0);
    double nll = 0;
    // The gradient is taken at the estimates, where the clusters' contributions nearly cancel.
    // Subtracting the gradient without one cluster brings that cluster's own share back.
    ASSERT_EQ(velmor_model_nll(model.handle, b.data(), &nll, whole.data()), 0);

    std::vector<double> meat(p * p, 0.0);
    const std::int64_t first_id = row.table.cluster.front(), last_id = row.table.cluster.back();
    for (std::int64_t id = first_id; id <= last_id; ++id) {
      // The copy keeps the column names and the response kind; only the vectors with one entry per
      // row are refilled. Covariates are copied by row index, which holds because the simulated
      // table has a single column.
      Table rest = row.table;
      rest.response.clear();
      rest.covariates.clear();
      rest.cluster.clear();
      rest.weight.clear();
      for (std::size_t i = 0; i < row.table.rows(); ++i) {
        if (row.table.cluster[i] == id) continue;
        rest.response.push_back(row.table.response[i]);
        rest.covariates.push_back(row.table.covariates[i]);
        rest.cluster.push_back(row.table.cluster[i]);
        rest.weight.push_back(row.table.weight[i]);
      }
      Model without;
      ASSERT_EQ(set_table(without.handle, rest), 0) << row.name;
      ASSERT_EQ(velmor_model_set_structure(without.handle, row.structure), 0);
      std::vector<double> gradient(p);
      double rest_nll = 0;
      // Evaluated at the estimates of the full data. Refitting without the cluster would move the
      // point and the difference would no longer be a score.
      ASSERT_EQ(velmor_model_nll(without.handle, b.data(), &rest_nll, gradient.data()), 0) << row.name;
      for (std::size_t a = 0; a < p; ++a) {
        // The scores already contain the case weight, so it enters the product squared: a cluster
        // of weight 2 adds four times its unweighted outer product.
        for (std::size_t c = 0; c < p; ++c) meat[a * p + c] += (whole[a] - gradient[a]) * (whole[c] - gradient[c]);
      }
    }
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t c = 0; c < p; ++c) {
        double expected = 0;
        for (std::size_t i = 0; i < p; ++i) {
          for (std::size_t j = 0; j < p; ++j) expected += covariance[a * p + i] * meat[i * p + j] * covariance[j * p + c];
        }
        // The tolerance is scaled by the two robust standard errors, so an entry close to 0 is not
        // held to a fraction of itself. For robust variances 0.04 and 0.01 the scale is 0.02 and
        // the allowed difference 2e-9.
        EXPECT_NEAR(robust[a * p + c], expected, 1e-7 * std::sqrt(robust[a * p + a] * robust[c * p + c]))
            << row.name << ", entry " << a + 1 << ", " << c + 1;
      }
    }
  }
}

}  // namespace
