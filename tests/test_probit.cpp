// Probit models: the cluster scan (seen through the drivers' start-point likelihood), the
// exchangeable, AR(1) and unstructured likelihoods against closed forms, independence
// likelihoods computed with erfc and rectangle probabilities integrated to high precision
// offline, the penalties and their prints, the drivers' report, write-back and failure
// paths (failed fits write NaN and say why), concurrent fits against sequential ones, and
// fits of simulated data that recover the parameters they were drawn with.
#include "velmor.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Phi by the complementary error function, independent of pnorms.
double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }

const double pi = std::acos(-1.0);
const double floor_term = 34.538776394910684;  // -log(1e-15)

// Sets the module variables of the probit models from a table of observations, as a
// driver would, for calling the likelihoods directly; releases them on destruction.
struct ModuleData {
    std::vector<int> sizes;  // cluster sizes, clusters consecutive
    std::vector<int> response_store, size_store, start_store;
    double **covariate_rows = nullptr;

    ModuleData(const std::vector<std::vector<double>> &covariates, const std::vector<int> &responses,
               const std::vector<int> &cluster_sizes, int categories = 0)
    {
        const int n_obs = responses.size();
        const int n_cov = covariates.empty() ? 0 : covariates[0].size();
        covariate_rows = dmatrix(n_obs + 1, n_cov + 1);
        response_store.assign(n_obs + 1, 0);
        for (int i = 1; i <= n_obs; i++) {
            response_store[i] = responses[i - 1];
            for (int j = 1; j <= n_cov; j++)
                covariate_rows[i][j] = covariates[i - 1][j - 1];
        }
        size_store.assign(cluster_sizes.size() + 1, 0);
        start_store.assign(cluster_sizes.size() + 1, 1);
        int first = 1, largest = 0;
        for (size_t k = 1; k <= cluster_sizes.size(); k++) {
            size_store[k] = cluster_sizes[k - 1];
            start_store[k] = first;
            first += cluster_sizes[k - 1];
            largest = std::max(largest, cluster_sizes[k - 1]);
        }
        ::nn = n_obs;
        ::nc = n_cov;
        ::norc = categories;
        ::x = covariate_rows;
        ::y = response_store.data();
        ::ncl = cluster_sizes.size();
        ::dvec = size_store.data();
        ::dstart = start_store.data();
        ::dmax = largest;
    }
    ~ModuleData()
    {
        std::free(covariate_rows[0]);
        std::free(covariate_rows);
        ::x = nullptr;
        ::y = ::dvec = ::dstart = nullptr;
    }
};

double binary_value(const std::vector<double> &b1)  // 0-based parameters
{
    std::vector<double> b(b1.size() + 1);
    for (size_t i = 0; i < b1.size(); i++)
        b[i + 1] = b1[i];
    double result = -1;
    nllkexch(b1.size(), b.data(), &result);
    return result;
}

double ordinal_value(const std::vector<double> &b1, std::string *printed = nullptr)
{
    std::vector<double> b(b1.size() + 1);
    for (size_t i = 0; i < b1.size(); i++)
        b[i + 1] = b1[i];
    double result = -1;
    const std::string output = captured_stdout([&] { nllkexchord(b1.size(), b.data(), &result); });
    if (printed)
        *printed = output;
    return result;
}

// A small binary data set: two covariates, clusters of sizes 2, 3, 1.
const std::vector<std::vector<double>> small_covariates = {
    {0.5, 1}, {-1.2, 0}, {0.3, 1}, {2.0, 0}, {-0.4, 1}, {1.1, 0}};
const std::vector<int> small_binary = {1, 0, 0, 1, 1, 0};
const std::vector<int> small_sizes = {2, 3, 1};

// Independence likelihood of the binary data: sum of -log P(observation).
double binary_independence(const std::vector<std::vector<double>> &covariates,
                           const std::vector<int> &responses, const std::vector<double> &beta)
{
    double sum = 0;
    for (size_t i = 0; i < responses.size(); i++) {
        double eta = beta[0];
        for (size_t j = 0; j < covariates[i].size(); j++)
            eta += beta[j + 1] * covariates[i][j];
        const double p = responses[i] == 1 ? normal_cdf(eta) - normal_cdf(-6)
                                           : normal_cdf(6) - normal_cdf(eta);
        sum -= std::log(p);
    }
    return sum;
}

TEST(Likelihood, BinaryAtZeroCorrelationIsTheIndependenceLikelihood)
{
    ModuleData data(small_covariates, small_binary, small_sizes);
    const std::vector<std::vector<double>> rows = {
        {0.2, -0.7, 0.4}, {-1, 0.5, 0.5}, {0, 0, 0}, {1.5, 1, -2}};
    for (const auto &beta : rows) {
        const double expected = binary_independence(small_covariates, small_binary, beta);
        // The factor integral over [-6, 6] misses about 2e-9 of the mass per cluster.
        EXPECT_NEAR(binary_value({beta[0], beta[1], beta[2], 0}), expected, 1e-7)
            << "beta " << beta[0] << " " << beta[1] << " " << beta[2];
    }
}

TEST(Likelihood, ClustersOfOneDoNotDependOnTheCorrelation)
{
    ModuleData data(small_covariates, small_binary, {1, 1, 1, 1, 1, 1});
    const std::vector<double> beta = {0.2, -0.7, 0.4};
    const double expected = binary_independence(small_covariates, small_binary, beta);
    for (double rho : {0.0, 0.3, 0.9, 0.999})
        EXPECT_NEAR(binary_value({0.2, -0.7, 0.4, rho}), expected, 1e-13) << "rho " << rho;
}

TEST(Likelihood, OrthantsInClosedForm)
{
    // No covariates, intercept 0: every event has the rectangle (-6, 0). A pair and a
    // triple with correlation rho have orthant probabilities 1/4 + asin(rho)/(2 pi) and
    // 1/8 + 3 asin(rho)/(4 pi).
    ModuleData data({}, {1, 1, 1, 1, 1}, {2, 3});
    for (double rho : {0.0, 0.3, 0.5, 0.8}) {
        const double pair = 0.25 + std::asin(rho) / (2 * pi);
        const double triple = 0.125 + 3 * std::asin(rho) / (4 * pi);
        EXPECT_NEAR(binary_value({0, rho}), -std::log(pair) - std::log(triple), 2e-6)
            << "rho " << rho;
    }
}

TEST(Likelihood, CorrelationOutsideItsRange)
{
    ModuleData data(small_covariates, small_binary, small_sizes, 2);
    for (double rho : {1.0, 1.5, -1e-12, -0.5}) {
        EXPECT_EQ(binary_value({0.1, 0.2, 0.3, rho}), 1e10) << "rho " << rho;
        EXPECT_EQ(ordinal_value({0.1, 0.2, 0.3, rho}), 1e10) << "rho " << rho;
    }
}

TEST(Likelihood, NoClusters)
{
    ModuleData data({}, {}, {});
    EXPECT_EQ(binary_value({0.3, 0.5}), 0);
    ::norc = 3;
    EXPECT_EQ(ordinal_value({-1, 1, 0.5}), 0);
}

TEST(Likelihood, BinaryNonPositiveProbabilityIsFlooredSilently)
{
    // eta = 7 > 6 for a non-event: Phi(6) - Phi(7) < 0 contributes -log(1e-15).
    ModuleData data({{7}}, {0}, {1});
    std::string printed;
    double value = -1;
    printed = captured_stdout([&] { value = binary_value({0, 1, 0.3}); });
    EXPECT_DOUBLE_EQ(value, floor_term);
    EXPECT_EQ(printed, "");
}

TEST(Likelihood, OrdinalRectangles)
{
    // norc = 3, one covariate, clusters of one: P(y = 1) = Phi(g1 + eta) - Phi(-6),
    // P(y = 2) = Phi(g2 + eta) - Phi(g1 + eta), P(y = 3) = Phi(6) - Phi(g2 + eta).
    const std::vector<std::vector<double>> covariates = {{0.4}, {-1.0}, {2.0}, {0.0}};
    const std::vector<int> categories = {1, 2, 3, 2};
    ModuleData data(covariates, categories, {1, 1, 1, 1}, 3);
    const double g1 = -0.6, g2 = 0.7, beta = 0.35;
    double expected = 0;
    for (size_t i = 0; i < categories.size(); i++) {
        const double eta = beta * covariates[i][0];
        const double lower = categories[i] == 1 ? -6 : (categories[i] == 2 ? g1 : g2) + eta;
        const double upper = categories[i] == 3 ? 6 : (categories[i] == 1 ? g1 : g2) + eta;
        expected -= std::log(normal_cdf(upper) - normal_cdf(lower));
    }
    for (double rho : {0.0, 0.6})
        EXPECT_NEAR(ordinal_value({g1, g2, beta, rho}), expected, 1e-13) << "rho " << rho;
}

