// The velmor command: bad CSV input and bad options give one clear message on standard
// error naming the file, line and column, and exit status 2; good files give the labelled
// table, whose estimates are those of the library's driver called on the same data; the
// bundled Ohio data are fitted when no file is named; --trace adds the library's report;
// --model fits each of the six models (exchangeable, AR(1), unstructured; binary, ordinal).
#include "velmor.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string program = VELMOR_CLI_PATH;
const std::string fixtures = std::string(VELMOR_TEST_DATA_DIR) + "/cli/";

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Result velmor(const std::string &arguments)
{
    char out_path[] = "/tmp/velmor_cli_out_XXXXXX";
    char err_path[] = "/tmp/velmor_cli_err_XXXXXX";
    const int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    Result result;
    if (out_fd < 0 || err_fd < 0)
        return result;
    const std::string command =
        "'" + program + "' " + arguments + " >" + out_path + " 2>" + err_path + " </dev/null";
    const int raw = std::system(command.c_str());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    std::remove(out_path);
    std::remove(err_path);
    return result;
}

TEST(Cli, BadInputIsNamedWithFileLineAndColumn)
{
    struct Row {
        const char *file, *options, *message;  // message after "velmor: <dir>/"
    };
    const char *binary = "--response y --cluster id --covariates x";
    const char *ordinal = "--response y --cluster id --covariates x --ordinal";
    const Row rows[] = {
        {"none.csv", binary, "none.csv: cannot open: No such file or directory"},
        {"empty.csv", binary, "empty.csv: empty file (no header row)"},
        {"header_only.csv", binary, "header_only.csv: no observations (the file has a header row only)"},
        {"ragged.csv", binary, "ragged.csv:3: 2 fields where the header has 3"},
        {"not_a_number.csv", binary, "not_a_number.csv:3: column 2 (x): 'abc' is not a number"},
        {"not_finite.csv", binary, "not_finite.csv:4: column 2 (x): 'inf' is not a finite number"},
        {"not_binary.csv", binary, "not_binary.csv:3: column 3 (y): '2' is not a binary response 0 or 1"},
        {"not_category.csv", ordinal,
         "not_category.csv:3: column 3 (y): '2.5' is not an ordinal category 1, 2, ..., K"},
        {"not_contiguous.csv", binary,
         "not_contiguous.csv:4: column 1 (id): the observations of cluster '1' are not "
         "contiguous (it also occurs on line 2); sort the rows by cluster"},
        {"single_category.csv", binary,
         "single_category.csv: the response 'y' takes the single value 1 only; a binary fit "
         "needs both 0 and 1"},
        {"single_category.csv", ordinal,
         "single_category.csv: the response 'y' takes a single category only; an ordinal fit "
         "needs two or more"},
        {"missing_category.csv", ordinal,
         "missing_category.csv: category 2 of the response 'y' does not occur; the categories "
         "must be 1..3, each present"},
        {"unterminated_quote.csv", binary, "unterminated_quote.csv:4: unterminated quoted field"},
        {"not_binary.csv", "--response y --cluster id --covariates z",
         "not_binary.csv:1: no column named 'z' (the columns are: id, x, y)"},
        {"long_cluster.csv", "--response y --cluster id --covariates x --model ar1",
         "long_cluster.csv:2: column 1 (id): cluster '1' has 20 observations; an AR(1) model "
         "allows at most 19"},
        {"long_cluster.csv", "--response y --cluster id --covariates x --model unstr",
         "long_cluster.csv: the clusters have 20 observations each; an unstructured model "
         "allows at most 19"},
        {"ordinal.csv", "--response y --cluster id --covariates x1 --ordinal --model unstr",
         "ordinal.csv:5: column 1 (id): cluster '2' has 2 observations where the first cluster "
         "has 3; an unstructured model needs clusters all of one size"},
    };
    for (const Row &row : rows) {
        const Result result = velmor("fit '" + fixtures + row.file + "' " + row.options);
        EXPECT_EQ(result.status, 2) << row.file << " " << row.options;
        EXPECT_EQ(result.err, "velmor: " + fixtures + row.message + "\n") << row.file;
        EXPECT_EQ(result.out, "") << row.file;
    }
}

