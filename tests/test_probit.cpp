// Probit models: the cluster scan (seen through the drivers' start-point likelihood), the
// exchangeable likelihoods against closed forms and independence likelihoods computed
// with erfc, the penalties and their prints, the drivers' report, write-back and failure
// paths, and fits of simulated data that recover the parameters they were drawn with.
#include "velmor.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

// ---- drivers ----

// The binary or ordinal exchangeable fit of a data set, with sentinel-filled outputs.
struct Fit {
    std::vector<double> covariates;  // column-major
    std::vector<int> responses, ids;
    int n_obs = 0, n_cov = 0, categories = 0;
    bool ordinal = false;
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
    int np() const { return ordinal ? n_cov + categories : n_cov + 2; }

    void run(const std::vector<double> &start, int nclbd, int maxfn, int print, double h = 1e-4)
    {
        parameters = start;
        covariance.assign(np() * np(), -7);
        nllk = -12345;
        output = captured_stdout([&] {
            if (ordinal)
                ordprobitexch(covariates.data(), responses.data(), ids.data(), &n_obs, &n_cov,
                              &categories, &nclbd, &maxfn, &print, &h, parameters.data(), &nllk,
                              covariance.data());
            else
                velmorexch(covariates.data(), responses.data(), ids.data(), &n_obs, &n_cov,
                           &nclbd, &maxfn, &print, &h, parameters.data(), &nllk,
                           covariance.data());
        });
    }
    // With maxfn = 1 the minimiser stops after its first trial and *nllk keeps the value
    // at the start point: the likelihood as the driver's cluster index sees it.
    double start_value(const std::vector<double> &start, int nclbd)
    {
        run(start, nclbd, 1, 0);
        return nllk;
    }
};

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
    EXPECT_EQ(fit.start_value({-1, 0, 1, 0.2, 0.3, 1.0}, 2), 1e10);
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

TEST(Driver, EvaluationLimitWritesBackTheTrialPointAndTheIdentity)
{
    // maxfn <= np + 2: one trial, no update, so the matrix written back is the identity.
    Fit fit(small_covariates, small_binary, {5, 5, 7, 7, 7, 5});
    const std::vector<double> start = {0.1, 0.2, 0.3, 0.4};
    fit.run(start, 6, 6, 0);
    EXPECT_EQ(fit.output, "qnmin: too many function evaluations\n");
    EXPECT_NE(fit.parameters, start);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(fit.covariance[i + 4 * j], i == j ? 1 : 0) << i << "," << j;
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

void check_recovery(const char *file, int categories, const std::vector<double> &start,
                    const std::vector<double> &truth, const char *cluster_line)
{
    const Table table = read_simulated(file);
    ASSERT_EQ(table.responses.size(), 1040u) << file;
    Fit fit(table.covariates, table.responses, table.ids, categories > 0, categories);
    fit.run(start, 300, 1000, 1);
    const int np = fit.np();
    ASSERT_EQ(fit.output.rfind(cluster_line, 0), 0u) << file;
    EXPECT_NE(fit.output.find(", end code =   0\n"), std::string::npos) << file;
    for (int i = 0; i < np; i++) {
        const double se = std::sqrt(fit.covariance[i + i * np]);
        EXPECT_GT(se, 0.01) << file << " parameter " << i;
        EXPECT_LT(se, 0.2) << file << " parameter " << i;
        EXPECT_LT(std::fabs(fit.parameters[i] - truth[i]), 3 * se)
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

} // namespace