TEST(Likelihood, OrdinalWithTwoCategoriesIsTheBinaryModel)
{
    // Category 1 is the event; the cut-point plays the intercept.
    std::vector<int> categories;
    for (int r : small_binary)
        categories.push_back(r == 1 ? 1 : 2);
    double binary;
    {
        ModuleData data(small_covariates, small_binary, small_sizes);
        binary = binary_value({0.3, -0.5, 0.8, 0.45});
    }
    ModuleData data(small_covariates, categories, small_sizes, 2);
    EXPECT_NEAR(ordinal_value({0.3, -0.5, 0.8, 0.45}), binary, 1e-12);
}

TEST(Likelihood, OrdinalCutPointsOutOfOrderAreRejectedWithTheBounds)
{
    // Response 2 with g1 = 1 > g2 = -1 and eta = 0: Phi(-1) - Phi(1) = -0.68, times a
    // positive factor for the response 1 beside it, is <= -0.1.
    ModuleData data({{0.0}, {0.0}, {0.0}}, {1, 2, 1}, {1, 2}, 3);
    std::string printed;
    EXPECT_EQ(ordinal_value({1, -1, 0.2, 0.3}, &printed), 1e9);
    // The first cluster is fine; the second prints its two bounds and ends the sum.
    EXPECT_EQ(printed, "pa[1]= 1.000, pb[1]=-1.000\npa[2]=-6.000, pb[2]= 1.000\n");
    // A small inversion (-0.1 < p <= 0) is floored instead, without a print.
    ModuleData small({{0.0}}, {2}, {1}, 3);
    EXPECT_DOUBLE_EQ(ordinal_value({0.1, 0.05, 0.2, 0.3}, &printed), floor_term);
    EXPECT_EQ(printed, "");
}

// ---- AR(1) and unstructured likelihoods ----

using Objective = void (*)(int, double *, double *);

// The likelihood at 0-based parameters b1, with what it printed.
double value_of(Objective likelihood, const std::vector<double> &b1, std::string *printed = nullptr)
{
    std::vector<double> b(b1.size() + 1);
    for (size_t i = 0; i < b1.size(); i++)
        b[i + 1] = b1[i];
    double result = -1;
    const std::string output =
        captured_stdout([&] { likelihood(static_cast<int>(b1.size()), b.data(), &result); });
    if (printed)
        *printed = output;
    return result;
}

// Module data of an unstructured model: consecutive clusters of `size` observations.
struct BlockData : ModuleData {
    BlockData(const std::vector<std::vector<double>> &covariates, const std::vector<int> &responses,
              int size, int categories = 0)
        : ModuleData(covariates, responses, std::vector<int>(responses.size() / size, size),
                     categories)
    {
        ::d = size;
        ::dvec = ::dstart = nullptr;  // not part of an unstructured model
        ::dmax = -1;
    }
};

// Independence likelihood of ordinal data, cut-points g, coefficients beta, no intercept.
double ordinal_independence(const std::vector<std::vector<double>> &covariates,
                            const std::vector<int> &categories, const std::vector<double> &g,
                            const std::vector<double> &beta)
{
    const int top = static_cast<int>(g.size()) + 1;
    double sum = 0;
    for (size_t i = 0; i < categories.size(); i++) {
        double eta = 0;
        for (size_t j = 0; j < beta.size(); j++)
            eta += beta[j] * covariates[i][j];
        const int c = categories[i];
        const double lower = c == 1 ? -6 : g[c - 2] + eta;
        const double upper = c == top ? 6 : g[c - 1] + eta;
        sum -= std::log(normal_cdf(upper) - normal_cdf(lower));
    }
    return sum;
}

const std::vector<std::vector<double>> ordinal_covariates = {{0.4}, {-1.0}, {2.0}, {0.0}, {0.7}, {-0.3}};
const std::vector<int> ordinal_categories = {1, 2, 3, 2, 3, 1};

TEST(GeneralLikelihood, ClustersOfOneAreTheIndependenceLikelihood)
{
    const double binary = binary_independence(small_covariates, small_binary, {0.2, -0.7, 0.4});
    const double ordinal =
        ordinal_independence(ordinal_covariates, ordinal_categories, {-0.6, 0.7}, {0.35});
    {
        // AR(1): whatever rho is; nllkar1 does not look at rho when no cluster has two
        // observations, nllkarord still asks 0 <= rho < 1.
        ModuleData data(small_covariates, small_binary, {1, 1, 1, 1, 1, 1});
        for (double rho : {0.0, 0.5, -0.9, 0.999, 1.5})
            EXPECT_NEAR(value_of(nllkar1, {0.2, -0.7, 0.4, rho}), binary, 1e-13) << "rho " << rho;
    }
    {
        ModuleData data(ordinal_covariates, ordinal_categories, {1, 1, 1, 1, 1, 1}, 3);
        for (double rho : {0.0, 0.6, 0.999})
            EXPECT_NEAR(value_of(nllkarord, {-0.6, 0.7, 0.35, rho}), ordinal, 1e-13) << "rho " << rho;
    }
    {
        // Unstructured with d = 1: no correlation parameters, np = nc + 1 or nc + norc - 1.
        BlockData data(small_covariates, small_binary, 1);
        EXPECT_NEAR(value_of(nllkunstr, {0.2, -0.7, 0.4}), binary, 1e-13);
    }
    BlockData data(ordinal_covariates, ordinal_categories, 1, 3);
    EXPECT_NEAR(value_of(nllkunstrord, {-0.6, 0.7, 0.35}), ordinal, 1e-13);
}

TEST(GeneralLikelihood, ZeroCorrelationIsTheIndependenceLikelihood)
{
    // Clusters of 2, 3 and 1 (AR(1)) and of 3 (unstructured): mvn1 gives the product of
    // the univariate probabilities up to the accuracy of its bivariate integrals (1e-6).
    const double binary = binary_independence(small_covariates, small_binary, {0.2, -0.7, 0.4});
    const double ordinal =
        ordinal_independence(ordinal_covariates, ordinal_categories, {-0.6, 0.7}, {0.35});
    {
        ModuleData data(small_covariates, small_binary, small_sizes);
        EXPECT_NEAR(value_of(nllkar1, {0.2, -0.7, 0.4, 0}), binary, 1e-5);
    }
    {
        ModuleData data(ordinal_covariates, ordinal_categories, {3, 2, 1}, 3);
        EXPECT_NEAR(value_of(nllkarord, {-0.6, 0.7, 0.35, 0}), ordinal, 1e-5);
    }
    {
        BlockData data(small_covariates, small_binary, 3);
        EXPECT_NEAR(value_of(nllkunstr, {0.2, -0.7, 0.4, 0, 0, 0}), binary, 1e-5);
    }
    BlockData data(ordinal_covariates, ordinal_categories, 3, 3);
    EXPECT_NEAR(value_of(nllkunstrord, {-0.6, 0.7, 0.35, 0, 0, 0}), ordinal, 1e-5);
}

// One covariate; with b0 = 0.1, b1 = 0.6 the rectangles are (-6, 0.4), (-0.5, 6),
// (-6, 0.22), (1.0, 6), (-6, -0.32), (-6, 0.28).
const std::vector<std::vector<double>> general_covariates = {{0.5}, {-1.0}, {0.2}, {1.5}, {-0.7}, {0.3}};
const std::vector<int> general_responses = {1, 0, 1, 0, 1, 1};

// mvn1 on the rectangles of observations first..first+m-1 of general_covariates with the
// correlation matrix written out (rows of 20).
double mvn1_of(int first, int m, const std::vector<std::vector<double>> &correlation)
{
    double a[20] = {}, b[20] = {}, r[400] = {};
    for (int t = 1; t <= m; t++) {
        const double eta = 0.1 + 0.6 * general_covariates[first + t - 2][0];
        const bool event = general_responses[first + t - 2] == 1;
        a[t] = event ? -6 : eta;
        b[t] = event ? eta : 6;
        for (int u = 1; u <= m; u++)
            r[20 * t + u] = correlation[t - 1][u - 1];
    }
    double prob = 0, err = 0;
    int fault = -1;
    mvn1(m, a, b, r, 0, 1e-6, &prob, &err, &fault);
    EXPECT_EQ(fault, 0);
    return prob;
}