TEST(Cli, BadOptions)
{
    struct Row {
        const char *arguments, *message;  // message: a line of standard error
    };
    const std::string binary = "fit '" + fixtures + "binary.csv' ";
    const Row rows[] = {
        {"", "A subcommand is required"},
        {"fit --maxfn 0", "--maxfn: Value 0 not in range 1 to 2147483647"},
        {"fit --step -1", "--step: '-1' is not a positive number"},
        {"fit --start 1,2", "velmor: --start needs 4 values (intercept, age, smoke, rho), got 2"},
        {"fit --start -1,0,0,1", "velmor: --start: rho must lie in [0, 1)"},
        {"fit --bogus", "The following argument was not expected: --bogus"},
        {"fit --model ar2", "--model: ar2 not in {exch,ar1,unstr}"},
        {"fit --model ar1 --start -1,0,0,-1", "velmor: --start: rho must lie in (-1, 1)"},
        {"fit --model unstr --start -1,0,0,0.2,0.2,0.2,0.2,0.2",
         "velmor: --start needs 9 values (intercept, age, smoke, r12, r13, r14, r23, r24, r34), "
         "got 8"},
        {"fit --model unstr --start -1,0,0,0.2,0.2,0.2,0.2,0.2,1",
         "velmor: --start: the correlations must lie in (-1, 1)"},
        {"fit --model unstr --start -1,0,0,0.9,0.9,0.9,-0.9,-0.9,0.9",
         "velmor: --start: the correlations do not form a positive definite matrix"},
        {"fit --model exch --start -1,0,0,-0.1", "velmor: --start: rho must lie in [0, 1)"},
    };
    for (const Row &row : rows) {
        const Result result = velmor(row.arguments);
        EXPECT_EQ(result.status, 2) << row.arguments;
        EXPECT_NE(result.err.find(std::string(row.message) + "\n"), std::string::npos)
            << row.arguments << ": " << result.err;
    }
    const Result no_columns = velmor(binary + "--covariates x2");
    EXPECT_EQ(no_columns.status, 2);
    EXPECT_EQ(no_columns.err, "velmor: a data file needs --response COL and --cluster COL\n");
    const Result ordinal_start = velmor("fit '" + fixtures +
                                        "ordinal.csv' --response y --cluster id --ordinal "
                                        "--start 0.5,0,1,0.2");
    EXPECT_EQ(ordinal_start.status, 2);
    EXPECT_EQ(ordinal_start.err, "velmor: --start: the cut-points must increase\n");
}

// Estimate and standard error printed for a parameter name in the table.
bool table_row(const std::string &out, const std::string &name, double &estimate, double &se)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + " ", 0) == 0) {
            std::istringstream fields(line.substr(name.size()));
            double z;
            return static_cast<bool>(fields >> estimate >> se >> z);
        }
    return false;
}

// The fixture binary.csv read directly: "child id","t","x 1","x2","wheeze".
struct Direct {
    std::vector<double> covariates;
    std::vector<int> responses, ids;
    int n = 0;
};

Direct read_binary_fixture()
{
    Direct data;
    std::ifstream in(fixtures + "binary.csv");
    std::string line;
    std::getline(in, line);
    std::vector<double> x1, x2;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, t, a, b, response;
        std::getline(fields, id, ',');
        std::getline(fields, t, ',');
        std::getline(fields, a, ',');
        std::getline(fields, b, ',');
        std::getline(fields, response, ',');
        data.ids.push_back(std::stoi(id.substr(2)));  // "c17" -> 17
        x1.push_back(std::stod(a));
        x2.push_back(std::stod(b));
        data.responses.push_back(std::stoi(response));
    }
    data.n = data.responses.size();
    data.covariates = x1;
    data.covariates.insert(data.covariates.end(), x2.begin(), x2.end());
    return data;
}