TEST(GeneralLikelihood, AR1MatrixOfEachCluster)
{
    // Clusters of 2 and 3: mvn1 of the matrices (1, rho; rho, 1) and (1, rho, rho^2;
    // rho, 1, rho; rho^2, rho, 1) written out. The pair is exact up to the accuracy of the
    // bivariate integral; the first-order approximation of the triple is within about a
    // quarter of the probability integrated offline (mpmath, 20 digits) for these small
    // probabilities. Negative rho alternates the signs.
    struct Row {
        double rho, pair, triple;  // pair and triple: integrated offline
    };
    const Row rows[] = {
        {0.5, 0.39043902216933326, 0.0053467834622621833},
        {-0.4, 0.50828903863154701, 0.080665183931311188},
    };
    ModuleData data({general_covariates.begin(), general_covariates.begin() + 5},
                    {general_responses.begin(), general_responses.begin() + 5}, {2, 3});
    for (const Row &row : rows) {
        const double rho = row.rho, rho2 = row.rho * row.rho;
        const double pair = mvn1_of(1, 2, {{1, rho}, {rho, 1}});
        const double triple = mvn1_of(3, 3, {{1, rho, rho2}, {rho, 1, rho}, {rho2, rho, 1}});
        EXPECT_NEAR(pair, row.pair, 1e-6) << "rho " << rho;
        EXPECT_NEAR(triple, row.triple, 0.3 * row.triple) << "rho " << rho;
        EXPECT_NEAR(value_of(nllkar1, {0.1, 0.6, rho}), -std::log(pair) - std::log(triple), 1e-12)
            << "rho " << rho;
    }
}

TEST(GeneralLikelihood, UnstructuredMatrixTakesTheCorrelationsRowByRow)
{
    {
        // d = 2, r12 = 0.6: both clusters exact.
        BlockData data({general_covariates.begin(), general_covariates.begin() + 4},
                       {general_responses.begin(), general_responses.begin() + 4}, 2);
        // The bivariate integral is good to 1e-6 of probability, about 3e-5 of its log here.
        const double expected = -std::log(0.37831632804714466) - std::log(0.032558978765352397);
        EXPECT_NEAR(value_of(nllkunstr, {0.1, 0.6, 0.6}), expected, 5e-5);
    }
    // d = 3, (r12, r13, r23) = (0.5, -0.2, 0.6): each cluster is mvn1 of that matrix, near
    // the probabilities integrated offline; the parameters in another order give another
    // matrix and another value.
    BlockData data(general_covariates, general_responses, 3);
    const std::vector<std::vector<double>> r = {{1, 0.5, -0.2}, {0.5, 1, 0.6}, {-0.2, 0.6, 1}};
    const double first = mvn1_of(1, 3, r), second = mvn1_of(4, 3, r);
    EXPECT_NEAR(first, 0.13581188432575094, 0.3 * 0.1358);
    EXPECT_NEAR(second, 0.017844203555188387, 0.3 * 0.01784);
    const double value = value_of(nllkunstr, {0.1, 0.6, 0.5, -0.2, 0.6});
    EXPECT_NEAR(value, -std::log(first) - std::log(second), 1e-12);
    EXPECT_GT(std::fabs(value_of(nllkunstr, {0.1, 0.6, 0.5, 0.6, -0.2}) - value), 0.05);
}

TEST(GeneralLikelihood, UnstructuredMatrixThatIsNotPositiveDefinite)
{
    // r12 = r13 = 0.9, r23 = -0.9 passes the range test: 1e9 from the positive
    // definiteness test, before any cluster (there would be a finite value otherwise).
    BlockData binary(general_covariates, general_responses, 3);
    std::string printed;
    EXPECT_EQ(value_of(nllkunstr, {0.1, 0.6, 0.9, 0.9, -0.9}, &printed), 1e9);
    EXPECT_EQ(printed, "");
    EXPECT_LT(value_of(nllkunstr, {0.1, 0.6, 0.9, 0.9, 0.9}), 1e9);
    BlockData ordinal(ordinal_covariates, ordinal_categories, 3, 3);
    EXPECT_EQ(value_of(nllkunstrord, {-0.6, 0.7, 0.35, 0.9, 0.9, -0.9}, &printed), 1e9);
    EXPECT_EQ(printed, "");
    EXPECT_LT(value_of(nllkunstrord, {-0.6, 0.7, 0.35, 0.9, 0.9, 0.9}), 1e9);
}

TEST(GeneralLikelihood, Penalties)
{
    struct Row {
        Objective likelihood;
        std::vector<double> b;
        double expected;
        const char *what;
    };
    {
        ModuleData data(small_covariates, small_binary, small_sizes, 3);
        const Row rows[] = {
            {nllkar1, {0.1, 0.2, 0.3, 1.0}, 1e9, "nllkar1, rho = 1"},
            {nllkar1, {0.1, 0.2, 0.3, -1.0}, 1e9, "nllkar1, rho = -1"},
            {nllkar1, {0.1, 0.2, 0.3, 1.5}, 1e9, "nllkar1, rho = 1.5"},
            {nllkarord, {-0.5, 0.5, 0.3, -0.5}, 1e10, "nllkarord, rho = -0.5"},
            {nllkarord, {-0.5, 0.5, 0.3, 1.0}, 1e10, "nllkarord, rho = 1"},
            {nllkarord, {-0.5, 0.5, 0.3, -1e-12}, 1e10, "nllkarord, rho just below 0"},
        };
        for (const Row &row : rows) {
            std::string printed;
            EXPECT_EQ(value_of(row.likelihood, row.b, &printed), row.expected) << row.what;
            EXPECT_EQ(printed, "") << row.what;
        }
        // A negative rho is a valid AR(1) correlation for the binary model.
        EXPECT_LT(value_of(nllkar1, {0.1, 0.2, 0.3, -0.5}), 1e9);
    }
    BlockData binary(general_covariates, general_responses, 3);
    BlockData ordinal(ordinal_covariates, ordinal_categories, 3, 3);
    const Row rows[] = {
        {nllkunstr, {0.1, 0.6, 1.0, 0, 0}, 1e9, "nllkunstr, r12 = 1"},
        {nllkunstr, {0.1, 0.6, 0, 0, -1.0}, 1e9, "nllkunstr, r23 = -1"},
        // +-1 pass the ordinal range test, the matrix is then singular
        {nllkunstrord, {-0.6, 0.7, 0.35, 1.0, 0, 0}, 1e9, "nllkunstrord, r12 = 1"},
        {nllkunstrord, {-0.6, 0.7, 0.35, 0, 0, 1.0000001}, 1e9, "nllkunstrord, r23 > 1"},
        {nllkunstrord, {0.7, 0.7, 0.35, 0, 0, 0}, 1e9, "nllkunstrord, equal cut-points"},
        {nllkunstrord, {0.7, -0.6, 0.35, 0, 0, 0}, 1e9, "nllkunstrord, decreasing cut-points"},
    };
    for (const Row &row : rows) {
        std::string printed;
        EXPECT_EQ(value_of(row.likelihood, row.b, &printed), row.expected) << row.what;
        EXPECT_EQ(printed, "") << row.what;
    }
}

TEST(GeneralLikelihood, NoClusters)
{
    {
        ModuleData data({}, {}, {});
        EXPECT_EQ(value_of(nllkar1, {0.3, 0.5}), 0);
        ::norc = 3;
        EXPECT_EQ(value_of(nllkarord, {-1, 1, 0.5}), 0);
    }
    // Fewer observations than d: 0 once the matrix passes its tests; cut-points first.
    BlockData data({{0.1}, {0.2}}, {1, 2}, 3, 3);
    EXPECT_EQ(value_of(nllkunstr, {0.1, 0.2, 0.3, 0.1, 0.2}), 0);
    EXPECT_EQ(value_of(nllkunstr, {0.1, 0.2, 0.9, 0.9, -0.9}), 1e9);
    EXPECT_EQ(value_of(nllkunstrord, {-1, 1, 0.2, 0.3, 0.1, 0.2}), 0);
    EXPECT_EQ(value_of(nllkunstrord, {1, 1, 0.2, 0.3, 0.1, 0.2}), 1e9);
}

TEST(GeneralLikelihood, EmptyAndInvertedRectangles)
{
    std::string printed;
    {
        // A non-event at eta = 7 > 6: in a cluster of two mvn1 finds an empty rectangle
        // (1e9, silently); alone it has Phi(6) - Phi(7) in (-0.1, 0], floored.
        ModuleData pair({{7}, {0}}, {0, 1}, {2});
        EXPECT_EQ(value_of(nllkar1, {0, 1, 0.3}, &printed), 1e9);
        EXPECT_EQ(printed, "");
        ModuleData single({{7}}, {0}, {1});
        EXPECT_DOUBLE_EQ(value_of(nllkar1, {0, 1, 0.3}, &printed), floor_term);
        EXPECT_EQ(printed, "");
    }
    {
        // Ordinal cut-points out of order: alone, p = Phi(-1) - Phi(1) <= -0.1 prints the
        // bounds and ends the sum with 1e9; in a cluster of two mvn1 rejects it silently.
        ModuleData single({{0.0}, {0.0}, {0.0}}, {1, 2, 1}, {1, 1, 1}, 3);
        EXPECT_EQ(value_of(nllkarord, {1, -1, 0.2, 0.3}, &printed), 1e9);
        EXPECT_EQ(printed, "pa[1]= 1.000, pb[1]=-1.000\n");
        ModuleData pair({{0.0}, {0.0}}, {2, 1}, {2}, 3);
        EXPECT_EQ(value_of(nllkarord, {1, -1, 0.2, 0.3}, &printed), 1e9);
        EXPECT_EQ(printed, "");
    }
}

TEST(GeneralLikelihood, UnstructuredOrdinalOuterBoundsFollowTheLinearPredictor)
{
    // norc = 3, one covariate, clusters of one. Category 1 with eta + g1 = -8 has the
    // rectangle (-9, -8); category 3 with eta + g2 = 7 has (7, 8). The AR(1) ordinal
    // likelihood keeps (-6, -8), whose negative probability is floored.
    std::string printed;
    {
        BlockData data({{-10.0}}, {1}, 1, 3);
        EXPECT_NEAR(value_of(nllkunstrord, {2, 3, 1}, &printed), 35.013618593437148, 1e-11);
        EXPECT_EQ(printed, "");
    }
    {
        BlockData data({{4.0}}, {3}, 1, 3);
        // Phi(8) - Phi(7) = 1.28e-12 is a difference of two numbers near 1.
        EXPECT_NEAR(value_of(nllkunstrord, {2, 3, 1}, &printed), 27.384793700719941, 1e-3);
    }
    ModuleData data({{-10.0}}, {1}, {1}, 3);
    EXPECT_DOUBLE_EQ(value_of(nllkarord, {2, 3, 1, 0.2}), floor_term);
}

TEST(GeneralLikelihood, DimensionsBeyondTheCorrelationArrayGiveNaN)
{
    {
        ModuleData data({}, std::vector<int>(20, 1), {20});
        EXPECT_TRUE(std::isnan(value_of(nllkar1, {0, 0.5})));
        ::norc = 2;
        EXPECT_TRUE(std::isnan(value_of(nllkarord, {0, 0.5})));
    }
    for (int size : {0, -1, 20}) {
        BlockData data({}, {1, 1}, 1, 2);
        ::d = size;
        ::ncl = 0;
        EXPECT_TRUE(std::isnan(value_of(nllkunstr, {0})) ) << "d " << size;
        EXPECT_TRUE(std::isnan(value_of(nllkunstrord, {0}))) << "d " << size;
    }
}

// ---- drivers ----

enum class Structure { exchangeable, ar1, unstructured };

// The binary or ordinal fit of a data set, exchangeable unless another structure is set,
// with sentinel-filled outputs.
struct Fit {
    std::vector<double> covariates;  // column-major
    std::vector<int> responses, ids;
    int n_obs = 0, n_cov = 0, categories = 0;
    bool ordinal = false;
    Structure structure = Structure::exchangeable;
    int size = 0;  // common cluster size of an unstructured model
    std::vector<double> parameters, covariance;
    double nllk = -12345;
    std::string output;

    Fit(const std::vector<std::vector<double>> &rows, const std::vector<int> &response_values,
        const std::vector<int> &id_values, bool ordinal_model = false, int ordinal_categories = 0)
        : responses(response_values), ids(id_values), n_obs(response_values.size()),
          categories(ordinal_categories), ordinal(ordinal_model)
    {
        n_cov = rows.empty() ? 0 : rows[0].size();
        covariates.assign(n_obs * n_cov, 0);
        for (int i = 0; i < n_obs; i++)
            for (int j = 0; j < n_cov; j++)
                covariates[i + j * n_obs] = rows[i][j];
    }
    int np() const
    {
        const int correlations = structure == Structure::unstructured ? size * (size - 1) / 2 : 1;
        return (ordinal ? n_cov + categories - 1 : n_cov + 1) + correlations;
    }

    // nclbd is the cluster bound; an unstructured model takes the size member instead.
    void run(const std::vector<double> &start, int nclbd, int maxfn, int print, double h = 1e-4)
    {
        output = captured_stdout([&] { call(start, nclbd, maxfn, print, h); });
    }
    // The driver call itself, nothing captured (standard output is process-wide).
    void call(const std::vector<double> &start, int nclbd, int maxfn, int print, double h)
    {
        parameters = start;
        covariance.assign(start.size() * start.size(), -7);
        nllk = -12345;
        {
            const double *cov = covariates.data();
            const int *resp = responses.data(), *id = ids.data();
            double *b = parameters.data(), *matrix = covariance.data();
            switch (structure) {
            case Structure::exchangeable:
                if (ordinal)
                    ordprobitexch(cov, resp, id, &n_obs, &n_cov, &categories, &nclbd,
                                  &maxfn, &print, &h, b, &nllk, matrix);
                else
                    velmorexch(cov, resp, id, &n_obs, &n_cov, &nclbd, &maxfn, &print, &h, b,
                               &nllk, matrix);
                break;
            case Structure::ar1:
                if (ordinal)
                    ordprobitar(cov, resp, id, &n_obs, &n_cov, &categories, &nclbd, &maxfn,
                                &print, &h, b, &nllk, matrix);
                else
                    velmorar(cov, resp, id, &n_obs, &n_cov, &nclbd, &maxfn, &print, &h, b,
                             &nllk, matrix);
                break;
            case Structure::unstructured:
                if (ordinal)
                    ordprobitunstr(cov, resp, id, &n_obs, &n_cov, &categories, &size, &maxfn,
                                   &print, &h, b, &nllk, matrix);
                else
                    velmorunstr(cov, resp, id, &n_obs, &n_cov, &size, &maxfn, &print, &h, b,
                                &nllk, matrix);
                break;
            }
        }
    }
    // With maxfn = 1 the minimiser stops after its first trial and *nllk keeps the value
    // at the start point: the likelihood as the driver's cluster index sees it.
    double start_value(const std::vector<double> &start, int nclbd)
    {
        run(start, nclbd, 1, 0);
        return nllk;
    }
    // A start point the likelihood rejects with `penalty`: the fit fails, writes NaN and
    // names the penalty (after the minimiser's message, if the search got that far).
    bool start_rejected(const std::vector<double> &start, int nclbd, const char *penalty)
    {
        run(start, nclbd, 1, 0);
        const std::string message = std::string("Error: no admissible parameter point was "
                                                "reached, the negative log-likelihood is "
                                                "the penalty ") + penalty + "\n";
        return all_outputs_nan() && (output == message ||
                                     output == "qnmin: too many function evaluations\n" + message);
    }
    bool all_outputs_nan() const
    {
        for (double v : parameters)
            if (!std::isnan(v))
                return false;
        for (double v : covariance)
            if (!std::isnan(v))
                return false;
        return std::isnan(nllk);
    }
};

Fit structured_fit(Structure structure, const std::vector<std::vector<double>> &rows,
                   const std::vector<int> &responses, const std::vector<int> &ids,
                   int categories = 0, int size = 0)
{
    Fit fit(rows, responses, ids, categories > 0, categories);
    fit.structure = structure;
    fit.size = size;
    return fit;
}

TEST(ClusterScan, RunsOfEqualIdsAsTheLikelihoodSeesThem)
{
    // All events at eta = 0 with rho = 1/2: a cluster of m has probability 1/(m + 1),
    // so the start-point value is the sum of log(m + 1) over the clusters found.
    struct Row {
        std::vector<int> ids;
        double expected;  // sum of log(m + 1)
        const char *clusters;
    };
    const Row rows[] = {
        {{5, 5, 7, 7, 7, 5}, std::log(3.0 * 4 * 2), "2, 3, 1: a returning id opens a cluster"},
        {{-99, -99, 3, 3}, std::log(3.0 * 3), "2, 2: a leading id of -99 opens a cluster"},
        {{-99}, std::log(2.0), "1"},
        {{4}, std::log(2.0), "1: a single observation"},
        {{0, 0, 0, 0, 0, 0}, std::log(7.0), "6"},
        {{1, 2, 3}, std::log(8.0), "1, 1, 1"},
    };
    for (const Row &row : rows) {
        const std::vector<int> events(row.ids.size(), 1);
        Fit fit({}, events, row.ids);
        EXPECT_NEAR(fit.start_value({0, 0.5}, row.ids.size()), row.expected, 1e-5)
            << "clusters " << row.clusters;
        EXPECT_EQ(fit.output, "qnmin: too many function evaluations\n") << row.clusters;
    }
}