TEST(Cli, QuotedCsvFitMatchesTheLibraryDriver)
{
    const Result result = velmor("fit '" + fixtures +
                                 "binary.csv' --response wheeze --cluster 'child id' "
                                 "--covariates 'x 1,x2' --start -0.3,0,0,0.2");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Binary exchangeable probit model: wheeze ~ x 1 + x2, clusters by "
                              "child id\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("observations: 199, clusters: 60 (largest 6)\n"), std::string::npos);
    EXPECT_NE(result.out.find("end code 0: converged"), std::string::npos);

    Direct data = read_binary_fixture();
    ASSERT_EQ(data.n, 199);
    std::vector<double> b = {-0.3, 0, 0, 0.2}, covariance(16);
    double nllk = 0;
    const int n_cov = 2, nclbd = 60, maxfn = 1000, print = 0;
    const double h = 1e-4;
    velmorexch(data.covariates.data(), data.responses.data(), data.ids.data(), &data.n, &n_cov,
               &nclbd, &maxfn, &print, &h, b.data(), &nllk, covariance.data());
    const char *names[] = {"intercept", "x 1", "x2", "rho"};
    for (int i = 0; i < 4; i++) {
        double estimate = NAN, se = NAN;
        ASSERT_TRUE(table_row(result.out, names[i], estimate, se)) << names[i] << "\n" << result.out;
        EXPECT_NEAR(estimate, b[i], 0.5e-4 + 1e-12) << names[i];
        EXPECT_NEAR(se, std::sqrt(covariance[i + 4 * i]), 0.5e-4 + 1e-12) << names[i];
    }
    char line[64];
    std::snprintf(line, sizeof line, "negative log-likelihood: %.4f\n", nllk);
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
}

TEST(Cli, OrdinalTableAndTrace)
{
    const Result result = velmor("fit '" + fixtures +
                                 "ordinal.csv' --response y --cluster id --covariates x1,x2 "
                                 "--ordinal --trace");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("#clusters=60, before quasi-Newton\ncurr val ", 0), 0u);
    EXPECT_NE(result.out.find("\nEstimated asymptotic covariance matrix\n"), std::string::npos);
    EXPECT_NE(result.out.find("observations: 199, clusters: 60 (largest 6), categories: 1..4\n"),
              std::string::npos);
    for (const char *name : {"cut-point 1", "cut-point 2", "cut-point 3", "x1", "x2", "rho"}) {
        double estimate, se;
        EXPECT_TRUE(table_row(result.out, name, estimate, se)) << name;
    }
    EXPECT_NE(result.out.find("end code 0: converged"), std::string::npos);
}

TEST(Cli, EvaluationLimitInWords)
{
    const Result result = velmor("fit '" + fixtures +
                                 "binary.csv' --response wheeze --cluster 'child id' --maxfn 3");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("end code 2: stopped at the evaluation limit"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("qnmin:"), std::string::npos) << "messages only with --trace";
}

TEST(Cli, BundledOhioDataWithoutAFile)
{
    const Result result = velmor("fit");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Binary exchangeable probit model: resp ~ age + smoke, clusters by id\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("observations: 2148, clusters: 537 (largest 4)\n"), std::string::npos);
    double estimate, se;
    for (const char *name : {"intercept", "age", "smoke", "rho"})
        EXPECT_TRUE(table_row(result.out, name, estimate, se)) << name;
    ASSERT_TRUE(table_row(result.out, "rho", estimate, se));
    EXPECT_GT(estimate, 0.3);
    EXPECT_LT(estimate, 0.9);
    EXPECT_NE(result.out.find("end code 0: converged"), std::string::npos);
}

// The exchangeable models are fitted above (QuotedCsvFitMatchesTheLibraryDriver,
// OrdinalTableAndTrace, BundledOhioDataWithoutAFile).
TEST(Cli, EveryOtherModel)
{
    struct Row {
        const char *arguments, *title, *counts;
        std::vector<const char *> names;
    };
    const std::string ordinal = "'" + fixtures + "ordinal.csv' --response y --cluster id "
                                "--covariates x1,x2 --ordinal";
    const std::string koch = "'" + fixtures + "koch.csv' --response y --cluster id "
                             "--covariates day,trt --ordinal";
    const std::string ar1_ordinal = ordinal + " --model ar1", unstr_ordinal = koch + " --model unstr";
    const Row rows[] = {
        {"--model ar1", "Binary AR(1) probit model: resp ~ age + smoke, clusters by id\n",
         "observations: 2148, clusters: 537 (largest 4)\n", {"intercept", "age", "smoke", "rho"}},
        {ar1_ordinal.c_str(), "Ordinal AR(1) probit model: y ~ x1 + x2, clusters by id\n",
         "observations: 199, clusters: 60 (largest 6), categories: 1..4\n",
         {"cut-point 1", "cut-point 2", "cut-point 3", "x1", "x2", "rho"}},
        {"--model unstr", "Binary unstructured probit model: resp ~ age + smoke, clusters by id\n",
         "observations: 2148, clusters: 537 (largest 4)\n",
         {"intercept", "age", "smoke", "r12", "r13", "r14", "r23", "r24", "r34"}},
        {unstr_ordinal.c_str(), "Ordinal unstructured probit model: y ~ day + trt, clusters by id\n",
         "observations: 288, clusters: 72 (largest 4), categories: 1..3\n",
         {"cut-point 1", "cut-point 2", "day", "trt", "r12", "r13", "r14", "r23", "r24", "r34"}},
    };
    for (const Row &row : rows) {
        const Result result = velmor(std::string("fit ") + row.arguments);
        ASSERT_EQ(result.status, 0) << row.arguments << ": " << result.err;
        EXPECT_EQ(result.out.rfind(row.title, 0), 0u) << result.out;
        EXPECT_NE(result.out.find(row.counts), std::string::npos) << result.out;
        for (const char *name : row.names) {
            double estimate = NAN, se = NAN;
            EXPECT_TRUE(table_row(result.out, name, estimate, se)) << row.arguments << ": " << name;
            EXPECT_GT(se, 0) << row.arguments << ": " << name;
        }
        EXPECT_NE(result.out.find("end code 0: converged"), std::string::npos) << result.out;
    }
}

TEST(Cli, AR1FitMatchesTheLibraryDriver)
{
    const Result result = velmor("fit '" + fixtures +
                                 "binary.csv' --response wheeze --cluster 'child id' "
                                 "--covariates 'x 1,x2' --start -0.3,0,0,0.2 --model ar1");
    ASSERT_EQ(result.status, 0) << result.err;
    Direct data = read_binary_fixture();
    std::vector<double> b = {-0.3, 0, 0, 0.2}, covariance(16);
    double nllk = 0;
    const int n_cov = 2, nclbd = 60, maxfn = 1000, print = 0;
    const double h = 1e-4;
    velmorar(data.covariates.data(), data.responses.data(), data.ids.data(), &data.n, &n_cov,
             &nclbd, &maxfn, &print, &h, b.data(), &nllk, covariance.data());
    const char *names[] = {"intercept", "x 1", "x2", "rho"};
    for (int i = 0; i < 4; i++) {
        double estimate = NAN, se = NAN;
        ASSERT_TRUE(table_row(result.out, names[i], estimate, se)) << names[i] << "\n" << result.out;
        EXPECT_NEAR(estimate, b[i], 0.5e-4 + 1e-12) << names[i];
        EXPECT_NEAR(se, std::sqrt(covariance[i + 4 * i]), 0.5e-4 + 1e-12) << names[i];
    }
}

} // namespace