TEST(ClusterScan, BoundOnTheNumberOfClusters)
{
    Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    fit.run({0.1, 0.2, 0.3, 0.4}, 3, 1, 1);
    EXPECT_TRUE(fit.output.rfind("#clusters=3 before quasi-Newton\n", 0) == 0) << fit.output;

    for (int bound : {2, 0, -1}) {
        fit.run({0.1, 0.2, 0.3, 0.4}, bound, 100, 1);
        EXPECT_EQ(fit.output, "Error: insufficient bound, make nclbd larger\n") << "nclbd " << bound;
        EXPECT_EQ(fit.nllk, -12345) << "no output written";
        EXPECT_EQ(fit.parameters, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
        for (double v : fit.covariance)
            ASSERT_EQ(v, -7) << "no output written";
    }
}

TEST(Driver, CovariatesAreReadColumnMajor)
{
    // At rho = 0 the start-point value is the independence likelihood.
    Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    const std::vector<double> beta = {0.2, -0.7, 0.4};
    EXPECT_NEAR(fit.start_value({0.2, -0.7, 0.4, 0}, 6),
                binary_independence(small_covariates, small_binary, beta), 1e-7);
}

TEST(Driver, OrdinalParameterLayout)
{
    // nc = 2, norc = 4: np = 6, the host's element 5 is rho and element 0..2 the
    // cut-points; rho = 1 at the start gives the penalty.
    const std::vector<std::vector<double>> rows = {{0.1, 1}, {0.4, 0}, {-0.3, 1}, {1.0, 0}};
    Fit fit(rows, {1, 4, 2, 3}, {1, 1, 2, 2}, true, 4);
    EXPECT_EQ(fit.np(), 6);
    EXPECT_TRUE(fit.start_rejected({-1, 0, 1, 0.2, 0.3, 1.0}, 2, "1e+10")) << fit.output;
    EXPECT_LT(fit.start_value({-1, 0, 1, 0.2, 0.3, 0.9}, 2), 1e9);
}

TEST(Driver, OrdinalResponsesOutsideTheCategoriesAreRejectedBeforeFitting)
{
    struct Row {
        std::vector<int> responses;
        int categories;
        const char *message;
    };
    const Row rows[] = {
        {{1, 2, 5, 3}, 4, "Error: response 5 of observation 3 is outside the categories 1..4\n"},
        {{1, 0, 2, 3}, 4, "Error: response 0 of observation 2 is outside the categories 1..4\n"},
        {{1, 1, 1, 1}, 1, "Error: an ordinal model needs at least 2 categories, norc = 1\n"},
        {{1, 1, 1, 1}, 0, "Error: an ordinal model needs at least 2 categories, norc = 0\n"},
    };
    const std::vector<std::vector<double>> covariates = {{0.1}, {0.4}, {-0.3}, {1.0}};
    for (const Row &row : rows) {
        Fit fit(covariates, row.responses, {1, 1, 2, 2}, true, row.categories);
        const std::vector<double> start(fit.np(), 0.25);
        fit.run(start, 2, 100, 1);
        EXPECT_EQ(fit.output, row.message);
        EXPECT_EQ(fit.nllk, -12345) << "no output written";
        EXPECT_EQ(fit.parameters, start) << "no output written";
        for (double v : fit.covariance)
            ASSERT_EQ(v, -7) << "no output written";
    }
}

TEST(Driver, EvaluationLimitWritesBackTheStartWithItsValueAndTheIdentity)
{
    // maxfn <= np + 2: one trial, not accepted, no update: the start point comes back with
    // its value (at rho = 0 the independence likelihood; the trial itself would have had
    // rho < 0) and the matrix written back is the identity.
    Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    const std::vector<double> start = {0.1, 0.2, 0.3, 0};
    fit.run(start, 6, 6, 0);
    EXPECT_EQ(fit.output, "qnmin: too many function evaluations\n");
    EXPECT_EQ(fit.parameters, start);
    EXPECT_NEAR(fit.nllk, binary_independence(small_covariates, small_binary, {0.1, 0.2, 0.3}),
                1e-7);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(fit.covariance[i + 4 * j], i == j ? 1 : 0) << i << "," << j;
}

// A fit that cannot give a result writes NaN to the estimates, the negative
// log-likelihood and the covariance matrix, and prints why, whatever the print switch.
TEST(Driver, FailedFitsWriteNaNAndSayWhy)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> ordinal_rows = {{0.1}, {0.4}, {-0.3},
                                                           {1.0}, {0.2}, {-1.1}};
    const std::vector<int> categories = {1, 3, 2, 3, 1, 2};
    struct Row {
        const char *what;
        Structure structure;
        bool ordinal;
        int size;              // d of an unstructured model
        int observation, covariate;  // 1-based; 0: the covariates as they are
        double covariate_value;
        std::vector<double> start;
        int print;
        const char *output;
    };
    const std::string penalty =
        "Error: no admissible parameter point was reached, the negative log-likelihood is "
        "the penalty ";
    const std::string penalty9 = penalty + "1e+09\n", penalty10 = penalty + "1e+10\n";
    const std::string covariate_1_3 = "Error: covariate 1 of observation 3 is not a finite number\n";
    const Row rows[] = {
        {"velmorexch, start rho 1.5", Structure::exchangeable, false, 0, 0, 0, 0,
         {0.1, 0.2, 0.3, 1.5}, 0, penalty10.c_str()},
        {"velmorexch, start rho 1.5, printing", Structure::exchangeable, false, 0, 0, 0, 0,
         {0.1, 0.2, 0.3, 1.5}, 1, penalty10.c_str()},
        {"ordprobitexch, start rho -0.2", Structure::exchangeable, true, 0, 0, 0, 0,
         {-0.5, 0.5, 0.1, -0.2}, 0, penalty10.c_str()},
        {"velmorar, start rho 1.5", Structure::ar1, false, 0, 0, 0, 0, {0.1, 0.2, 0.3, 1.5}, 0,
         penalty9.c_str()},
        {"velmorunstr, start r12 = 1", Structure::unstructured, false, 2, 0, 0, 0,
         {0.1, 0.2, 0.3, 1.0}, 0, penalty9.c_str()},
        {"velmorexch, NaN covariate", Structure::exchangeable, false, 0, 3, 1, nan,
         {0.1, 0.2, 0.3, 0.4}, 0, covariate_1_3.c_str()},
        {"velmorar, infinite covariate", Structure::ar1, false, 0, 3, 1, inf,
         {0.1, 0.2, 0.3, 0.4}, 0, covariate_1_3.c_str()},
        {"ordprobitunstr, covariate -inf", Structure::unstructured, true, 2, 3, 1, -inf,
         {-0.5, 0.5, 0.1, 0.3}, 1, covariate_1_3.c_str()},
        {"velmorexch, NaN start value", Structure::exchangeable, false, 0, 0, 0, 0,
         {0.1, nan, 0.3, 0.4}, 0, "Error: start value 2 is not a finite number\n"},
        {"ordprobitar, infinite start value", Structure::ar1, true, 0, 0, 0, 0,
         {-0.5, 0.5, inf, 0.3}, 0, "Error: start value 3 is not a finite number\n"},
        {"velmorunstr, NaN start correlation", Structure::unstructured, false, 2, 0, 0, 0,
         {0.1, 0.2, 0.3, nan}, 0, "Error: start value 4 is not a finite number\n"},
    };
    for (const Row &row : rows) {
        Fit fit = row.ordinal ? Fit(ordinal_rows, categories, {1, 1, 2, 2, 2, 3}, true, 3)
                              : Fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
        fit.structure = row.structure;
        fit.size = row.size;
        if (row.observation > 0)
            fit.covariates[(row.observation - 1) + (row.covariate - 1) * fit.n_obs] =
                row.covariate_value;
        ASSERT_EQ(static_cast<size_t>(fit.np()), row.start.size()) << row.what;
        fit.run(row.start, 6, 400, row.print, 1e-3);
        EXPECT_TRUE(fit.all_outputs_nan()) << row.what;
        if (row.print == 1) {  // the cluster line (and trace) come first, no report
            const std::string tail = row.output;
            ASSERT_GE(fit.output.size(), tail.size()) << row.what;
            EXPECT_EQ(fit.output.substr(fit.output.size() - tail.size()), tail) << row.what;
            EXPECT_EQ(fit.output.find("Neg log-likelihood"), std::string::npos) << row.what;
        } else {
            EXPECT_EQ(fit.output, row.output) << row.what;
        }
    }

    // nc = -2 leaves np = 0: nothing to fit, and no value either.
    Fit none({}, {1, 0}, {1, 1});
    none.n_cov = -2;
    none.run({}, 1, 100, 0);
    EXPECT_EQ(none.output, " np out of range\nError: the model has no parameters, np = 0\n");
    EXPECT_TRUE(std::isnan(none.nllk));
}

TEST(Driver, CovariatesOutsideTheUnstructuredBlocksAreNoPartOfTheFit)
{
    // nn = 7, d = 2: observation 7 is left out, so its NaN covariate changes nothing.
    std::vector<std::vector<double>> rows = {{0.1}, {0.4}, {-0.3}, {1.0}, {0.2}, {-1.1}, {nan("")}};
    const std::vector<int> responses = {1, 0, 0, 1, 1, 1, 0};
    Fit seven = structured_fit(Structure::unstructured, rows, responses, std::vector<int>(7, 1),
                               0, 2);
    seven.run({0.1, 0.2, 0.3}, 0, 400, 0, 1e-3);
    rows.pop_back();
    Fit six = structured_fit(Structure::unstructured, rows, {responses.begin(), responses.end() - 1},
                             std::vector<int>(6, 1), 0, 2);
    six.run({0.1, 0.2, 0.3}, 0, 400, 0, 1e-3);
    EXPECT_EQ(seven.output, "");
    EXPECT_EQ(seven.parameters, six.parameters);
    EXPECT_EQ(seven.nllk, six.nllk);
    EXPECT_TRUE(std::isfinite(seven.nllk));
}

// A gradient that is not finite (a step h of 0, NaN or 1e308, or a covariate of 1e308)
// ends the fit at the last finite point with its value: here the start, whose value at
// rho = 0 is the independence likelihood; no matrix was formed, so it comes back NaN.
TEST(Driver, GradientThatIsNotFiniteEndsAtTheLastFinitePoint)
{
    const std::vector<double> beta = {0.2, -0.7, 0.4};
    const std::vector<double> start = {0.2, -0.7, 0.4, 0};
    const double independence = binary_independence(small_covariates, small_binary, beta);
    struct Row {
        const char *what;
        Structure structure;
        double h;
    };
    const Row rows[] = {
        {"velmorexch, h = 0", Structure::exchangeable, 0},
        {"velmorexch, h = NaN", Structure::exchangeable, std::nan("")},
        {"velmorexch, h = 1e308", Structure::exchangeable, 1e308},
        {"velmorar, h = 0", Structure::ar1, 0},
        {"velmorunstr, h = NaN", Structure::unstructured, std::nan("")},
    };
    for (const Row &row : rows) {
        Fit fit = structured_fit(row.structure, small_covariates, small_binary,
                                 {5, 5, 7, 7, 7, 5}, 0, 2);
        if (row.structure == Structure::unstructured)
            fit.run({0.2, -0.7, 0.4, 0}, 0, 400, 0, row.h);
        else
            fit.run(start, 6, 400, 0, row.h);
        EXPECT_EQ(fit.output, "qnmin: gradient not finite\n") << row.what;
        EXPECT_EQ(fit.parameters, start) << row.what;
        // Clusters of 2, 3, 1 (or blocks of 2) at zero correlation; mvn1 is good to 1e-6.
        EXPECT_NEAR(fit.nllk, independence, 1e-5) << row.what;
        for (double v : fit.covariance)
            ASSERT_TRUE(std::isnan(v)) << row.what;
    }

    // A covariate of 1e308 puts its observation's predictor far beyond the truncation at
    // +-6 as soon as its coefficient moves: the fit still ends at finite estimates with
    // rho in [0, 1) and the value there (up to the last move of less than 1e-5), converged
    // or stopped on the gradient.
    Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    fit.covariates[2] = 1e308;
    fit.run({0.1, 0.2, 0.3, 0.4}, 6, 400, 0, 1e-4);
    EXPECT_TRUE(fit.output == "" || fit.output == "qnmin: gradient not finite\n") << fit.output;
    for (double v : fit.parameters)
        EXPECT_TRUE(std::isfinite(v));
    EXPECT_GE(fit.parameters[3], 0);
    EXPECT_LT(fit.parameters[3], 1);
    const double value = fit.nllk;
    const std::vector<double> estimates = fit.parameters;
    EXPECT_NEAR(fit.start_value(estimates, 6), value, 1e-4) << "the value belongs to the estimates";
}

// The report in its documented formats, built from what the driver wrote back.
std::string expected_report(const Fit &fit, int code)
{
    const int np = fit.np();
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line, "\nNeg log-likelihood = %8.4f, end code = %3d\n", fit.nllk, code);
    text += line;
    text += "\nParameter estimates and standard errors\n";
    for (int i = 0; i < np; i++) {
        std::snprintf(line, sizeof line, "  %8.4f %8.4f\n", fit.parameters[i],
                      std::sqrt(fit.covariance[i + i * np]));
        text += line;
    }
    text += "\nEstimated asymptotic covariance matrix\n";
    for (int i = 0; i < np; i++) {
        for (int j = 0; j < np; j++) {
            std::snprintf(line, sizeof line, " %10.6f", fit.covariance[i + j * np]);
            text += line;
        }
        text += "\n";
    }
    return text;
}

// Checks cluster line, trace and report, in that order; returns the trace.
void check_printed_fit(const Fit &fit, const std::string &cluster_line, int code)
{
    const std::string &out = fit.output;
    ASSERT_EQ(out.rfind(cluster_line, 0), 0u) << out;
    const std::string report = expected_report(fit, code);
    ASSERT_GE(out.size(), cluster_line.size() + report.size());
    EXPECT_EQ(out.substr(out.size() - report.size()), report);
    std::istringstream trace(out.substr(cluster_line.size(),
                                        out.size() - cluster_line.size() - report.size()));
    std::string line;
    int points = 0, gradients = 0;
    while (std::getline(trace, line)) {
        if (line.rfind("curr val ", 0) == 0)
            points++;
        else if (line.rfind("grad vec:", 0) == 0)
            gradients++;
        else
            ADD_FAILURE() << "unexpected trace line: " << line;
    }
    EXPECT_GE(points, 2);
    EXPECT_GE(gradients, 2);
}

TEST(Driver, PrintedFitIsClusterLineTraceReport)
{
    Fit binary(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    binary.run({0.1, 0.2, 0.3, 0.4}, 6, 400, 1, 1e-3);
    check_printed_fit(binary, "#clusters=3 before quasi-Newton\n", 0);

    const std::vector<std::vector<double>> rows = {{0.1}, {0.4}, {-0.3}, {1.0}, {0.2}, {-1.1}};
    Fit ordinal(rows, {1, 3, 2, 3, 1, 2}, {1, 1, 2, 2, 2, 3}, true, 3);
    ordinal.run({-0.5, 0.5, 0.1, 0.3}, 3, 400, 1, 1e-3);
    check_printed_fit(ordinal, "#clusters=3, before quasi-Newton\n", 0);
}

TEST(Driver, EndCodeIsPrintedInAFieldOfThree)
{
    Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    fit.run({0.1, 0.2, 0.3, 0.4}, 6, 6, 1);
    EXPECT_NE(fit.output.find("qnmin: too many function evaluations\n\nNeg log-likelihood = "),
              std::string::npos);
    EXPECT_NE(fit.output.find(", end code =   2\n"), std::string::npos);
}

TEST(Driver, OnlyPrintSwitchOnePrints)
{
    for (int print : {0, 2, -1}) {
        Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
        fit.run({0.1, 0.2, 0.3, 0.4}, 6, 400, print, 1e-3);
        EXPECT_EQ(fit.output, "") << "print " << print;
        EXPECT_LT(fit.nllk, binary_independence(small_covariates, small_binary, {0.1, 0.2, 0.3}));
    }
}

// ---- AR(1) and unstructured drivers ----

TEST(GeneralDriver, PrintedFitIsClusterLineTraceReport)
{
    const std::vector<std::vector<double>> rows = {{0.1}, {0.4}, {-0.3}, {1.0}, {0.2}, {-1.1}};
    const std::vector<int> categories = {1, 3, 2, 3, 1, 2};
    struct Row {
        Structure structure;
        int categories, size;
        std::vector<double> start;
        const char *cluster_line;
    };
    const Row table[] = {
        {Structure::ar1, 0, 0, {0.1, 0.2, 0.3, 0.4}, "#clusters=3 before quasi-Newton\n"},
        {Structure::ar1, 3, 0, {-0.5, 0.5, 0.1, 0.3}, "#clusters=3, before quasi-Newton\n"},
        {Structure::unstructured, 0, 2, {0.1, 0.2, 0.3, 0.4}, "#clusters=3\n"},
        {Structure::unstructured, 3, 2, {-0.5, 0.5, 0.1, 0.3}, "#clusters=3\n"},
    };
    for (const Row &row : table) {
        Fit fit = row.categories > 0
                      ? structured_fit(row.structure, rows, categories, {1, 1, 2, 2, 2, 3},
                                       row.categories, row.size)
                      : structured_fit(row.structure, small_covariates, small_binary,
                                       {5, 5, 7, 7, 7, 5}, 0, row.size);
        ASSERT_EQ(static_cast<size_t>(fit.np()), row.start.size());
        fit.run(row.start, 3, 400, 1, 1e-3);
        SCOPED_TRACE(row.cluster_line);
        check_printed_fit(fit, row.cluster_line, 0);
    }
}

// Fits of all six drivers on small data sets, with the arguments of a print-free run.
struct DriverCase {
    const char *name;
    Fit fit;
    std::vector<double> start;
    int nclbd;
};

std::vector<DriverCase> six_driver_cases()
{
    const std::vector<std::vector<double>> rows = {{0.1}, {0.4}, {-0.3}, {1.0}, {0.2}, {-1.1}};
    const std::vector<int> categories = {1, 3, 2, 3, 1, 2}, ids = {1, 1, 2, 2, 2, 3};
    const std::vector<int> binary_ids = {5, 5, 7, 7, 7, 5};
    return {
        {"velmorexch", structured_fit(Structure::exchangeable, small_covariates, small_binary,
                                      binary_ids), {0.1, 0.2, 0.3, 0.4}, 6},
        {"ordprobitexch", structured_fit(Structure::exchangeable, rows, categories, ids, 3),
         {-0.5, 0.5, 0.1, 0.3}, 3},
        {"velmorar", structured_fit(Structure::ar1, small_covariates, small_binary, binary_ids),
         {0.1, 0.2, 0.3, 0.4}, 6},
        {"ordprobitar", structured_fit(Structure::ar1, rows, categories, ids, 3),
         {-0.5, 0.5, 0.1, 0.3}, 3},
        {"velmorunstr", structured_fit(Structure::unstructured, small_covariates, small_binary,
                                       binary_ids, 0, 2), {0.1, 0.2, 0.3, 0.4}, 0},
        {"ordprobitunstr", structured_fit(Structure::unstructured, rows, categories, ids, 3, 2),
         {-0.5, 0.5, 0.1, 0.3}, 0},
    };
}

TEST(GeneralDriver, ConcurrentFitsGiveTheSequentialResults)
{
    // Sequential fits are the reference; four threads then run every driver three times
    // each, in rotated orders, and must reproduce them bit for bit.
    std::vector<DriverCase> reference = six_driver_cases();
    for (DriverCase &c : reference)
        c.fit.call(c.start, c.nclbd, 400, 0, 1e-3);
    constexpr int threads = 4, rounds = 3;
    const int cases = static_cast<int>(reference.size());
    std::vector<std::vector<DriverCase>> runs(threads * rounds, six_driver_cases());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; round++) {
                std::vector<DriverCase> &mine = runs[t * rounds + round];
                for (int k = 0; k < cases; k++) {
                    DriverCase &c = mine[(k + t + round) % cases];
                    c.fit.call(c.start, c.nclbd, 400, 0, 1e-3);
                }
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    for (size_t run = 0; run < runs.size(); run++) {
        for (int k = 0; k < cases; k++) {
            const Fit &expected = reference[k].fit, &got = runs[run][k].fit;
            EXPECT_TRUE(std::isfinite(expected.nllk)) << reference[k].name;
            EXPECT_EQ(got.nllk, expected.nllk) << reference[k].name << ", run " << run;
            EXPECT_EQ(got.parameters, expected.parameters) << reference[k].name << ", run " << run;
            EXPECT_EQ(got.covariance, expected.covariance) << reference[k].name << ", run " << run;
        }
    }
}

TEST(GeneralDriver, AR1ClusterBoundAndClusterSize)
{
    const std::vector<double> start = {0.1, 0.2, 0.3, 0.4};
    Fit binary = structured_fit(Structure::ar1, small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    Fit ordinal = structured_fit(Structure::ar1, small_covariates, {1, 2, 2, 1, 1, 2},
                                 {5, 5, 7, 7, 7, 5}, 2);
    for (Fit *fit : {&binary, &ordinal}) {
        fit->run(start, 2, 100, 1);
        EXPECT_EQ(fit->output, "Error: insufficient bound, make nclbd larger\n");
        EXPECT_EQ(fit->nllk, -12345) << "no output written";
        EXPECT_EQ(fit->parameters, start);
        for (double v : fit->covariance)
            ASSERT_EQ(v, -7) << "no output written";
    }

    // 19 observations fit the correlation array, 20 do not; the ids 1 (19 or 20 times)
    // then 2, all events at eta = 0.
    for (bool ordinal_model : {false, true}) {
        for (int size : {19, 20}) {
            std::vector<int> ids(size, 1);
            ids.push_back(2);
            const std::vector<int> responses(ids.size(), 1);
            Fit fit = structured_fit(Structure::ar1, {}, responses, ids, ordinal_model ? 2 : 0);
            const std::vector<double> two = {0, 0.5};
            fit.run(two, 2, 1, 0);
            if (size == 19) {
                EXPECT_EQ(fit.output, "qnmin: too many function evaluations\n");
                EXPECT_GT(fit.nllk, std::log(20.0)) << "a cluster of 19 and one of 1";
                EXPECT_LT(fit.nllk, 1e9);
                continue;
            }
            EXPECT_EQ(fit.output,
                      "Error: cluster 1 has 20 observations, more than the 19 allowed\n");
            EXPECT_EQ(fit.nllk, -12345) << "no output written";
            EXPECT_EQ(fit.parameters, two);
            for (double v : fit.covariance)
                ASSERT_EQ(v, -7) << "no output written";
        }
    }
}

TEST(GeneralDriver, UnstructuredClusterSizeOutsideOneToNineteen)
{
    for (bool ordinal_model : {false, true}) {
        for (int size : {0, -1, 20, 1000000}) {
            Fit fit = structured_fit(Structure::unstructured, small_covariates,
                                     ordinal_model ? std::vector<int>{1, 2, 2, 1, 1, 2} : small_binary,
                                     {0, 0, 0, 0, 0, 0}, ordinal_model ? 2 : 0, size);
            const std::vector<double> start = {0.1, 0.2, 0.3};
            fit.run(start, 0, 100, 1);
            EXPECT_EQ(fit.output, "Error: cluster size d = " + std::to_string(size) +
                                      " is outside 1..19\n");
            EXPECT_EQ(fit.nllk, -12345) << "no output written";
            EXPECT_EQ(fit.parameters, start);
            for (double v : fit.covariance)
                ASSERT_EQ(v, -7) << "no output written";
        }
    }
}

TEST(GeneralDriver, UnstructuredBlocksLeaveTheRemainderOut)
{
    // nn = 10, d = 3: three clusters; observation 10 takes no part. The ids are not read.
    std::vector<std::vector<double>> rows;
    std::vector<int> responses;
    for (int i = 0; i < 10; i++) {
        rows.push_back({0.3 * i - 1.2});
        responses.push_back(i % 3 == 1 ? 0 : 1);
    }
    const std::vector<double> start = {0.1, 0.5, 0.2, 0.1, 0.3};
    Fit ten = structured_fit(Structure::unstructured, rows, responses, std::vector<int>(10, 7), 0, 3);
    ten.run(start, 0, 1, 1);
    EXPECT_EQ(ten.output.rfind("#clusters=3\n", 0), 0u) << ten.output;
    rows.pop_back();
    responses.pop_back();
    Fit nine = structured_fit(Structure::unstructured, rows, responses, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 3);
    nine.run(start, 0, 1, 0);
    EXPECT_EQ(ten.nllk, nine.nllk);
    rows.pop_back();
    responses.pop_back();
    Fit eight = structured_fit(Structure::unstructured, rows, responses, std::vector<int>(8, 1), 0, 3);
    eight.run(start, 0, 1, 0);
    EXPECT_NE(eight.nllk, nine.nllk) << "two clusters";
}

TEST(GeneralDriver, UnstructuredDriversLeaveTheClusterIndexAlone)
{
    // dvec and dstart are no part of an unstructured fit: whatever they hold is kept.
    int host_sizes[2] = {0, 0}, host_starts[2] = {0, 0};
    ::dvec = host_sizes;
    ::dstart = host_starts;
    const std::vector<std::vector<double>> rows = {{0.1}, {-0.4}, {0.7}, {0.2}, {-1.0}, {0.5}};
    const std::vector<int> responses = {1, 0, 1, 1, 0, 0};
    for (bool ordinal : {false, true}) {
        Fit fit = structured_fit(Structure::unstructured, rows,
                                 ordinal ? std::vector<int>{1, 2, 2, 1, 2, 1} : responses,
                                 std::vector<int>(6, 1), ordinal ? 2 : 0, 2);
        fit.run({0.1, 0.3, 0.2}, 0, 1, 0);  // cut-point or intercept, coefficient, r12
        EXPECT_EQ(::dvec, host_sizes) << (ordinal ? "ordprobitunstr" : "velmorunstr");
        EXPECT_EQ(::dstart, host_starts) << (ordinal ? "ordprobitunstr" : "velmorunstr");
    }
    ::dvec = ::dstart = nullptr;
}

TEST(GeneralDriver, UnstructuredParameterLayout)
{
    // velmorunstr, d = 2, nc = 1: np = 3, the host's element 2 is r12.
    const std::vector<std::vector<double>> rows = {{0.1}, {0.4}, {-0.3}, {1.0}, {0.2}, {-1.1}};
    Fit binary = structured_fit(Structure::unstructured, rows, {1, 0, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, 0, 2);
    EXPECT_EQ(binary.np(), 3);
    EXPECT_TRUE(binary.start_rejected({0.1, 0.2, 1.0}, 0, "1e+09")) << binary.output;
    EXPECT_LT(binary.start_value({0.1, 0.2, 0.99}, 0), 1e9);
    // ordprobitunstr, d = 3, nc = 2, norc = 4: np = 8, elements 5..7 are r12, r13, r23.
    std::vector<std::vector<double>> two_columns;
    for (const auto &row : rows)
        two_columns.push_back({row[0], 1 - row[0]});
    Fit ordinal = structured_fit(Structure::unstructured, two_columns, {1, 4, 2, 3, 2, 4},
                                 {0, 0, 0, 0, 0, 0}, 4, 3);
    EXPECT_EQ(ordinal.np(), 8);
    EXPECT_TRUE(ordinal.start_rejected({-1, 0, 1, 0.2, 0.3, 0.9, 0.9, -0.9}, 0, "1e+09"));
    EXPECT_LT(ordinal.start_value({-1, 0, 1, 0.2, 0.3, 0.9, 0.9, 0.9}, 0), 1e9);
    EXPECT_TRUE(ordinal.start_rejected({-1, 1, 1, 0.2, 0.3, 0.9, 0.9, 0.9}, 0, "1e+09"))
        << "cut-points";
}

// ---- fits of simulated data ----

struct Table {
    std::vector<std::vector<double>> covariates;  // x1, x2
    std::vector<int> responses, ids;
};

Table read_simulated(const std::string &name)
{
    Table table;
    std::ifstream in(std::string(VELMOR_TEST_DATA_DIR) + "/" + name);
    std::string line;
    std::getline(in, line);  // id,t,x1,x2,y
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, t, x1, x2, response;
        std::getline(fields, id, ',');
        std::getline(fields, t, ',');
        std::getline(fields, x1, ',');
        std::getline(fields, x2, ',');
        std::getline(fields, response, ',');
        table.ids.push_back(std::stoi(id));
        table.covariates.push_back({std::stod(x1), std::stod(x2)});
        table.responses.push_back(std::stoi(response));
    }
    return table;
}

// The sanitizers slow the fits down several times; the slowest runs only to an
// evaluation limit there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

void check_recovery(const char *file, int categories, const std::vector<double> &start,
                    const std::vector<double> &truth, const char *cluster_line,
                    size_t n_obs = 1040, Structure structure = Structure::exchangeable,
                    int size = 0, double largest_se = 0.2, double sigmas = 3)
{
    const Table table = read_simulated(file);
    ASSERT_EQ(table.responses.size(), n_obs) << file;
    Fit fit(table.covariates, table.responses, table.ids, categories > 0, categories);
    fit.structure = structure;
    fit.size = size;
    ASSERT_EQ(static_cast<size_t>(fit.np()), truth.size());
    fit.run(start, 300, 1000, 1);
    const int np = fit.np();
    ASSERT_EQ(fit.output.rfind(cluster_line, 0), 0u) << file;
    EXPECT_NE(fit.output.find(", end code =   0\n"), std::string::npos) << file;
    for (int i = 0; i < np; i++) {
        const double se = std::sqrt(fit.covariance[i + i * np]);
        EXPECT_GT(se, 0.01) << file << " parameter " << i;
        EXPECT_LT(se, largest_se) << file << " parameter " << i;
        EXPECT_LT(std::fabs(fit.parameters[i] - truth[i]), sigmas * se)
            << file << " parameter " << i << ": estimate " << fit.parameters[i] << ", true "
            << truth[i] << ", standard error " << se;
    }
}

TEST(Fit, BinarySimulatedDataRecoverTheirParameters)
{
    // b0 = -0.3, b1 = 0.6, b2 = -0.5, rho = 0.4; 300 clusters of 1 to 6.
    check_recovery("sim_binary_exch.csv", 0, {0, 0, 0, 0.2}, {-0.3, 0.6, -0.5, 0.4},
                   "#clusters=300 before quasi-Newton\n");
}

TEST(Fit, OrdinalSimulatedDataRecoverTheirParameters)
{
    // (g1, g2, g3) = (-0.8, 0.1, 1.0), b1 = 0.5, b2 = -0.6, rho = 0.5.
    check_recovery("sim_ordinal_exch.csv", 4, {-0.5, 0, 0.5, 0, 0, 0.2},
                   {-0.8, 0.1, 1.0, 0.5, -0.6, 0.5}, "#clusters=300, before quasi-Newton\n");
}

TEST(Fit, AR1BinarySimulatedDataRecoverTheirParameters)
{
    // b0 = -0.3, b1 = 0.6, b2 = -0.5, rho = 0.6; 300 clusters of 1 to 6.
    check_recovery("sim_binary_ar1.csv", 0, {0, 0, 0, 0.2}, {-0.3, 0.6, -0.5, 0.6},
                   "#clusters=300 before quasi-Newton\n", 1083, Structure::ar1);
}

TEST(Fit, AR1OrdinalSimulatedDataRecoverTheirParameters)
{
    // (g1, g2, g3) = (-0.8, 0.1, 1.0), b1 = 0.5, b2 = -0.6, rho = 0.7.
    const std::vector<double> start = {-0.5, 0, 0.5, 0, 0, 0.2};
    if (!sanitized_build) {
        check_recovery("sim_ordinal_ar1.csv", 4, start, {-0.8, 0.1, 1.0, 0.5, -0.6, 0.7},
                       "#clusters=300, before quasi-Newton\n", 1083, Structure::ar1);
        return;
    }
    const Table table = read_simulated("sim_ordinal_ar1.csv");
    Fit fit(table.covariates, table.responses, table.ids, true, 4);
    fit.structure = Structure::ar1;
    fit.run(start, 300, 30, 0);
    EXPECT_EQ(fit.output, "qnmin: too many function evaluations\n");
    EXPECT_LT(fit.nllk, 1300);
}

TEST(Fit, UnstructuredBinarySimulatedDataRecoverTheirParameters)
{
    // b0 = 0.2, b1 = 0.6, b2 = -0.5, (r12, r13, r23) = (0.5, -0.2, 0.6); 400 clusters of 3.
    check_recovery("sim_binary_unstr.csv", 0, {0, 0, 0, 0.2, 0.2, 0.2},
                   {0.2, 0.6, -0.5, 0.5, -0.2, 0.6}, "#clusters=400\n", 1200,
                   Structure::unstructured, 3, 0.5);
}

TEST(Fit, UnstructuredOrdinalSimulatedDataRecoverTheirParameters)
{
    // (g1, g2, g3) = (-0.8, 0.1, 1.0), b1 = 0.5, b2 = -0.6, (r12, r13, r23) = (0.4, -0.3, 0.5).
    // The first-order approximation of the two-sided rectangles of the middle categories
    // is coarse (the likelihood at the true point is about 19 above the exact one), which
    // moves the estimates: r12 ends about 3 standard errors from its true value.
    check_recovery("sim_ordinal_unstr.csv", 4, {-0.5, 0, 0.5, 0, 0, 0.2, 0.2, 0.2},
                   {-0.8, 0.1, 1.0, 0.5, -0.6, 0.4, -0.3, 0.5}, "#clusters=400\n", 1200,
                   Structure::unstructured, 3, 0.2, 4);
}

} // namespace
