// The velmor command, run as its users run it. Bad CSV input and bad options give one
// clear message on standard error and exit status 2; a fit that does not converge writes
// its result marked in every format, warns (unless --quiet) and exits with 3; one that
// fails exits with 1. Constant and collinear covariates are refused with the engine's
// message naming them; separated responses and a correlation run to its bound are
// flagged, their standard errors NA or null. The bundled Ohio exchangeable and
// independence fits are checked against an independent reference: their likelihood
// integrated here by the trapezoid rule over the common latent factor, whose optimum (one
// Newton step), observed information (second differences) and cluster sandwich give the
// estimates and both standard errors; the library's drivers on the same data give the
// estimates too (under --likelihood approx, theirs). The default exact fits of Ohio, Koch
// and simulated sets are checked against exact-likelihood fits computed independently
// (tests/engine/exact_fit_references.csv); the likelihood line and JSON's loglik_error
// say which likelihood ran and bound its error. The JSON object is read back with a small
// reader of its own: every key present, values consistent with each other and with the
// table; the CSV holds the same numbers; 1 and 3 threads give the same object; --output
// writes a file whole or leaves it as it was. Positions in any row order, doubled AR(1)
// positions, case weights, factors and rows dropped for missing values give the fits of
// the equivalent sorted, squared-rho, repeated, hand-coded or complete data. --trace
// prints one line per iteration. `velmor prob` against closed forms (orthants of two and
// three variables, exchangeable orthants 1/(n+1), products of independent intervals, a
// covariance's scale), for one rectangle and a file of them, the matrix from the command
// line or a file; a tolerance not met exits with 3, bad input with 2 and a line naming
// the option.
#include "velmor.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The build passes both the program path and the data directories as string macros. The path is
// put between single quotes in the shell command, so it may hold spaces but not a single quote.
// The fixtures prefix ends in a slash, so tests append bare file names to it.
const std::string program = VELMOR_CLI_PATH;
const std::string fixtures = std::string(VELMOR_TEST_DATA_DIR) + "/cli/";
const std::string ohio_path = std::string(VELMOR_EXAMPLE_DATA_DIR) + "/ohio.csv";
// The arc cosine of -1 is pi to double precision, so no platform-specific constant is needed.
const double pi = std::acos(-1.0);
// The confidence limits are recomputed with this constant to within 1e-9 of a standard error, so a
// rounded 1.96 would not do: it is off by about 3.6e-5.
const double normal_975 = 1.959963984540054;  // the 97.5 % point of the standard normal

// What one run left behind. The status stays -1 when the temporary files could not be made or the
// shell did not exit normally. No test expects -1, so either case shows up as a failed status
// check rather than as an odd output.
struct Result {
    int status = -1;
    std::string out, err;
};

// Reads a whole file as bytes, with no translation of line ends. A file that cannot be opened
// gives an empty string, the same as an empty file, so callers for whom that matters check
// separately that the text is not empty.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the command through the shell and collects its two output streams in two temporary files,
// which are read back and removed. The arguments are pasted in unquoted, so the caller quotes
// paths and column names that hold spaces, as in --cluster 'child id'. Standard input is
// /dev/null, so a run that tried to read it would see end of file instead of waiting.
Result velmor(const std::string &arguments)
{
    char out_path[] = "/tmp/velmor_cli_out_XXXXXX";
    char err_path[] = "/tmp/velmor_cli_err_XXXXXX";
    // mkstemp writes the final name over the X's and creates the file, so the names must be
    // writable arrays and can be used only after this call. Creating the files here also keeps
    // tests that run at the same time from sharing them.
    const int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    Result result;
    if (out_fd < 0 || err_fd < 0)
        return result;
    // Only the names are needed from here on: the shell opens the files again for its
    // redirections.
    close(out_fd);
    close(err_fd);
    // With the arguments "fit --robust" this gives '<program>' fit --robust
    // >/tmp/velmor_cli_out_... 2>/tmp/velmor_cli_err_... </dev/null. Keeping the two streams apart
    // lets tests demand that one of them is empty.
    const std::string command =
        "'" + program + "' " + arguments + " >" + out_path + " 2>" + err_path + " </dev/null";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit with 3 comes back as
    // 3 * 256 = 768. The macros unpack it, and a run that did not exit normally becomes -1.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    std::remove(out_path);
    std::remove(err_path);
    return result;
}

// A file of its own in /tmp, removed when the test ends.
struct TempFile {
    // The name to put, quoted, into a command line. It is valid as long as the object lives.
    std::string path;
    // Creates the file and writes the text to it unchanged, so the caller supplies the header row
    // and the final newline. Keep the object a named local that outlives the runs reading it; a
    // temporary would remove the file at the end of its own statement.
    explicit TempFile(const std::string &text)
    {
        // The array is writable because mkstemp fills in the name; path takes its copy only after
        // that.
        char name[] = "/tmp/velmor_cli_data_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0)
            close(fd);
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file. The data are therefore complete on disk before a command is started on
        // them.
        std::ofstream(path) << text;
    }
    // Runs also when an ASSERT macro returns early from the test, so a failing test does not leave
    // its data behind.
    ~TempFile() { std::remove(path.c_str()); }
};

// ---- a small JSON reader: enough of the grammar to read the command's object back ----

struct Json {
    // One JSON value; kind says which of the other fields was filled. The kind null stands both
    // for the literal null and for a key that is not there, so a test that must tell them apart
    // also compares keys().
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool truth = false;
    // NaN until a number is read. A comparison with NaN fails, so reading the value of a null, a
    // string or an absent key makes the expectation fail instead of passing on a stray zero.
    double value = NAN;
    std::string text;
    std::vector<Json> items;
    // A vector of pairs rather than a map, because the order of the keys is part of what the tests
    // check. A key that occurred twice would stay visible here as well.
    std::vector<std::pair<std::string, Json>> members;

    // Looks a member up by a linear search; the first match wins. An absent key gives a reference
    // to one shared null value, so chains such as json["a"]["b"] need no test in between and
    // simply end in a null whose value is NaN.
    const Json &operator[](const std::string &key) const
    {
        static const Json missing;
        for (const auto &member : members)
            if (member.first == key)
                return member.second;
        return missing;
    }
    // The keys in the order in which they were written, for comparison with an expected list: a
    // missing, extra, repeated or moved key changes the result.
    std::vector<std::string> keys() const
    {
        std::vector<std::string> names;
        for (const auto &member : members)
            names.push_back(member.first);
        return names;
    }
};

// A recursive-descent reader over one string. The member functions share the position at_ and move
// it forward past what they accept; after a failure the position is not put back, so the result of
// a failed read is of no use. The position starts at 0 and is not reset, so a reader serves for
// one read.
class JsonReader {
public:
    explicit JsonReader(const std::string &text) : text_(text) {}
    // The one value of the text, with nothing but white space around it.
    bool read(Json &value)
    {
        // The white space after the value is skipped before the end is tested, so the final
        // newline of the output is accepted, while a second value or a stray message after the
        // object makes the read fail.
        const bool ok = parse(value);
        skip();
        return ok && at_ == text_.size();
    }

private:
    void skip()
    {
        // std::isspace is defined only for values of unsigned char and EOF, hence the cast: a byte
        // above 127 could be a negative char.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            at_++;
    }
    // Skips white space, then consumes c if it comes next. On a mismatch only the white space has
    // been passed, so the caller can go on to try another character at the same place, as the
    // loops over commas and closing brackets do.
    bool take(char c)
    {
        skip();
        if (at_ < text_.size() && text_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    // Consumes w if the text continues with it. Unlike take it skips no white space: parse has
    // done that. compare would throw for a start beyond the end of the text, which cannot happen
    // here because parse returns first when nothing is left; near the end it just compares the
    // shorter rest and finds a difference.
    bool word(const std::string &w)
    {
        if (text_.compare(at_, w.size(), w) != 0)
            return false;
        at_ += w.size();
        return true;
    }
    // Appends the decoded characters of a quoted string to out, which must be empty on entry.
    // White space is skipped before the opening quote but kept inside, since the loop reads the
    // characters directly and not through take.
    bool parse_string(std::string &out)
    {
        if (!take('"'))
            return false;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // A backslash takes the next character with it, so an escaped quote is consumed here
            // and does not end the loop.
            if (c == '\\') {
                if (at_ >= text_.size())
                    return false;
                const char escape = text_[at_++];
                // Two parallel strings: the character at a position of the first stands for the
                // one at the same position of the second. For \n the letter n is at index 5 of the
                // first, and index 5 of the second is the line feed. Entries must be added to both
                // at the same place.
                const std::string plain = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
                const size_t k = plain.find(escape);
                // This test comes before the one for npos because u is not in the table and would
                // otherwise be refused as an unknown escape.
                if (escape == 'u') {
                    if (at_ + 4 > text_.size())
                        return false;
                    const long code = std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16);
                    at_ += 4;
                    c = code < 0x80 ? static_cast<char>(code) : '?';
                } else if (k == std::string::npos) {
                    return false;
                } else {
                    c = meaning[k];
                }
            }
            out += c;
        }
        // The loop stops at a quote or at the end of the text; only the first case is accepted, so
        // an unterminated string is an error.
        return take('"');
    }
    // Reads one value of whatever kind its first character announces, calling itself for members
    // and items. The value passed in must be newly made: members, items and text are appended to,
    // and for null the default kind is left as it is.
    bool parse(Json &value)
    {
        skip();
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '{') {
            value.kind = Json::object;
            at_++;
            // The empty object is dealt with here because the loop below insists on at least one
            // member. For the same reason a comma before the closing brace is refused: after it
            // parse_string finds no quote.
            if (take('}'))
                return true;
            do {
                std::string key;
                Json member;
                // The tests run from left to right and stop at the first failure, so key, colon
                // and value are consumed in the order of the grammar.
                if (!parse_string(key) || !take(':') || !parse(member))
                    return false;
                value.members.emplace_back(key, member);
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            value.kind = Json::array;
            at_++;
            // As for objects, the empty array is a case of its own, and the loop refuses a comma
            // with no item after it.
            if (take(']'))
                return true;
            do {
                Json item;
                if (!parse(item))
                    return false;
                value.items.push_back(item);
            } while (take(','));
            return take(']');
        }
        if (c == '"') {
            value.kind = Json::string;
            return parse_string(value.text);
        }
        if (word("true") || word("false")) {
            value.kind = Json::boolean;
            // The word has been consumed, so the two characters before the position tell which one
            // it was: true ends in "ue", false in "se".
            value.truth = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return true;
        }
        // Nothing is stored: a new value is already of kind null with a NaN as its number.
        if (word("null"))
            return true;
        // What is left must be a number. strtod stops by itself at the comma, bracket or white
        // space that follows, and it rounds to the nearest double, so 17 significant digits give
        // back the very value that was printed. That is what lets tests compare numbers from two
        // outputs for equality.
        const char *begin = text_.c_str() + at_;
        char *end = nullptr;
        value.value = std::strtod(begin, &end);
        // strtod leaves end at the start when it could convert nothing, which is how any other
        // text is recognised as an error.
        if (end == begin)
            return false;
        value.kind = Json::number;
        at_ += end - begin;
        return true;
    }

    // A reference, not a copy: the string must live until read has returned. Building the reader
    // and calling read in one expression on a named result satisfies this.
    const std::string &text_;
    // Index of the next character not yet consumed. It does not pass the end of the text.
    size_t at_ = 0;
};

// Runs a fit with --format json and reads its object; false (with the reason in why)
// when the command fails or its output is not one JSON value.
bool fit_json(const std::string &arguments, Json &json, std::string &why, int status = 0)
{
    // The caller's text follows the format option and may begin with a quoted file name or be
    // empty; without a file the command fits the bundled Ohio data. The status to expect is a
    // parameter because a fit that does not converge still writes its object, with exit status 3.
    const Result result = velmor("fit --format json " + arguments);
    // The status is checked before the output is read, so the reason given for a refused command
    // is its own message rather than a complaint about empty JSON.
    if (result.status != status) {
        why = "status " + std::to_string(result.status) + ": " + result.err;
        return false;
    }
    // Each member of the expression matters: the text must parse as one value to its very end, and
    // that value must be an object.
    if (!JsonReader(result.out).read(json) || json.kind != Json::object) {
        why = "not one JSON object: " + result.out;
        return false;
    }
    return true;
}

// The standard output without its "seconds" line: what must not depend on the threads.
std::string without_seconds(const std::string &out)
{
    std::istringstream lines(out);
    std::string line, kept;
    // Works by whole lines, so it relies on the command writing "seconds" on a line of its own;
    // whatever shared that line would be left out of the comparison too.
    while (std::getline(lines, line))
        if (line.find("\"seconds\":") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Estimate and standard error printed for a parameter name in the table.
bool table_row(const std::string &out, const std::string &name, double &estimate, double &se)
{
    std::istringstream lines(out);
    std::string line;
    // The name must stand at the start of a line and be followed by a space, so r1 would not be
    // taken for r12. The first such line decides.
    while (std::getline(lines, line))
        if (line.rfind(name + " ", 0) == 0) {
            // Reading starts after the name and not at the second word, because names such as
            // "cut-point 1" or "x 1" contain spaces themselves.
            std::istringstream fields(line.substr(name.size()));
            double z;
            // The z value is read only to make sure that the row goes on with three numbers. A row
            // with NA in place of the standard error therefore gives false, just like a missing
            // row.
            return static_cast<bool>(fields >> estimate >> se >> z);
        }
    return false;
}

// The CSV lines of a fit: the "# key: value" facts, and the rows after the header.
struct FitCsv {
    // Sorted by key, not in the order of the file, so a list of expected keys has to be in
    // alphabetical order. A fact given twice would keep its last value.
    std::map<std::string, std::string> facts;
    std::string header;
    std::vector<std::vector<std::string>> rows;
};

// Sorts the lines by their form: those that start with "# " are facts wherever they stand, the
// first other line is the header, and the rest are parameter rows. Fields are split at every comma
// and quotes are left in place, so a quoted name keeps its quotes and must not contain a comma.
FitCsv fit_csv(const std::string &text)
{
    FitCsv csv;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            // The first colon followed by a space separates key and value, so the value may hold
            // further colons. In "# end_code: 3" it is at index 10: the key is the 8 characters
            // from index 2, the value starts at index 12.
            const size_t colon = line.find(": ");
            csv.facts[line.substr(2, colon - 2)] = line.substr(colon + 2);
        } else if (csv.header.empty()) {
            csv.header = line;
        } else {
            std::vector<std::string> fields;
            std::istringstream split(line);
            std::string field;
            while (std::getline(split, field, ','))
                fields.push_back(field);
            csv.rows.push_back(fields);
        }
    }
    return csv;
}

// ---- data read directly from the CSV files ----

std::vector<std::vector<std::string>> csv_rows(const std::string &path, std::string *header)
{
    // Returns the rows after the header as text, split at commas without regard to quotes, so it
    // suits only files with plain fields. The header line is handed back when a pointer is given,
    // and null means it is not wanted. A file that cannot be opened gives no rows, which the size
    // checks of the tests then report.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (header)
        *header = line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, ','))
            fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// The rows of a file in the drivers' layout: covariates column-major, ids numbered.
struct DriverData {
    // Column-major: covariate k of row r is at k * n + r, with n the number of rows. The drivers
    // take plain arrays, so this order and the three counts are all that describes the layout.
    std::vector<double> covariates;
    std::vector<int> responses, ids;
    int n = 0, n_cov = 0, clusters = 0;
};

// Picks columns by their index, counted from 0, and converts them with functions that throw on
// text that is not a number. A new cluster begins wherever the id differs from that of the row
// before, so the rows of a cluster must be adjacent.
DriverData driver_data(const std::string &path, int id_column, std::vector<int> covariate_columns,
                       int response_column)
{
    const auto rows = csv_rows(path, nullptr);
    DriverData data;
    data.n = rows.size();
    data.n_cov = covariate_columns.size();
    // The outer loop runs over the columns; the other way round would store the covariates by
    // rows.
    for (int column : covariate_columns)
        for (const auto &row : rows)
            data.covariates.push_back(std::stod(row[column]));
    for (size_t r = 0; r < rows.size(); r++) {
        // Ids 7, 7, 9 are numbered 1, 1, 2. The first row has no predecessor and always opens
        // cluster 1, so the condition must test r before it looks back.
        if (r == 0 || rows[r][id_column] != rows[r - 1][id_column])
            data.clusters++;
        data.ids.push_back(data.clusters);
        data.responses.push_back(std::stoi(rows[r][response_column]));
    }
    return data;
}

// ---- the Ohio exchangeable likelihood, integrated here ----
// P(cluster) = integral of phi(z) prod_i Phi(+-(eta_i - sqrt(rho) z) / sqrt(1 - rho)) dz,
// + for y = 1, - for y = 0; the trapezoid rule on [-12, 12] is exact to rounding for this
// smooth integrand of Gaussian decay. Identical clusters are summed once with their count.

double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }

// One cluster, or a set of identical ones. Entry i of the three vectors belongs to observation i.
// The count is a double because it serves as a weight in sums of logarithms and score products.
struct OhioPattern {
    std::vector<double> age, smoke;
    std::vector<int> response;
    double count = 0;
};

// Groups the rows by id first and merges equal clusters afterwards. Merging saves work without
// changing the likelihood: the 537 clusters of Ohio come down to 32 patterns, so each evaluation
// integrates 32 times instead of 537 times.
std::vector<OhioPattern> ohio_patterns()
{
    std::map<std::string, OhioPattern> by_key;
    std::vector<std::string> ids;
    std::map<std::string, OhioPattern> clusters;
    for (const auto &row : csv_rows(ohio_path, nullptr)) {  // id,age,smoke,resp
        // The list of ids remembers the order of first appearance. It is extended before the next
        // line creates the map entry, since after that the id would count as known.
        if (!clusters.count(row[0]))
            ids.push_back(row[0]);
        OhioPattern &cluster = clusters[row[0]];
        cluster.age.push_back(std::stod(row[1]));
        cluster.smoke.push_back(std::stod(row[2]));
        cluster.response.push_back(std::stoi(row[3]));
    }
    for (const std::string &id : ids) {
        const OhioPattern &cluster = clusters[id];
        std::string key;
        // The key spells out each observation in row order, such as "-2.000000/0.000000/0;" for
        // age -2, no smoking and no wheeze. Two clusters merge only if they have the same values
        // in the same order.
        for (size_t i = 0; i < cluster.age.size(); i++)
            key += std::to_string(cluster.age[i]) + "/" + std::to_string(cluster.smoke[i]) + "/" +
                   std::to_string(cluster.response[i]) + ";";
        OhioPattern &pattern = by_key[key];
        // A count of 0 means that the map has just created the entry. The cluster copied into it
        // also has count 0, so the increment below is right for the first cluster and for all
        // later ones.
        if (pattern.count == 0)
            pattern = cluster;
        pattern.count += 1;
    }
    std::vector<OhioPattern> patterns;
    for (const auto &entry : by_key)
        patterns.push_back(entry.second);
    return patterns;
}

// Given the common factor z the responses of a cluster are independent, so the integrand is the
// normal density times one factor per observation. b holds intercept, age and smoke and, for the
// exchangeable model, rho as a fourth entry, which must lie in [0, 1) for the square roots and the
// division to make sense.
double cluster_probability(const OhioPattern &cluster, const std::vector<double> &b)
{
    // The step is 24 / 1200 = 0.02. The nodes are numbered 0 to 1200, so there are 1201 of them
    // and both ends are included.
    constexpr int nodes = 1200;
    constexpr double lowest = -12, highest = 12;
    const double step = (highest - lowest) / nodes;
    // Without a fourth entry rho is 0: root is 0 and rest is 1, the factors no longer depend on z,
    // and the integral of the density leaves the plain product, the independence model.
    const double rho = b.size() > 3 ? b[3] : 0;  // (intercept, age, smoke[, rho])
    const double root = std::sqrt(rho), rest = std::sqrt(1 - rho);
    double sum = 0;
    for (int k = 0; k <= nodes; k++) {
        const double z = lowest + k * step;
        double product = std::exp(-0.5 * z * z) / std::sqrt(2 * pi);
        for (size_t i = 0; i < cluster.age.size(); i++) {
            const double eta = b[0] + b[1] * cluster.age[i] + b[2] * cluster.smoke[i];
            // The threshold for the individual part of the latent variable, scaled to variance 1.
            // For y = 0 the sign is turned, since 1 - Phi(u) = Phi(-u); this form also keeps small
            // probabilities accurate where the subtraction would cancel.
            const double u = (eta - root * z) / rest;
            product *= normal_cdf(cluster.response[i] == 1 ? u : -u);
        }
        // The trapezoid rule gives the two end nodes half the weight of the others; the common
        // factor, the step, is applied once at the end.
        sum += (k == 0 || k == nodes ? 0.5 : 1.0) * product;
    }
    return sum * step;
}

// The negative log-likelihood of all clusters, each pattern counted as often as it occurs. Its
// argument has the layout of cluster_probability, so its length selects the model. A cluster
// probability of 0 would make it infinite.
double ohio_nll(const std::vector<OhioPattern> &patterns, const std::vector<double> &b)
{
    double nll = 0;
    for (const OhioPattern &pattern : patterns)
        nll -= pattern.count * std::log(cluster_probability(pattern, b));
    return nll;
}

using Matrix = std::vector<std::vector<double>>;

// Gauss-Jordan inverse with partial pivoting of a small matrix.
Matrix inverse(Matrix a)
{
    // The matrix was passed by value and is the working copy: row operations turn it into the
    // identity while the same operations turn inv into the inverse. It must be square and
    // nonsingular, because each row is divided by its pivot.
    const size_t p = a.size();
    Matrix inv(p, std::vector<double>(p, 0));
    for (size_t i = 0; i < p; i++)
        inv[i][i] = 1;
    for (size_t c = 0; c < p; c++) {
        // The entry of largest size at or below the diagonal becomes the pivot, which keeps the
        // factors f at most 1 in size below the diagonal and limits the growth of rounding errors.
        size_t pivot = c;
        for (size_t r = c + 1; r < p; r++)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        // Both matrices must exchange the same rows, or inv would no longer record the operations
        // done on a.
        std::swap(a[c], a[pivot]);
        std::swap(inv[c], inv[pivot]);
        // The pivot is copied because the loop overwrites it: once a[c][c] has become 1, dividing
        // by the element itself would leave the later columns unscaled.
        const double d = a[c][c];
        for (size_t j = 0; j < p; j++) {
            a[c][j] /= d;
            inv[c][j] /= d;
        }
        for (size_t r = 0; r < p; r++)
            if (r != c) {
                // Copied for the same reason as the pivot: the step j = c sets a[r][c] to zero,
                // and the columns after it still need the old factor.
                const double f = a[r][c];
                for (size_t j = 0; j < p; j++) {
                    a[r][j] -= f * a[c][j];
                    inv[r][j] -= f * inv[c][j];
                }
            }
    }
    return inv;
}

// Central differences: the gradient of f, and its Hessian by second differences.
template <typename F>
std::vector<double> gradient_of(F f, const std::vector<double> &b, double h)
{
    // Two evaluations for each parameter, one on either side of b. The terms of even order cancel
    // in the difference, so the error is of order h squared.
    std::vector<double> g(b.size());
    for (size_t i = 0; i < b.size(); i++) {
        std::vector<double> up = b, down = b;
        up[i] += h;
        down[i] -= h;
        g[i] = (f(up) - f(down)) / (2 * h);
    }
    return g;
}

// Takes the same kind of function as gradient_of but needs a larger step: rounding errors in f are
// divided by h squared here and only by h there. For 4 parameters f is evaluated 1 + 4 * 2 + 6 * 4
// = 33 times: the centre, two points per diagonal entry and four per pair.
template <typename F>
Matrix hessian_of(F f, const std::vector<double> &b, double h)
{
    const size_t p = b.size();
    Matrix hessian(p, std::vector<double>(p));
    const double centre = f(b);
    for (size_t i = 0; i < p; i++)
        for (size_t j = i; j < p; j++) {
            // Evaluates f at b with coordinates i and j shifted. The diagonal case passes 0 for
            // the second shift, because for i = j both shifts would fall on the same coordinate.
            auto at = [&](double di, double dj) {
                std::vector<double> point = b;
                point[i] += di;
                point[j] += dj;
                return f(point);
            };
            // Only the upper triangle is computed and each entry is stored twice, which makes the
            // result symmetric exactly and not just up to rounding.
            hessian[i][j] = hessian[j][i] =
                i == j ? (at(h, 0) - 2 * centre + at(-h, 0)) / (h * h)
                       : (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
        }
    return hessian;
}

// The Ohio fits of the exchangeable and independence models (the latter is the integral
// at rho = 0): a Newton step from the estimates to the optimum of the likelihood
// integrated here is below 1e-3 standard errors, and both standard errors agree with those
// of its second differences and cluster sandwich; the exchangeable estimates agree with
// the library's driver too.
TEST(Cli, OhioFitsAgainstTheirLikelihoodIntegratedHere)
{
    // One fit per row: its options, the number of parameters expected, and whether the library
    // driver called below, which fits the exchangeable model, is a reference for it too.
    struct Row {
        const char *arguments;
        size_t parameters;
        bool with_driver;
    };
    // The empty argument string is the command with all its defaults: the bundled Ohio data and
    // the exchangeable model.
    const Row rows[] = {{"", 4, true}, {"--model indep", 3, false}};
    const std::vector<OhioPattern> patterns = ohio_patterns();
    // Two smoking values times 2^4 = 16 sequences of four responses give 32 patterns when smoking
    // does not change within a child. The check guards the reference itself: a data file that was
    // not found would give 0 patterns.
    ASSERT_EQ(patterns.size(), 32u);
    // The library's exchangeable driver from the same start as a second reference of the
    // optimum (it stops when no parameter moves by 1e-5: within 1e-3 of the optimum).
    DriverData data = driver_data(ohio_path, 0, {1, 2}, 3);
    // The vector holds the start on entry, in the order intercept, age, smoke, rho, and the
    // estimates after the call. The 16 entries of the covariance are room for a 4 x 4 matrix.
    std::vector<double> driver = {-1.0, 0, 0, 0.2}, driver_covariance(16);
    double driver_nll = 0;
    // The driver takes its scalars by address, which is why even these constants are named
    // variables.
    const int maxfn = 1000, print = 0;
    const double h = 1e-4;
    velmorexch(data.covariates.data(), data.responses.data(), data.ids.data(), &data.n, &data.n_cov,
               &data.clusters, &maxfn, &print, &h, driver.data(), &driver_nll, driver_covariance.data());

    // The gradient step can be small because its rounding error grows only as 1/h; second
    // differences divide by h squared, so they get a step a hundred times larger.
    constexpr double gradient_step = 1e-5, hessian_step = 1e-3;
    constexpr double newton_tolerance = 1e-3;  // of a standard error
    constexpr double se_tolerance = 2e-3;      // relative
    constexpr double driver_tolerance = 1e-3;
    // The library's exchangeable integral is asked for 1e-6 per cluster.
    constexpr double nll_tolerance = 1e-4;
    for (const Row &row : rows) {
        // The same model is fitted twice, without and with --robust. Both objects carry se and
        // robust_se; the option decides which of them z is built on, and that is checked at the
        // end of the loop.
        Json model_based, robust;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments, model_based, why)) << row.arguments << ": " << why;
        ASSERT_TRUE(fit_json(std::string(row.arguments) + " --robust", robust, why)) << why;
        const Json &parameters = model_based["parameters"];
        ASSERT_EQ(parameters.items.size(), row.parameters) << row.arguments;
        const size_t p = row.parameters;
        // The estimates in the order of the JSON object are already in the layout that
        // cluster_probability expects, with rho last where the model has one.
        std::vector<double> b;
        for (const Json &parameter : parameters.items)
            b.push_back(parameter["estimate"].value);

        const auto nll = [&](const std::vector<double> &point) { return ohio_nll(patterns, point); };
        // The inverse of the observed information at the command's own estimates. It serves three
        // times: for the model-based standard errors, as the outer factors of the sandwich, and
        // for the Newton step.
        const Matrix covariance = inverse(hessian_of(nll, b, hessian_step));
        // Nearly zero at a good fit. What remains of it measures how far the estimates are from
        // the optimum of the likelihood integrated here.
        const std::vector<double> g = gradient_of(nll, b, gradient_step);
        // Sandwich: H^-1 (sum of count s s' over the clusters' scores s) H^-1.
        Matrix meat(p, std::vector<double>(p, 0)), sandwich = meat;
        // Clusters of one pattern have the same score, so its outer product is added once with the
        // count as a factor. The gradient is that of the negative logarithm; its sign does not
        // matter, since the score enters twice.
        for (const OhioPattern &pattern : patterns) {
            const auto term = [&](const std::vector<double> &point) {
                return -std::log(cluster_probability(pattern, point));
            };
            const std::vector<double> s = gradient_of(term, b, gradient_step);
            for (size_t i = 0; i < p; i++)
                for (size_t j = 0; j < p; j++)
                    meat[i][j] += pattern.count * s[i] * s[j];
        }
        // The triple product written out as a sum over k and l. For four parameters that is 4^4 =
        // 256 terms, so nothing is gained by an intermediate matrix. The sandwich starts from
        // zeros because it was copied from the middle matrix before that was filled.
        for (size_t i = 0; i < p; i++)
            for (size_t j = 0; j < p; j++)
                for (size_t k = 0; k < p; k++)
                    for (size_t l = 0; l < p; l++)
                        sandwich[i][j] += covariance[i][k] * meat[k][l] * covariance[l][j];

        EXPECT_NEAR(model_based["nll"].value, nll(b), nll_tolerance) << row.arguments;
        // The fit's own error figure bounds its distance from the likelihood integrated here.
        EXPECT_LE(std::fabs(model_based["nll"].value - nll(b)), model_based["loglik_error"].value + 1e-9)
            << row.arguments;
        if (row.with_driver) {
            // One-sided on purpose: the command may find a lower value than the driver, which
            // stops early, but must not be worse by more than the tolerance.
            EXPECT_LE(model_based["nll"].value, driver_nll + nll_tolerance) << row.arguments;
        }
        for (size_t i = 0; i < p; i++) {
            const Json &parameter = parameters.items[i];
            const std::string name = std::string(row.arguments) + ": " + parameter["name"].text;
            const double se = std::sqrt(covariance[i][i]), robust_se = std::sqrt(sandwich[i][i]);
            double newton_step = 0;  // -H^-1 g: the way to the optimum of the integrated likelihood
            for (size_t j = 0; j < p; j++)
                newton_step -= covariance[i][j] * g[j];
            // The distance to the optimum is measured in standard errors, so the same limit suits
            // parameters of different scale.
            EXPECT_LT(std::fabs(newton_step), newton_tolerance * se) << name;
            if (row.with_driver) {
                EXPECT_NEAR(parameter["estimate"].value, driver[i], driver_tolerance) << name;
            }
            EXPECT_NEAR(parameter["se"].value, se, se_tolerance * se) << name;
            EXPECT_NEAR(parameter["robust_se"].value, robust_se, se_tolerance * robust_se) << name;
            const Json &robust_row = robust["parameters"].items[i];
            // The two runs make the same fit and print 17 significant digits, so the figures must
            // be equal and not merely close.
            EXPECT_EQ(robust_row["robust_se"].value, parameter["robust_se"].value) << name;
            // Under --robust the z value is the estimate over the sandwich standard error. The
            // tolerance is relative to z because the reference error is itself only known to a
            // relative accuracy.
            EXPECT_NEAR(robust_row["z"].value, parameter["estimate"].value / robust_se,
                        se_tolerance * std::fabs(robust_row["z"].value)) << name;
        }
    }
}

// The exact fits of the command line against exact-likelihood fits computed independently
// (maximum likelihood on cluster probabilities by accurate quadrature, to about 1e-12;
// tests/engine/exact_fit_references.csv: example, structure, parameter, estimate, se,
// loglik, one row per parameter): every estimate within 0.2 of its reference standard
// error, the log-likelihood within 0.05, the standard errors within 5 %.
TEST(Cli, ExactFitsAgainstIndependentReferences)
{
    const std::string path = std::string(VELMOR_TEST_DATA_DIR) + "/../engine/exact_fit_references.csv";
    // The reference file is looked up at run time; without it the test is reported as skipped
    // rather than failed.
    if (!std::ifstream(path))
        GTEST_SKIP() << "no reference file " << path;
    // The first two members are the key that selects the reference rows, matched against the first
    // two columns; the arguments are the fit to compare with them.
    struct Row {
        const char *example, *structure;
        std::string arguments;
    };
    const std::string data = std::string(VELMOR_TEST_DATA_DIR) + "/";
    const std::string koch = "'" + std::string(VELMOR_EXAMPLE_DATA_DIR) + "/koch.csv' --response y "
                             "--cluster id --covariates day,trt --ordinal";
    const std::string simulated = " --response y --cluster id --covariates x1,x2";
    const Row rows[] = {
        {"ohio", "exchangeable", ""},
        {"ohio", "ar1", "--model ar1"},
        {"koch", "exchangeable", koch},
        {"koch", "ar1", koch + " --model ar1"},
        {"sim_binary_ar1", "ar1", "'" + data + "sim_binary_ar1.csv'" + simulated + " --model ar1"},
        {"sim_ordinal_exch", "exchangeable",
         "'" + data + "sim_ordinal_exch.csv'" + simulated + " --ordinal"},
    };
    constexpr double estimate_tolerance = 0.2;  // of a standard error
    constexpr double loglik_tolerance = 0.05;
    constexpr double se_tolerance = 0.05;       // relative
    // Read once and filtered for each row of the table. Used further on are column 3 (estimate),
    // column 4 (standard error) and column 5 (log-likelihood), counted from 0.
    const auto references = csv_rows(path, nullptr);
    for (const Row &row : rows) {
        std::vector<std::vector<std::string>> reference;
        for (const auto &line : references)
            if (line.size() >= 6 && line[0] == row.example && line[1] == row.structure)
                reference.push_back(line);
        const std::string what = std::string(row.example) + " " + row.structure;
        // An empty selection would make the loop below pass without checking anything, and the
        // access to the first reference row needs at least one.
        ASSERT_FALSE(reference.empty()) << what << ": no reference rows";
        Json json;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments, json, why)) << what << ": " << why;
        EXPECT_EQ(json["likelihood"].text, "exact") << what;
        const auto &parameters = json["parameters"].items;
        ASSERT_EQ(parameters.size(), reference.size()) << what;
        // The log-likelihood belongs to the fit and is repeated on each of its rows, so the first
        // one is enough.
        EXPECT_NEAR(json["loglik"].value, std::stod(reference[0][5]), loglik_tolerance) << what;
        // Parameters are matched by position, not by name: the reference rows of an example must
        // stand in the order in which the command lists its parameters.
        for (size_t i = 0; i < reference.size(); i++) {
            const std::string name = what + ": " + parameters[i]["name"].text;
            const double se = std::stod(reference[i][4]);
            EXPECT_NEAR(parameters[i]["estimate"].value, std::stod(reference[i][3]), estimate_tolerance * se)
                << name;
            EXPECT_NEAR(parameters[i]["se"].value, se, se_tolerance * se) << name;
        }
    }
}

// ---- bad input: exit status 2 and one line that names the problem ----

TEST(Cli, BadInputIsNamedWithFileLineAndColumn)
{
    struct Row {
        const char *file, *options, *message;  // message after "velmor: <dir>/"
    };
    const char *binary = "--response y --cluster id --covariates x";
    const char *ordinal = "--response y --cluster id --covariates x --ordinal";
    // The table goes from files that cannot be read, through bad fields and bad responses, to
    // limits and optional columns. The size limits are tested one past the edge: 20 observations
    // where 19 are allowed, 51 where 50 are. Some files appear twice because the message depends
    // on the options, as for single_category.csv with and without --ordinal.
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
         "contiguous (it also occurs on line 2); sort the rows by cluster, or give their order "
         "with --position"},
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
        {"long_cluster.csv", "--response y --cluster id --covariates x --model ar1 --likelihood approx",
         "long_cluster.csv:2: column 1 (id): cluster '1' has 20 observations; an AR(1) model "
         "allows at most 19 under the approx likelihood"},
        {"long_cluster.csv", "--response y --cluster id --covariates x --model unstr --likelihood approx",
         "long_cluster.csv:2: column 1 (id): cluster '1' has 20 observations; an unstructured "
         "model allows at most 19 under the approx likelihood"},
        {"longer_cluster.csv", "--response y --cluster id --covariates x --model ar1 --likelihood exact",
         "longer_cluster.csv:2: column 1 (id): cluster '1' has 51 observations; an AR(1) model "
         "allows at most 50 under the exact likelihood"},
        {"longer_cluster.csv", "--response y --cluster id --covariates x --model unstr --likelihood exact",
         "longer_cluster.csv:2: column 1 (id): cluster '1' has 51 observations; an unstructured "
         "model allows at most 50 under the exact likelihood"},
        {"duplicate_position.csv", "--response y --cluster id --covariates x --position t --model ar1",
         "duplicate_position.csv:5: column 2 (t): cluster '2' has position 1 also on line 4; an "
         "AR(1) model needs distinct positions within a cluster"},
        {"duplicate_position.csv", "--response y --cluster id --covariates x --position t --model unstr",
         "duplicate_position.csv:5: column 2 (t): cluster '2' has position 1 also on line 4; an "
         "unstructured model needs distinct positions within a cluster"},
        {"duplicate_position.csv", "--response y --cluster id --covariates x --position s",
         "duplicate_position.csv:1: no column named 's' (the columns are: id, t, x, y)"},
        {"many_positions.csv",
         "--response y --cluster id --covariates x --position t --model unstr --likelihood approx",
         "many_positions.csv: the data have 20 distinct positions; the unstructured structure "
         "allows at most 19 under the approx likelihood"},
        {"position_not_a_number.csv", "--response y --cluster id --covariates x --position t",
         "position_not_a_number.csv:3: column 2 (t): 'two' is not a number"},
        {"zero_weight.csv", "--response y --cluster id --covariates x --weights w",
         "zero_weight.csv:4: column 5 (w): '0' is not a positive weight"},
        {"varying_weight.csv", "--response y --cluster id --covariates x --weights w",
         "varying_weight.csv:5: column 5 (w): the weight 1.5 of cluster '2' differs from 1 on "
         "line 4; a weight belongs to a cluster, the same on each of its rows"},
        {"missing_value.csv", binary,
         "missing_value.csv:3: column 2 (x): missing value ('NA'); rows with a missing value are "
         "dropped only with --drop-missing"},
        {"all_missing.csv", "--response y --cluster id --covariates x --drop-missing",
         "all_missing.csv: no observations left: each of the 3 rows has a missing value in a "
         "column of the model"},
        {"all_missing.csv", "--response y --cluster id",
         "all_missing.csv:2: column 3 (y): missing value ('NA'); rows with a missing value are "
         "dropped only with --drop-missing"},
        {"single_level.csv", "--response y --cluster id --factor g",
         "single_level.csv: the factor 'g' takes the single level 'a'; a factor needs two or "
         "more levels"},
        {"single_level.csv", "--response y --cluster id --factor h",
         "single_level.csv:1: no column named 'h' (the columns are: id, g, y)"},
        {"single_level.csv", "--response y --cluster id --covariates g",
         "single_level.csv:2: column 2 (g): 'a' is not a number"},
    };
    // The whole of standard error is compared, not a part of it, so each message is also shown to
    // be the only line. Standard output must be empty: nothing is written before the input has
    // been accepted.
    for (const Row &row : rows) {
        const Result result = velmor("fit '" + fixtures + row.file + "' " + row.options);
        EXPECT_EQ(result.status, 2) << row.file << " " << row.options;
        EXPECT_EQ(result.err, "velmor: " + fixtures + row.message + "\n") << row.file << " " << row.options;
        EXPECT_EQ(result.out, "") << row.file;
    }
}

// Two sources of messages are mixed here. Those that start with "velmor: " come from the command's
// own checks of --start and are matched up to the end of the line; the others are the option
// parser's, which may print more around them. That is why the test searches for the text instead
// of comparing the whole output.
TEST(Cli, BadOptions)
{
    struct Row {
        const char *arguments, *message;  // message: a line of standard error
    };
    // The start lists the three cut-points 0.5, 0, 1, then the coefficient of x1 and rho; the
    // second cut-point is below the first. It is a named string because the table keeps only a
    // pointer to its characters.
    const std::string ordinal_start = "fit '" + fixtures + "ordinal.csv' --response y --cluster id "
                                      "--covariates x1 --ordinal --start 0.5,0,1,0,0.2";
    // The number of values needed follows from the model: three coefficients plus one rho is 4,
    // plus the 6 pairs of four positions is 9. The start with 0.9 and -0.9 is refused because for
    // the first three positions the determinant is 1 + 2(0.9)(0.9)(-0.9) - 3(0.81) = -2.888, so no
    // such correlation matrix exists.
    const Row rows[] = {
        {"", "A subcommand is required"},
        {"fit --maxfn 0", "--maxfn: Value 0 not in range 1 to 2147483647"},
        {"fit --threads -1", "--threads: Value -1 not in range 0 to 2147483647"},
        {"fit --step 1e-4", "The following argument was not expected: --step"},
        {"fit --likelihood simpson", "--likelihood: simpson not in {exact,approx}"},
        {"fit --format xml", "--format: xml not in {text,table,json,csv}"},
        {"fit --bogus", "The following argument was not expected: --bogus"},
        {"fit --model ar2",
         "--model: ar2 not in {exch,ar1,unstr,indep,exchangeable,unstructured,independence}"},
        {"fit --start 1,2",
         "velmor: --start: the start has 2 values; the model has 4 parameters: intercept, age, "
         "smoke, rho\n"},
        {"fit --start -1,0,0,1", "velmor: --start: the start exchangeable correlation must lie in [0, 1)\n"},
        {"fit --model ar1 --start -1,0,0,-1",
         "velmor: --start: the start AR(1) correlation must lie in (-1, 1)\n"},
        {"fit --model unstr --start -1,0,0,0.2,0.2,0.2,0.2,0.2",
         "velmor: --start: the start has 8 values; the model has 9 parameters: intercept, age, "
         "smoke, r12, r13, r14, r23, r24, r34\n"},
        {"fit --model unstr --start -1,0,0,0.9,0.9,0.9,-0.9,-0.9,0.9",
         "velmor: --start: the start correlation matrix is not positive semidefinite\n"},
        {"fit --model indep --start -1,0,0,0.2",
         "velmor: --start: the start has 4 values; the model has 3 parameters: intercept, age, smoke\n"},
        {ordinal_start.c_str(), "velmor: --start: start cut-points 1 and 2 are not strictly increasing\n"},
        {"fit --start -1,0,nan,0.2", "velmor: --start: start value 3 is NaN or infinite\n"},
    };
    for (const Row &row : rows) {
        const Result result = velmor(row.arguments);
        EXPECT_EQ(result.status, 2) << row.arguments;
        EXPECT_NE(result.err.find(row.message), std::string::npos) << row.arguments << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.arguments;
    }
    // Naming a data file switches the Ohio defaults off: response and cluster columns must then be
    // given, even if the covariates are.
    const Result no_columns = velmor("fit '" + fixtures + "binary.csv' --covariates x2");
    EXPECT_EQ(no_columns.status, 2);
    EXPECT_EQ(no_columns.err, "velmor: a data file needs --response COL and --cluster COL\n");
}

// Looks for the options, the CSV header and the exit statuses in the help text, so a change of any
// of them has to be carried into the help.
TEST(Cli, HelpStatesTheExitStatuses)
{
    const Result help = velmor("fit --help");
    EXPECT_EQ(help.status, 0);
    for (const char *text : {"--likelihood", "--threads", "--robust", "--position", "--weights",
                             "--format", "--output", "--quiet", "--factor", "--drop-missing",
                             "parameter,estimate,std_error,z,p_value,conf_low,conf_high",
                             "Exit status: 0 the fit converged; 3 the fit did not converge",
                             "2 bad input", "1 the fit failed"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    // The counterpart of the row in BadOptions that has --step refused: the option must not be
    // advertised either.
    EXPECT_EQ(help.out.find("--step"), std::string::npos);
}

// ---- fits ----

// Each model fitted from the table: its title, counts and parameter names, standard
// errors, and the end of a converged fit.
TEST(Cli, EveryModel)
{
    // The counts are matched as a part of the output; where the string ends in "patterns: " the
    // number is deliberately left open. The names are the rows that the table must have.
    struct Row {
        std::string arguments;
        const char *title, *counts;
        std::vector<const char *> names;
    };
    const std::string ordinal = "'" + fixtures + "ordinal.csv' --response y --cluster id "
                                "--covariates x1,x2 --ordinal";
    const std::string koch = "'" + fixtures + "koch.csv' --response y --cluster id "
                             "--covariates day,trt --ordinal";
    const std::string binary = "'" + fixtures + "binary.csv' --response wheeze --cluster 'child id' "
                               "--covariates 'x 1,x2'";
    // Ohio is balanced: 537 clusters of 4 give the 2148 observations.
    const char *ohio_counts = "observations: 2148, clusters: 537 (largest 4), patterns: 32\n";
    // Short and long model names appear side by side, and the first two rows must give the same
    // title, which shows that exchangeable is the default. The names for the unstructured model
    // have one correlation per pair, r12 to r34, 6 for four positions.
    const Row rows[] = {
        {"", "Binary exchangeable probit model: resp ~ age + smoke, clusters by id\n", ohio_counts,
         {"intercept", "age", "smoke", "rho"}},
        {"--model exchangeable", "Binary exchangeable probit model: resp ~ age + smoke, clusters by id\n",
         ohio_counts, {"intercept", "age", "smoke", "rho"}},
        {"--model indep", "Binary independence probit model: resp ~ age + smoke, clusters by id\n",
         "observations: 2148, clusters: 537 (largest 4), patterns: ", {"intercept", "age", "smoke"}},
        {"--model ar1", "Binary AR(1) probit model: resp ~ age + smoke, clusters by id\n", ohio_counts,
         {"intercept", "age", "smoke", "rho"}},
        {"--model unstructured --likelihood approx",
         "Binary unstructured probit model: resp ~ age + smoke, clusters by id\n",
         ohio_counts, {"intercept", "age", "smoke", "r12", "r13", "r14", "r23", "r24", "r34"}},
        {binary, "Binary exchangeable probit model: wheeze ~ x 1 + x2, clusters by child id\n",
         "observations: 199, clusters: 60 (largest 6), patterns: ", {"intercept", "x 1", "x2", "rho"}},
        {ordinal, "Ordinal exchangeable probit model: y ~ x1 + x2, clusters by id\n",
         "observations: 199, clusters: 60 (largest 6), patterns: 60, categories: 1..4\n",
         {"cut-point 1", "cut-point 2", "cut-point 3", "x1", "x2", "rho"}},
        {ordinal + " --model ar1", "Ordinal AR(1) probit model: y ~ x1 + x2, clusters by id\n",
         "observations: 199, clusters: 60 (largest 6), patterns: 60, categories: 1..4\n",
         {"cut-point 1", "cut-point 2", "cut-point 3", "x1", "x2", "rho"}},
        {koch + " --model unstr --likelihood approx",
         "Ordinal unstructured probit model: y ~ day + trt, clusters by id\n",
         "observations: 288, clusters: 72 (largest 4), patterns: ", {"cut-point 1", "cut-point 2", "day",
                                                                     "trt", "r12", "r13", "r14", "r23",
                                                                     "r24", "r34"}},
    };
    for (const Row &row : rows) {
        const Result result = velmor("fit " + row.arguments);
        EXPECT_EQ(result.status, 0) << row.arguments << ": " << result.err;
        // An empty standard error means that there was no warning, so these fits converged without
        // being flagged.
        EXPECT_EQ(result.err, "") << row.arguments;
        // rfind with position 0 can only match at the start, which makes it a test for a prefix:
        // the title has to be the first thing printed.
        EXPECT_EQ(result.out.rfind(row.title, 0), 0u) << row.arguments << "\n" << result.out;
        EXPECT_NE(result.out.find(row.counts), std::string::npos) << row.arguments << "\n" << result.out;
        for (const char *name : row.names) {
            // With NaN as the starting value the check on the standard error fails as well when
            // the row is missing, instead of testing a leftover number.
            double estimate = NAN, se = NAN;
            EXPECT_TRUE(table_row(result.out, name, estimate, se)) << row.arguments << ": " << name;
            EXPECT_GT(se, 0) << row.arguments << ": " << name;
        }
        EXPECT_NE(result.out.find("standard errors: model-based (inverse observed information)\n"),
                  std::string::npos) << row.arguments;
        // End codes 0 and 1 both mean a converged fit, so either is accepted; which of the two
        // occurs is not fixed here.
        const bool converged = result.out.find("\nend code 0: converged") != std::string::npos ||
                               result.out.find("\nend code 1: converged") != std::string::npos;
        EXPECT_TRUE(converged) << row.arguments << "\n" << result.out;
    }
}

// The estimates of the library's drivers on the same data, from the same start (they stop
// when no parameter moves by 1e-5, so they lie within 1e-3 of the optimum), and a negative
// log-likelihood at least as low as theirs.
TEST(Cli, FitsReachTheOptimaOfTheLibraryDrivers)
{
    using Driver = void(const double *, const int *, const int *, const int *, const int *,
                        const int *, const int *, const int *, const double *, double *, double *,
                        double *);
    // The two drivers have the same signature, so the model and the function that fits it can be
    // paired in a table and called in the same way.
    struct Row {
        const char *model;
        Driver *driver;
    };
    const Row rows[] = {{"exch", velmorexch}, {"ar1", velmorar}};
    // The start is given explicitly so that command and driver begin at the same point, and the
    // approx likelihood is chosen because it is the one the drivers maximise.
    const std::string binary = "'" + fixtures + "binary.csv' --response wheeze --cluster 'child id' "
                               "--covariates 'x 1,x2' --start -0.3,0,0,0.2 --likelihood approx";
    // Columns counted from 0: the cluster id is 0, the covariates are 2 and 3, the response is 4,
    // matching the names in the command above.
    DriverData data = driver_data(fixtures + "binary.csv", 0, {2, 3}, 4);
    for (const Row &row : rows) {
        Json json;
        std::string why;
        ASSERT_TRUE(fit_json(binary + " --model " + row.model, json, why)) << row.model << ": " << why;
        // Made anew for each driver, since the call replaces the start by the estimates; a shared
        // vector would start the second driver at the optimum of the first.
        std::vector<double> b = {-0.3, 0, 0, 0.2}, covariance(16);
        double nll = 0;
        const int maxfn = 1000, print = 0;
        const double h = 1e-4;
        row.driver(data.covariates.data(), data.responses.data(), data.ids.data(), &data.n,
                   &data.n_cov, &data.clusters, &maxfn, &print, &h, b.data(), &nll, covariance.data());
        const Json &parameters = json["parameters"];
        ASSERT_EQ(parameters.items.size(), 4u) << row.model;
        for (size_t i = 0; i < 4; i++)
            EXPECT_NEAR(parameters.items[i]["estimate"].value, b[i], 1e-3)
                << row.model << ": " << parameters.items[i]["name"].text;
        // The pair of checks is lopsided by intent: the command's value may exceed the driver's by
        // no more than 1e-6 but may lie below it by up to 1e-3, as the driver stops a little short
        // of the optimum.
        EXPECT_LE(json["nll"].value, nll + 1e-6) << row.model;
        EXPECT_NEAR(json["nll"].value, nll, 1e-3) << row.model;
    }
}

// The JSON object: exactly its keys, in order; values consistent with each other (z, p,
// the 95 % limits, log-likelihood, AIC, BIC, rows) and with the table printed for the same
// fit.
TEST(Cli, JsonObjectAgreesWithItselfAndTheTable)
{
    // The lists fix the names and the order of the keys. A new key in the output has to be added
    // here in its place, and to the alphabetical list of the CSV test as well.
    const std::vector<std::string> keys = {"parameters", "covariance_type", "nll", "loglik", "aic",
                                           "bic", "nobs", "nclusters", "rows_used", "rows_dropped",
                                           "converged", "separation", "boundary", "end_code",
                                           "message", "iterations", "evaluations", "likelihood",
                                           "loglik_error", "structure", "seconds"};
    const std::vector<std::string> parameter_keys = {"name", "estimate", "se", "robust_se", "z", "p",
                                                     "conf_low", "conf_high"};
    // The structure is the long name that the object reports whatever spelling was used in the
    // arguments; robust says which standard error the derived figures must rest on.
    struct Row {
        std::string arguments, structure;
        bool robust;
        const char *likelihood;
    };
    const std::string koch = "'" + fixtures + "koch.csv' --response y --cluster id "
                             "--covariates day,trt --ordinal";
    const Row rows[] = {{"", "exchangeable", false, "exact"},
                        {"--robust --model ar1", "ar1", true, "exact"},
                        {koch + " --model unstr --likelihood approx", "unstructured", false, "approx"},
                        {"--model independence --robust", "independence", true, "exact"},
                        {koch + " --model ar1", "ar1", false, "exact"}};
    for (const Row &row : rows) {
        Json json;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments, json, why)) << row.arguments << ": " << why;
        const Result table = velmor("fit " + row.arguments);
        ASSERT_EQ(table.status, 0) << row.arguments;
        EXPECT_EQ(json.keys(), keys) << row.arguments;
        EXPECT_EQ(json["covariance_type"].text, row.robust ? "robust" : "model-based") << row.arguments;
        EXPECT_EQ(json["structure"].text, row.structure) << row.arguments;
        EXPECT_EQ(json["likelihood"].text, row.likelihood) << row.arguments;
        EXPECT_TRUE(json["converged"].kind == Json::boolean && json["converged"].truth) << row.arguments;
        EXPECT_TRUE(json["end_code"].value == 0 || json["end_code"].value == 1) << row.arguments;
        EXPECT_EQ(json["message"].text.rfind("converged", 0), 0u) << row.arguments;
        // All counts are read as doubles, like every JSON number here; they are small enough to be
        // exact. The variable p is the number of parameters, correlations and cut-points included.
        const double nll = json["nll"].value, p = json["parameters"].items.size();
        const double n = json["nobs"].value;
        EXPECT_EQ(json["loglik"].value, -nll) << row.arguments;
        EXPECT_EQ(json["rows_used"].value, json["nobs"].value) << row.arguments;
        EXPECT_EQ(json["rows_dropped"].value, 0) << row.arguments;
        for (const char *flag : {"separation", "boundary"}) {
            EXPECT_TRUE(json[flag].kind == Json::boolean && !json[flag].truth) << row.arguments << " " << flag;
        }
        // AIC is 2 nll + 2 p. The tolerance is relative to the log-likelihood, since that term
        // dominates the rounding error.
        EXPECT_NEAR(json["aic"].value, 2 * nll + 2 * p, 1e-9 * nll) << row.arguments;
        // BIC counts observations, not clusters: for Ohio the factor is log 2148, not log 537.
        EXPECT_NEAR(json["bic"].value, 2 * nll + p * std::log(n), 1e-9 * nll) << row.arguments;
        EXPECT_GE(json["iterations"].value, 1) << row.arguments;
        // An iteration needs at least one evaluation of the likelihood, so the second count cannot
        // be below the first.
        EXPECT_GE(json["evaluations"].value, json["iterations"].value) << row.arguments;
        EXPECT_GE(json["seconds"].value, 0) << row.arguments;
        char line[128];
        // The table shows four decimals. Formatting the JSON value in the same way and searching
        // for the whole line, newlines included, checks the label and the rounding together.
        std::snprintf(line, sizeof line, "\nnegative log-likelihood: %.4f\n", nll);
        EXPECT_NE(table.out.find(line), std::string::npos) << row.arguments << ": " << line;
        std::snprintf(line, sizeof line, "observations: %.0f, clusters: %.0f ", n,
                      json["nclusters"].value);
        EXPECT_NE(table.out.find(line), std::string::npos) << row.arguments << ": " << line;
        for (const Json &parameter : json["parameters"].items) {
            const std::string name = row.arguments + ": " + parameter["name"].text;
            EXPECT_EQ(parameter.keys(), parameter_keys) << name;
            const double estimate = parameter["estimate"].value;
            // z, the p value and the limits are all rebuilt from the standard error that the
            // option selects, so a mixture of the two kinds would be noticed.
            const double se = row.robust ? parameter["robust_se"].value : parameter["se"].value;
            const double z = parameter["z"].value;
            EXPECT_NEAR(z, estimate / se, 1e-12 * std::fabs(z)) << name;
            // The two-sided p value 2 (1 - Phi(|z|)) equals erfc(|z| / sqrt(2)), which stays
            // accurate for large z; at |z| = 1.96 it is 0.05.
            EXPECT_NEAR(parameter["p"].value, std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-12) << name;
            EXPECT_NEAR(parameter["conf_low"].value, estimate - normal_975 * se, 1e-12 + 1e-9 * se) << name;
            EXPECT_NEAR(parameter["conf_high"].value, estimate + normal_975 * se, 1e-12 + 1e-9 * se) << name;
            double printed_estimate = NAN, printed_se = NAN;
            ASSERT_TRUE(table_row(table.out, parameter["name"].text, printed_estimate, printed_se)) << name;
            // Half a unit of the fourth decimal is the most that rounding can move a printed
            // figure; the 1e-12 allows for a value that lies on the border.
            EXPECT_NEAR(printed_estimate, estimate, 0.5e-4 + 1e-12) << name;
            EXPECT_NEAR(printed_se, se, 0.5e-4 + 1e-12) << name;
        }
    }
}

// --robust puts the sandwich standard errors in the table and says so.
TEST(Cli, RobustChangesTheStandardErrorColumn)
{
    // One JSON fit supplies both kinds of standard error, and each of the two printed tables is
    // compared with the one it should show.
    Json json;
    std::string why;
    ASSERT_TRUE(fit_json("", json, why)) << why;
    const Result plain = velmor("fit"), robust = velmor("fit --robust");
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(robust.status, 0);
    EXPECT_NE(robust.out.find("standard errors: robust (cluster sandwich)\n"), std::string::npos);
    // Without this counter the test could pass on data for which the two kinds agree to four
    // decimals, where it would show nothing about the option.
    int changed = 0;  // printed standard errors that differ
    for (const Json &parameter : json["parameters"].items) {
        const std::string name = parameter["name"].text;
        double estimate = NAN, se = NAN, robust_estimate = NAN, robust_se = NAN;
        ASSERT_TRUE(table_row(plain.out, name, estimate, se)) << name;
        ASSERT_TRUE(table_row(robust.out, name, robust_estimate, robust_se)) << name;
        // The option concerns the covariance only, so the printed estimates must be identical.
        EXPECT_EQ(estimate, robust_estimate) << name;
        EXPECT_NEAR(se, parameter["se"].value, 0.5e-4 + 1e-12) << name;
        EXPECT_NEAR(robust_se, parameter["robust_se"].value, 0.5e-4 + 1e-12) << name;
        changed += robust_se != se;
    }
    EXPECT_GT(changed, 0);
}

// Compares the text of the object, not rounded numbers, so sums must not depend on how the
// clusters were shared out among the threads. The cases cover the exact and the approx likelihood
// as well as the robust covariance.
TEST(Cli, ThreadCountChangesNothingButTheTime)
{
    const std::string koch = "'" + fixtures + "koch.csv' --response y --cluster id "
                             "--covariates day,trt --ordinal";
    const std::string rows[] = {"", "--model ar1 --robust", koch + " --model ar1",
                                koch + " --model unstr --likelihood approx"};
    for (const std::string &arguments : rows) {
        const Result one = velmor("fit --format json --threads 1 " + arguments);
        const Result three = velmor("fit --format json --threads 3 " + arguments);
        ASSERT_EQ(one.status, 0) << arguments << ": " << one.err;
        ASSERT_EQ(three.status, 0) << arguments << ": " << three.err;
        // Makes sure that there is a time line to leave out: if the key were renamed, the
        // comparison would otherwise fail for a reason that is hard to see.
        EXPECT_NE(one.out.find("\"seconds\":"), std::string::npos) << arguments;
        EXPECT_EQ(without_seconds(one.out), without_seconds(three.out)) << arguments;
    }
}

// The likelihood a fit maximised and the estimated numerical error of its log-likelihood:
// in JSON its name and the error (null where it is not estimated, the approx of AR(1) and
// unstructured), in the table one line with the same error rounded up to two digits.
TEST(Cli, ReportsTheLikelihoodAndItsError)
{
    // NaN as the largest error marks the fits for which null and the "not estimated" line are
    // expected; for the others the number bounds the reported error from above.
    struct Row {
        std::string arguments;
        const char *likelihood;
        double largest_error;  // NAN: not estimated
    };
    const std::string koch = "'" + fixtures + "koch.csv' --response y --cluster id "
                             "--covariates day,trt --ordinal";
    // Ohio's first three years: exact unstructured clusters of three (the trivariate
    // integral, quick; clusters of four take the lattice rules, and minutes).
    std::string header, three_years;
    // Ages run from -2 to 1, so the condition keeps three rows per child. The header is filled by
    // the same call, before the loop body runs.
    for (const auto &row : csv_rows(ohio_path, &header))
        if (std::stoi(row[1]) < 1)
            three_years += row[0] + "," + row[1] + "," + row[2] + "," + row[3] + "\n";
    const TempFile three_years_file(header + "\n" + three_years);
    // The exact likelihood keeps its error at most 1e-3.
    constexpr double exact_target = 1e-3;
    // The bounds differ by method: 1e-9 for independence, where no integral over a common factor
    // is needed, 1e-3 for the exact likelihood of the other structures and 1e-2 for the approx
    // exchangeable one.
    const Row rows[] = {
        {"", "exact", exact_target},
        {"--model indep", "exact", 1e-9},
        {"'" + three_years_file.path + "' --response resp --cluster id --covariates age,smoke "
         "--model unstr", "exact", exact_target},
        {"--model ar1", "exact", exact_target},
        {"--likelihood exact --model ar1", "exact", exact_target},
        {koch + " --model ar1", "exact", exact_target},
        {"--likelihood approx --model indep", "approx", 1e-9},
        {"--likelihood approx", "approx", 1e-2},
        {"--likelihood approx --model ar1", "approx", NAN},
        {"--likelihood approx --model unstr", "approx", NAN},
        {koch + " --likelihood approx --model ar1", "approx", NAN},
    };
    const std::string not_estimated =
        "\nlikelihood: approx (first-order approximation; error against the model not estimated)\n";
    for (const Row &row : rows) {
        Json json;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments, json, why)) << row.arguments << ": " << why;
        const Result table = velmor("fit " + row.arguments);
        ASSERT_EQ(table.status, 0) << row.arguments << ": " << table.err;
        EXPECT_EQ(json["likelihood"].text, row.likelihood) << row.arguments;
        const Json &error = json["loglik_error"];
        // For an error that is not estimated both outputs must say so, and there is no figure left
        // to compare, hence the early continue.
        if (std::isnan(row.largest_error)) {
            EXPECT_EQ(error.kind, Json::null) << row.arguments;
            EXPECT_NE(table.out.find(not_estimated), std::string::npos) << row.arguments << "\n" << table.out;
            continue;
        }
        ASSERT_EQ(error.kind, Json::number) << row.arguments;
        EXPECT_GE(error.value, 0) << row.arguments;
        EXPECT_LE(error.value, row.largest_error) << row.arguments;
        const std::string head = std::string("\nlikelihood: ") + row.likelihood + " (numerical error of "
                                 "the log-likelihood ";
        const size_t at = table.out.find(head);
        ASSERT_NE(at, std::string::npos) << row.arguments << "\n" << table.out;
        // The position found is that of the newline in front of the line, so the search for its
        // end starts one character further on. What is left is the text after the opening words,
        // such as "below 1.1e-05)".
        const std::string rest = table.out.substr(at + head.size(), table.out.find('\n', at + 1) - at - head.size());
        // A reported error of exactly 0 has its own wording in the table, and there is no number
        // to read.
        if (error.value == 0) {
            EXPECT_EQ(rest, "at rounding level)") << row.arguments;
            continue;
        }
        ASSERT_EQ(rest.rfind("below ", 0), 0u) << row.arguments << ": " << rest;
        // Skips the six characters of "below "; strtod then stops at the closing bracket.
        const double printed = std::strtod(rest.c_str() + 6, nullptr);
        // Rounding up to two digits may only raise the figure, and by at most a tenth: the worst
        // case is just above 1.0, which is printed as 1.1.
        EXPECT_GE(printed, error.value) << row.arguments << ": " << rest;
        EXPECT_LE(printed, 1.1 * error.value) << row.arguments << ": " << rest;
        EXPECT_EQ(rest.back(), ')') << row.arguments;
    }
}

// A fit stopped by the evaluation limit: its result is written in every format, marked as
// not converged, a warning goes to standard error (none with --quiet), exit status 3.
TEST(Cli, NotConvergedWritesTheResultMarkedAndExitsWithThree)
{
    // Each row is a format, the pieces of output that mark the result as not converged in that
    // format, and whether a warning is due.
    struct Row {
        std::string options;
        std::vector<std::string> fragments;  // of standard output
        bool warned;
    };
    // Three evaluations are too few for this fit, so the limit is certain to stop it. The string
    // starts with "fit " because it is passed straight to velmor; the JSON check below cuts those
    // four characters off, as fit_json puts them in itself.
    const std::string binary = "fit '" + fixtures + "binary.csv' --response wheeze --cluster 'child id' "
                               "--covariates x2 --maxfn 3 ";
    // The format is absent in the first row and "table" in the second, and both lead to the same
    // text. Looking for the intercept row as well shows that the estimates are written and not
    // just the notice.
    const Row rows[] = {
        {"", {"\nnot converged (end code 3): the estimates are those of the last iteration\n",
              "\nend code 3: ", "\nintercept "}, true},
        {"--format table --quiet", {"\nnot converged (end code 3): "}, false},
        {"--format json", {"\"converged\": false", "\"end_code\": 3,"}, true},
        {"--format csv", {"\n# converged: false\n", "\n# end_code: 3\n", "\nintercept,"}, true},
        {"--format csv --quiet", {"\n# converged: false\n"}, false},
    };
    for (const Row &row : rows) {
        const Result result = velmor(binary + row.options);
        EXPECT_EQ(result.status, 3) << row.options << ": " << result.err;
        for (const std::string &fragment : row.fragments)
            EXPECT_NE(result.out.find(fragment), std::string::npos) << row.options << ": " << fragment
                                                                     << "\n" << result.out;
        if (row.warned) {
            // Only the start of the warning is fixed; the rest of the line is the engine's
            // description of the end code.
            EXPECT_EQ(result.err.rfind("velmor: warning: the fit did not converge (end code 3: ", 0), 0u)
                << row.options << ": " << result.err;
        } else {
            EXPECT_EQ(result.err, "") << row.options;
        }
    }
    Json json;
    std::string why;
    ASSERT_TRUE(fit_json(binary.substr(4), json, why, 3)) << why;
    EXPECT_TRUE(json["converged"].kind == Json::boolean && !json["converged"].truth);
    EXPECT_EQ(json["end_code"].value, 3);
    // The reported count must respect the limit that was set.
    EXPECT_LE(json["evaluations"].value, 3);
}

// A likelihood that cannot be evaluated where the fit starts: no table, the engine's
// message, exit status 1. Ohio's first cluster has id 0 and no wheeze at all, which an
// intercept of 40 makes impossible.
TEST(Cli, FailedFitExitsWithOne)
{
    // With an intercept of 40 the probability of no wheeze is Phi(-40), about 1e-349, which is
    // below the smallest double and becomes 0, so its logarithm is not finite. The second row asks
    // for JSON to show that a failed fit writes no object either.
    const char *rows[] = {"fit --start 40,0,0,0.2", "fit --model indep --start 40,0,0 --format json"};
    for (const char *arguments : rows) {
        const Result result = velmor(arguments);
        EXPECT_EQ(result.status, 1) << arguments;
        EXPECT_EQ(result.out, "") << arguments;
        EXPECT_EQ(result.err.rfind("velmor: the fit failed: ", 0), 0u) << arguments << ": " << result.err;
        // The message must name the cluster by its id in the file, which is 0 here, and not by its
        // position.
        EXPECT_NE(result.err.find("(cluster id 0)"), std::string::npos) << arguments << ": " << result.err;
    }
}

// Degenerate data. Covariates that are constant or linearly dependent (with each other,
// the intercept or a factor's contrasts) are refused before fitting, exit status 2 with
// the engine's message naming them. Responses separated by a covariate (x > 0 exactly
// where resp = 1) and clusters whose responses are all alike (the exchangeable rho runs to
// 1) are fitted, flagged in JSON and CSV, their standard errors NA or null, never
// numbers, and a warning says why (none with --quiet). Ohio (id,age,smoke,resp) with
// extra columns.
TEST(Cli, DegenerateDataIsRefusedOrFlagged)
{
    // Three variants of Ohio are built as text in one pass over its rows: one with extra columns
    // for the refusals, one whose response is replaced by the sign of a new covariate, and one in
    // which all responses of a child equal the first.
    std::string header;
    const auto rows = csv_rows(ohio_path, &header);
    std::string columns = header + ",zero,three,both,nonsmoke\n", separated = header + ",x\n";
    std::string alike = header + "\n";
    std::map<std::string, std::string> first_response;
    for (size_t r = 0; r < rows.size(); r++) {
        const auto &row = rows[r];
        const int age = std::stoi(row[1]), smoke = std::stoi(row[2]);
        // Each added column is degenerate in its own way: all 0, all 3, the sum of age and smoke,
        // and 1 - smoke, which is dependent only together with the intercept.
        columns += row[0] + "," + row[1] + "," + row[2] + "," + row[3] + ",0,3," +
                   std::to_string(age + smoke) + "," + std::to_string(1 - smoke) + "\n";
        // As 37 and 101 have no common factor, the remainders run through 0 to 100 in a scattered
        // order every 101 rows. Rows 0, 1 and 2 give -50, -13 and 24, so x is -1, -0.26 and 0.48
        // and both signs occur throughout the file.
        const int step = static_cast<int>(r * 37 % 101) - 50;  // -50..50, never 0 below
        // A step of 0 is moved to 1, so that no x is 0 and its sign defines the response on each
        // row.
        const double x = (step == 0 ? 1 : step) / 50.0;
        separated += row[0] + "," + row[1] + "," + row[2] + "," + (x > 0 ? "1," : "0,") +
                     std::to_string(x) + "\n";
        // emplace does nothing when the id is already there, so the map keeps the response of the
        // child's first row and the line below gives it to all of them.
        first_response.emplace(row[0], row[3]);
        alike += row[0] + "," + row[1] + "," + row[2] + "," + first_response[row[0]] + "\n";
    }
    // The files live to the end of the test, as the commands in both loops below read them.
    const TempFile columns_file(columns), separated_file(separated), alike_file(alike);
    const std::string file = "'" + columns_file.path + "' --response resp --cluster id ";
    struct Refused {
        std::string options, message;  // message after "velmor: <file>: "
    };
    // In these cases the column named as dependent is the one that comes later in the model, so
    // the order of the options matters for the message. For a factor it is the name of the
    // contrast, smoke[T.1], that is expected.
    const Refused refused[] = {
        {"--covariates age,zero", "covariate 'zero' is zero on every row"},
        {"--covariates three,age", "covariate 'three' is constant"},
        {"--covariates age,smoke,both",
         "covariates are linearly dependent: 'both' is a combination of 'age' and 'smoke'"},
        {"--covariates smoke,nonsmoke --model ar1",
         "covariates are linearly dependent: 'nonsmoke' is a combination of 'smoke'"},
        {"--covariates nonsmoke --factor smoke",
         "covariates are linearly dependent: 'smoke[T.1]' is a combination of 'nonsmoke'"},
    };
    for (const Refused &row : refused) {
        const Result result = velmor("fit " + file + row.options);
        EXPECT_EQ(result.status, 2) << row.options << ": " << result.err;
        const std::string start = "velmor: " + columns_file.path + ": " + row.message;
        EXPECT_EQ(result.err.rfind(start, 0), 0u) << row.options << ": " << result.err;
        // The only newline is the last character: one line and no more.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << row.options << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.options;
    }

    struct Flagged {
        std::string arguments;
        const char *flag, *reason;  // the JSON key set, words of the message
    };
    // Separation is tried with two correlation structures, since it concerns the covariates. The
    // boundary case needs a correlation parameter and therefore the exchangeable model.
    const Flagged flagged[] = {
        {"'" + separated_file.path + "' --response resp --cluster id --covariates age,x",
         "separation", "separated by the covariate"},
        {"'" + separated_file.path + "' --response resp --cluster id --covariates age,x --model indep",
         "separation", "separated by the covariate"},
        {"'" + alike_file.path + "' --response resp --cluster id --covariates age,smoke", "boundary",
         "edge of its range"},
    };
    // Each case is run three times: as JSON with --quiet, as a table with the warning, and as CSV.
    // All of them are expected to end with status 0 where it is checked, because a flagged fit has
    // converged.
    for (const Flagged &row : flagged) {
        Json json;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments + " --quiet", json, why)) << row.arguments << ": " << why;
        // Exactly the flag named in the row must be set, the other one must be false.
        for (const char *flag : {"separation", "boundary"})
            EXPECT_EQ(json[flag].truth, std::string(flag) == row.flag) << row.arguments << ": " << flag;
        EXPECT_NE(json["message"].text.find(row.reason), std::string::npos) << json["message"].text;
        for (const Json &parameter : json["parameters"].items) {
            const std::string name = row.arguments + ": " + parameter["name"].text;
            EXPECT_EQ(parameter["estimate"].kind, Json::number) << name;
            // The estimates stay numbers, but whatever depends on a standard error is null. The
            // kind is tested, not the value, because a NaN would not show whether the output said
            // null.
            for (const char *key : {"se", "robust_se", "z", "p", "conf_low", "conf_high"})
                EXPECT_EQ(parameter[key].kind, Json::null) << name << " " << key;
        }
        const Result text = velmor("fit " + row.arguments);
        EXPECT_EQ(text.status, 0) << row.arguments << ": " << text.err;
        EXPECT_EQ(text.err.rfind("velmor: warning: no standard errors: ", 0), 0u) << text.err;
        EXPECT_NE(text.err.find(row.reason), std::string::npos) << text.err;
        EXPECT_NE(text.out.find("\nno standard errors: "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(std::string("\nflagged: ") + row.flag + "; standard errors withheld\n"),
                  std::string::npos) << text.out;
        for (const Json &parameter : json["parameters"].items) {
            const std::string &name = parameter["name"].text;
            const size_t at = text.out.find("\n" + name + " ");
            ASSERT_NE(at, std::string::npos) << row.arguments << ": " << name;
            // Cuts the parameter's own line out of the table; the position found is that of the
            // newline before it, hence the + 1.
            const std::string line = text.out.substr(at + 1, text.out.find('\n', at + 1) - at - 1);
            // The last three columns of a row, with the blanks of their fixed widths. A change of
            // the table's column widths has to be repeated here.
            const std::string withheld = "         NA        NA         NA";
            EXPECT_EQ(line.substr(line.size() - withheld.size()), withheld) << row.arguments << ": " << line;
        }
        const Result csv = velmor("fit --format csv " + row.arguments);
        EXPECT_NE(csv.out.find(std::string("\n# ") + row.flag + ": true\n"), std::string::npos) << csv.out;
        const FitCsv table = fit_csv(csv.out);
        // Fields 0 and 1 are the name and the estimate; from the third on all figures rest on the
        // standard error.
        for (const auto &fields : table.rows)
            for (size_t k = 2; k < fields.size(); k++)
                EXPECT_EQ(fields[k], "NA") << row.arguments << ": " << fields[0] << " field " << k + 1;
    }
}

// --trace: one line per iteration on standard error, the first before any iteration.
TEST(Cli, TraceLinesPerIteration)
{
    const Result result = velmor("fit --trace");
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.err);
    std::string line;
    int count = 0;
    // The counter serves as the expected iteration number, so the lines must be numbered from 0
    // without gaps, and nothing else may appear on standard error.
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("iteration " + std::to_string(count) + "  nll ", 0), 0u) << line;
        EXPECT_NE(line.find("  gradient "), std::string::npos) << line;
        count++;
    }
    Json json;
    std::string why;
    ASSERT_TRUE(fit_json("", json, why)) << why;
    // One more line than iterations, because iteration 0 is the state at the start. The count is
    // taken from a second run without --trace, which must go the same way.
    EXPECT_EQ(count, json["iterations"].value + 1);
}

// ---- positions and weights, against the same data arranged another way ----

// Ohio with a position column and its rows in another order, or with case weights: each
// row of the table is a file and its options and the options of the equivalent fit.
TEST(Cli, PositionsAndWeightsFitTheirEquivalentData)
{
    // Both halves work the same way: the same observations are written in two arrangements, and
    // the two fits must agree to a small part of a standard error.
    std::string header;
    const auto rows = csv_rows(ohio_path, &header);  // id,age,smoke,resp
    // Positions 10 + age, rows from last to first (clusters and rows within them reversed).
    std::string reversed = header + ",t\n";
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        reversed += (*row)[0] + "," + (*row)[1] + "," + (*row)[2] + "," + (*row)[3] + "," +
                    std::to_string(10 + std::stoi((*row)[1])) + "\n";
    // Weight 2 on the clusters of odd id, and the same data with those clusters twice.
    std::string weighted = header + ",w\n", repeated = header + "\n";
    for (const auto &row : rows) {
        const int id = std::stoi(row[0]);
        const std::string rest = "," + row[1] + "," + row[2] + "," + row[3];
        weighted += row[0] + rest + "," + (id % 2 ? "2" : "1") + "\n";
        repeated += row[0] + rest + "\n";
    }
    // The copies get new ids, raised by 100000, so that they are clusters of their own and not
    // further observations of the old ones; this holds while the ids of the file are below that
    // number. They are appended after the originals, which keeps the rows of each cluster
    // together.
    for (const auto &row : rows)
        if (std::stoi(row[0]) % 2)
            repeated += std::to_string(100000 + std::stoi(row[0])) + "," + row[1] + "," + row[2] + "," +
                        row[3] + "\n";
    const TempFile reversed_file(reversed), weighted_file(weighted), repeated_file(repeated);
    const std::string columns = " --response resp --cluster id --covariates age,smoke";
    struct Row {
        std::string arguments, equivalent;
    };
    // The first three rows test the positions with three structures; for the exchangeable one the
    // order within a cluster should make no difference. The last two compare weight 2 with
    // clusters that really occur twice.
    const Row table[] = {
        {"'" + reversed_file.path + "'" + columns + " --position t --model ar1", "--model ar1"},
        {"'" + reversed_file.path + "'" + columns + " --position t --model unstr --likelihood approx",
         "--model unstr --likelihood approx"},
        {"'" + reversed_file.path + "'" + columns + " --position t", ""},
        {"'" + weighted_file.path + "'" + columns + " --weights w",
         "'" + repeated_file.path + "'" + columns},
        {"'" + weighted_file.path + "'" + columns + " --weights w --model ar1",
         "'" + repeated_file.path + "'" + columns + " --model ar1"},
    };
    constexpr double estimate_tolerance = 1e-5, se_tolerance = 1e-4;  // of, relative to the se
    for (const Row &row : table) {
        Json fit, equivalent;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments, fit, why)) << row.arguments << ": " << why;
        ASSERT_TRUE(fit_json(row.equivalent, equivalent, why)) << row.equivalent << ": " << why;
        // The weighted likelihood must be that of the repeated data itself and not an average, so
        // the two values are compared without any scaling.
        EXPECT_NEAR(fit["nll"].value, equivalent["nll"].value, 1e-6) << row.arguments;
        const auto &a = fit["parameters"].items, &b = equivalent["parameters"].items;
        ASSERT_EQ(a.size(), b.size()) << row.arguments;
        for (size_t i = 0; i < a.size(); i++) {
            const std::string name = row.arguments + ": " + a[i]["name"].text;
            const double se = b[i]["se"].value;
            // The names are compared too, since for the unstructured model they show that the
            // pairs were numbered by position and not by the order of the rows.
            EXPECT_EQ(a[i]["name"].text, b[i]["name"].text) << name;
            EXPECT_NEAR(a[i]["estimate"].value, b[i]["estimate"].value, estimate_tolerance * se) << name;
            EXPECT_NEAR(a[i]["se"].value, se, se_tolerance * se) << name;
        }
    }
}


// AR(1) correlates positions t and u by rho^|t - u|: with the positions doubled, the fit
// is that of the plain positions with rho in place of rho^2: the same likelihood and
// coefficients, the square root of rho and, by the delta method, its standard error
// divided by 2 sqrt(rho).
TEST(Cli, AR1PositionGapsAreExponents)
{
    std::string header;
    // Ages -2 to 1 become positions -4 to 2 in steps of 2; negative positions are as good as
    // others because only distances count.
    const auto rows = csv_rows(ohio_path, &header);
    std::string doubled = header + ",t\n";
    for (const auto &row : rows)
        doubled += row[0] + "," + row[1] + "," + row[2] + "," + row[3] + "," +
                   std::to_string(2 * std::stoi(row[1])) + "\n";
    const TempFile file(doubled);
    Json gaps, plain;
    std::string why;
    ASSERT_TRUE(fit_json("'" + file.path + "' --response resp --cluster id --covariates age,smoke "
                         "--position t --model ar1", gaps, why)) << why;
    ASSERT_TRUE(fit_json("--model ar1", plain, why)) << why;
    EXPECT_NEAR(gaps["nll"].value, plain["nll"].value, 1e-6);
    const auto &a = gaps["parameters"].items, &b = plain["parameters"].items;
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    constexpr double estimate_tolerance = 1e-4, se_tolerance = 1e-3;  // of, relative to the se
    // The first three parameters, intercept and two coefficients, are untouched by the change of
    // scale and are compared directly; the correlation needs the transformation below.
    for (size_t i = 0; i < 3; i++) {
        const std::string name = a[i]["name"].text;
        const double se = b[i]["se"].value;
        EXPECT_NEAR(a[i]["estimate"].value, b[i]["estimate"].value, estimate_tolerance * se) << name;
        EXPECT_NEAR(a[i]["se"].value, se, se_tolerance * se) << name;
    }
    // With distance 2d in one fit and d in the other, r^(2d) = rho^d gives r = sqrt(rho). This
    // needs the fitted rho to be positive, as it is for these data.
    const double rho = b[3]["estimate"].value, root = std::sqrt(rho);
    // The derivative of the square root is 1 / (2 sqrt(rho)): at rho = 0.36, for instance, the
    // root is 0.6 and the standard error is divided by 1.2.
    const double root_se = b[3]["se"].value / (2 * root);
    EXPECT_NEAR(a[3]["estimate"].value, root, estimate_tolerance * root_se);
    EXPECT_NEAR(a[3]["se"].value, root_se, se_tolerance * root_se);
}

// A factor is its treatment contrasts: the fit of a factor equals the fit of 0/1 columns
// written out by hand, the first sorted level (numerically for numbers, else as text) the
// reference, the columns named COL[T.level]. --drop-missing fits the rows without a
// missing value and counts the others. Ohio (id,age,smoke,resp) with a text label of the
// year ("y9" at age -2 ... "y12" at age 1: "y10" sorts first) and hand-made indicators.
TEST(Cli, FactorsAndDroppedRowsFitTheirEquivalentData)
{
    std::string header;
    const auto rows = csv_rows(ohio_path, &header);
    // The indicators of the factor levels other than the reference: a_m1, a_0 and a_1 for the ages
    // -1, 0 and 1 against -2, and y_11, y_12 and y_9 for the years against y10. They are listed in
    // sorted order so that parameters of the two fits correspond by position.
    std::string labelled = header + ",year,a_m1,a_0,a_1,y_11,y_12,y_9\n";
    std::string with_missing = header + "\n", complete = header + "\n";
    const char *missing_texts[] = {"NA", "", "NaN", "nan"};
    size_t dropped = 0;
    for (size_t r = 0; r < rows.size(); r++) {
        const auto &row = rows[r];
        const int age = std::stoi(row[1]);
        const std::string plain = row[0] + "," + row[1] + "," + row[2] + "," + row[3];
        // The year label is 11 plus the age, so age -1 is y10, the first level as text, and gets
        // zeros in the three y columns. Age -2 is the reference of the numeric factor and has
        // zeros in the three a columns. The same factor thus has a different reference under each
        // sorting rule.
        labelled += plain + ",y" + std::to_string(11 + age) + "," + (age == -1 ? "1," : "0,") +
                    (age == 0 ? "1," : "0,") + (age == 1 ? "1," : "0,") + (age == 0 ? "1," : "0,") +
                    (age == 1 ? "1," : "0,") + (age == -2 ? "1" : "0") + "\n";
        // Every 97th row, starting with row 5, loses one value: 23 of the 2148 rows. The rest go
        // unchanged into both files, so the complete file is the other one without its incomplete
        // rows.
        if (r % 97 == 5) {  // a missing value in one of the columns, in turn
            std::vector<std::string> fields = row;
            // The column cycles through age, smoke and response and the spelling through four
            // texts. As 3 and 4 have no common factor, twelve rows in a row try every pairing, and
            // the 23 rows cover them all. The id is left alone.
            fields[1 + dropped % 3] = missing_texts[dropped % 4];
            with_missing += fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3] + "\n";
            dropped++;
        } else {
            with_missing += plain + "\n";
            complete += plain + "\n";
        }
    }
    const TempFile labelled_file(labelled), missing_file(with_missing), complete_file(complete);
    const std::string columns = " --response resp --cluster id";
    const std::string labels = "'" + labelled_file.path + "'" + columns;
    struct Row {
        std::string arguments, equivalent;
        std::vector<std::string> names;
        double rows_used, rows_dropped;
    };
    const double all = rows.size();
    // The names show where the contrasts go: a factor that is also a covariate takes that
    // covariate's place, as in the first two rows, and any other comes after the covariates. The
    // option may be given once with a list or several times.
    const Row table[] = {
        {"--factor smoke", "", {"intercept", "age", "smoke[T.1]", "rho"}, all, 0},
        {"--covariates smoke,age --factor smoke --model ar1", "--covariates smoke,age --model ar1",
         {"intercept", "smoke[T.1]", "age", "rho"}, all, 0},
        {labels + " --covariates smoke --factor age", labels + " --covariates smoke,a_m1,a_0,a_1",
         {"intercept", "smoke", "age[T.-1]", "age[T.0]", "age[T.1]", "rho"}, all, 0},
        {labels + " --factor year,smoke", labels + " --covariates y_11,y_12,y_9,smoke",
         {"intercept", "year[T.y11]", "year[T.y12]", "year[T.y9]", "smoke[T.1]", "rho"}, all, 0},
        {labels + " --factor year --factor smoke --model indep",
         labels + " --covariates y_11,y_12,y_9,smoke --model indep",
         {"intercept", "year[T.y11]", "year[T.y12]", "year[T.y9]", "smoke[T.1]"}, all, 0},
        {"'" + missing_file.path + "'" + columns + " --covariates age,smoke --drop-missing",
         "'" + complete_file.path + "'" + columns + " --covariates age,smoke",
         {"intercept", "age", "smoke", "rho"}, all - dropped, static_cast<double>(dropped)},
    };
    // Guards the construction above: with too few incomplete rows the last case would test little.
    ASSERT_GT(dropped, 20u);
    constexpr double estimate_tolerance = 1e-6, se_tolerance = 1e-5;  // of, relative to the se
    for (const Row &row : table) {
        Json fit, equivalent;
        std::string why;
        ASSERT_TRUE(fit_json(row.arguments, fit, why)) << row.arguments << ": " << why;
        ASSERT_TRUE(fit_json(row.equivalent, equivalent, why)) << row.equivalent << ": " << why;
        EXPECT_NEAR(fit["nll"].value, equivalent["nll"].value, 1e-8) << row.arguments;
        // Rows used and dropped must add up to the file, and the number of observations is that of
        // the rows used.
        EXPECT_EQ(fit["rows_used"].value, row.rows_used) << row.arguments;
        EXPECT_EQ(fit["nobs"].value, row.rows_used) << row.arguments;
        EXPECT_EQ(fit["rows_dropped"].value, row.rows_dropped) << row.arguments;
        const auto &a = fit["parameters"].items, &b = equivalent["parameters"].items;
        ASSERT_EQ(a.size(), row.names.size()) << row.arguments;
        ASSERT_EQ(b.size(), row.names.size()) << row.arguments;
        for (size_t i = 0; i < a.size(); i++) {
            const std::string name = row.arguments + ": " + row.names[i];
            const double se = b[i]["se"].value;
            EXPECT_EQ(a[i]["name"].text, row.names[i]) << name;
            EXPECT_NEAR(a[i]["estimate"].value, b[i]["estimate"].value, estimate_tolerance * se) << name;
            EXPECT_NEAR(a[i]["se"].value, se, se_tolerance * se) << name;
        }
    }
    // The text names the factors' reference levels and counts the rows.
    const Result text = velmor("fit " + labels + " --factor year,smoke");
    EXPECT_EQ(text.status, 0) << text.err;
    for (const char *line : {"\nfactor year: 4 levels, reference y10\n",
                             "\nfactor smoke: 2 levels, reference 0\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    const Result dropping =
        velmor("fit '" + missing_file.path + "'" + columns + " --covariates age,smoke --drop-missing");
    EXPECT_EQ(dropping.status, 0) << dropping.err;
    // The expected line is built from the counts kept while the file was written, not from the
    // output of another run.
    const std::string counted = "\nrows: " + std::to_string(rows.size() - dropped) + " used, " +
                                std::to_string(dropped) + " dropped for missing values\n";
    EXPECT_NE(dropping.out.find(counted), std::string::npos) << counted << "\n" << dropping.out;
}

// ---- output formats and files ----

// --format csv: the facts under the JSON object's keys and a row per parameter with the
// same numbers as the JSON object, to the last digit (both write 17 significant digits).
TEST(Cli, CsvHoldsTheNumbersOfTheJsonObject)
{
    const std::string koch = "'" + fixtures + "koch.csv' --response y --cluster id "
                             "--covariates day,trt --ordinal";
    // The last case stops at the evaluation limit, so the agreement is also checked for a result
    // that is marked as not converged; its names contain a space.
    const std::string rows[] = {"", "--robust --model ar1", koch, "'" + fixtures +
        "binary.csv' --response wheeze --cluster 'child id' --covariates 'x 1,x2' --maxfn 3"};
    // Alphabetical because the facts are kept in a sorted map. Compared with the JSON object there
    // are two more keys, data and formula, and no parameters, which are the rows of the CSV.
    const std::vector<std::string> fact_keys = {
        "aic", "bic", "boundary", "converged", "covariance_type", "data", "end_code",
        "evaluations", "formula", "iterations", "likelihood", "loglik", "loglik_error",
        "message", "nclusters", "nll", "nobs", "rows_dropped", "rows_used", "seconds",
        "separation", "structure"};
    for (const std::string &arguments : rows) {
        Json json;
        std::string why;
        const int status = arguments.find("--maxfn") == std::string::npos ? 0 : 3;
        ASSERT_TRUE(fit_json(arguments, json, why, status)) << arguments << ": " << why;
        const Result result = velmor("fit --format csv " + arguments);
        ASSERT_EQ(result.status, status) << arguments << ": " << result.err;
        const FitCsv csv = fit_csv(result.out);
        std::vector<std::string> keys;
        for (const auto &fact : csv.facts)
            keys.push_back(fact.first);
        EXPECT_EQ(keys, fact_keys) << arguments;
        // Exact equality of doubles, which works because 17 significant digits identify a double
        // and both readers round to the nearest one. The runs are separate, so this also asks that
        // a repeated fit gives the same result.
        for (const char *key : {"nll", "loglik", "aic", "bic"})
            EXPECT_EQ(std::stod(csv.facts.at(key)), json[key].value) << arguments << ": " << key;
        for (const char *key : {"nobs", "nclusters", "rows_used", "rows_dropped", "end_code",
                                "iterations", "evaluations"})
            EXPECT_EQ(std::stod(csv.facts.at(key)), json[key].value) << arguments << ": " << key;
        for (const char *key : {"converged", "separation", "boundary"})
            EXPECT_EQ(csv.facts.at(key), json[key].truth ? "true" : "false") << arguments << ": " << key;
        for (const char *key : {"likelihood", "structure", "covariance_type", "message"})
            EXPECT_EQ(csv.facts.at(key), json[key].text) << arguments << ": " << key;
        EXPECT_EQ(csv.header, "parameter,estimate,std_error,z,p_value,conf_low,conf_high") << arguments;
        const auto &parameters = json["parameters"].items;
        ASSERT_EQ(csv.rows.size(), parameters.size()) << arguments;
        const bool robust = json["covariance_type"].text == "robust";
        for (size_t i = 0; i < parameters.size(); i++) {
            const Json &parameter = parameters[i];
            const std::string name = arguments + ": " + parameter["name"].text;
            const std::vector<std::string> &fields = csv.rows[i];
            // Checked before the fields are used by index; it also catches a name with a comma,
            // which the simple splitting would cut in two.
            ASSERT_EQ(fields.size(), 7u) << name;
            // A name may be written with or without quotes in CSV, and fit_csv leaves them in
            // place, so both spellings are accepted.
            const std::string quoted = "\"" + parameter["name"].text + "\"";
            EXPECT_TRUE(fields[0] == parameter["name"].text || fields[0] == quoted) << name;
            // The figures in the order of the CSV columns after the name. Only the standard error
            // depends on the options: the CSV has a single column for it, the JSON object has both
            // kinds.
            const double figures[] = {parameter["estimate"].value,
                                      parameter[robust ? "robust_se" : "se"].value,
                                      parameter["z"].value, parameter["p"].value,
                                      parameter["conf_low"].value, parameter["conf_high"].value};
            for (size_t k = 0; k < 6; k++)
                EXPECT_EQ(std::stod(fields[k + 1]), figures[k]) << name << ": field " << k + 2;
        }
    }
}

// --output FILE: nothing on standard output, the file holds what standard output would;
// no FILE.tmp is left behind. A fit that fails leaves an existing file as it was; a file
// that cannot be written is bad input named by its path.
TEST(Cli, OutputFileHoldsTheResultWhole)
{
    // A directory of its own makes the checks for leftover files reliable, and mkdtemp, like
    // mkstemp, writes the final name into the array.
    char directory[] = "/tmp/velmor_cli_output_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/result";
    struct Row {
        std::string arguments;
        int status;
    };
    const std::string prob = "prob --lower -inf,-inf --upper 0,0 --corr 0.5";
    // The same file name is used for all rows, so from the second on an existing result has to be
    // replaced completely. The last row shows that a fit without convergence still writes its file
    // and keeps status 3.
    const Row rows[] = {
        {prob, 0},
        {prob + " --format json", 0},
        {prob + " --format csv", 0},
        {"fit --model indep --format csv", 0},
        {"fit --model indep", 0},
        {"fit --model indep --format json --maxfn 2", 3},
    };
    for (const Row &row : rows) {
        const Result plain = velmor(row.arguments);
        const Result written = velmor(row.arguments + " --output '" + file + "'");
        EXPECT_EQ(plain.status, row.status) << row.arguments << ": " << plain.err;
        EXPECT_EQ(written.status, row.status) << row.arguments << ": " << written.err;
        EXPECT_EQ(written.out, "") << row.arguments;
        // The reference is the standard output of a separate run without --output, so the file
        // must hold the same bytes apart from the time.
        std::string expected = plain.out, held = slurp(file);
        // Removes the text from the word "seconds" to the end of that line in both copies. Outputs
        // without a time, such as those of prob, are left as they are.
        for (std::string *text : {&expected, &held}) {  // the fit's seconds differ
            const size_t at = text->find("seconds");
            if (at != std::string::npos)
                text->erase(at, text->find('\n', at) - at);
        }
        // Two empty texts would be equal, and slurp gives an empty text for a missing file, so
        // this is tested first.
        EXPECT_FALSE(held.empty()) << row.arguments;
        EXPECT_EQ(held, expected) << row.arguments;
        EXPECT_FALSE(std::ifstream(file + ".tmp")) << row.arguments;
    }
    {
        // The block and the temporary stream make sure that the file is closed, and so fully
        // written, before the command runs.
        std::ofstream(file) << "earlier\n";
    }
    // The start with intercept 40 is the one that makes the fit fail in FailedFitExitsWithOne. The
    // old content must survive, and no partial file may remain beside it.
    const Result failed = velmor("fit --start 40,0,0,0.2 --output '" + file + "'");
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(slurp(file), "earlier\n");
    EXPECT_FALSE(std::ifstream(file + ".tmp"));
    const std::string nowhere = std::string(directory) + "/no/such/dir/result.csv";
    const Result unwritable = velmor("fit --output '" + nowhere + "'");
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_EQ(unwritable.err, "velmor: --output: cannot write " + nowhere + ": No such file or directory\n");
    EXPECT_EQ(unwritable.out, "");
    // The directory can only be removed when it is empty, so the result file goes first.
    std::remove(file.c_str());
    rmdir(directory);
}

// ---- rectangle probabilities ----

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
// The probability that two standard normals with correlation r are both below 0. At r = 0 it is
// 1/4, at r = 0.5 the arc sine is pi/6 and the result is 1/4 + 1/12 = 1/3.
double orthant2(double r) { return 0.25 + std::asin(r) / (2 * pi); }
// The same for three variables. With all correlations 0.5 the arc sines add up to pi/2, which
// gives 1/8 + 1/8 = 1/4, in line with 1/(n+1). By symmetry it is also the probability that all
// three are above 0.
double orthant3(double r21, double r31, double r32)
{
    return 0.125 + (std::asin(r21) + std::asin(r31) + std::asin(r32)) / (4 * pi);
}

// n copies of value, separated by commas.
std::string repeated(size_t n, const std::string &value)
{
    // For three zeros the result is 0,0,0. The comma is put before each item but the first, so
    // there is none at the end, which the option would read as an empty value.
    std::string text;
    for (size_t i = 0; i < n; i++)
        text += (i ? "," : "") + value;
    return text;
}

// The lower triangle (without the diagonal) of an n x n matrix of one correlation rho.
std::string common(size_t n, const std::string &rho) { return repeated(n * (n - 1) / 2, rho); }

// The keys of one rectangle in their order, shared by the tests of single rectangles and of files.
const std::vector<std::string> prob_keys = {"value", "log_value", "error", "method", "points", "code"};

// Runs `velmor prob --format json` and reads its value (an object, or an array for a file
// of rectangles); false with the reason in why when the status differs or the output is
// not one JSON value.
bool prob_json(const std::string &arguments, Json &json, std::string &why, int status = 0)
{
    // Unlike fit_json it does not insist on an object, since a file of rectangles gives an array;
    // the callers check the kind themselves.
    const Result result = velmor("prob --format json " + arguments);
    if (result.status != status) {
        why = "status " + std::to_string(result.status) + ": " + result.err;
        return false;
    }
    if (!JsonReader(result.out).read(json)) {
        why = "not one JSON value: " + result.out;
        return false;
    }
    return true;
}

// Known probabilities, one rectangle per row: closed forms of the orthants, products of
// independent intervals, the exchangeable orthant 1/(n+1) at rho = 1/2, a covariance's
// scale, and libvelmor.so's methods by name. tolerance 0 means the row's own error figure.
TEST(CliProb, KnownValues)
{
    struct Row {
        std::string arguments;
        double reference, tolerance;
        const char *method;  // the method that ran, or "" for any
    };
    // The product for the row with four uncorrelated variables: the intervals (-1, 1), (-inf,
    // 0.5), (-2, inf) and (0.25, 3), in that order.
    const double independent = (Phi(1) - Phi(-1)) * Phi(0.5) * (1 - Phi(-2)) * (Phi(3) - Phi(0.25));
    // Correlations are listed by rows of the lower triangle: r21, r31, r32, r41, r42, r43. In
    // "0.6,0,0,0,0,-0.4" only r21 and r43 differ from 0, so the four variables form two
    // independent pairs and the probability is a product of two orthants. The form "1,-0.7,1"
    // includes the diagonal. For the covariance 4,0,1 the bound 2 is divided by the standard
    // deviation 2.
    const Row rows[] = {
        {"--lower -1 --upper 2", Phi(2) - Phi(-1), 1e-15, "normal"},
        {"--lower -inf,-inf --upper 0,0 --corr 0.3", orthant2(0.3), 1e-15, "bivariate"},
        {"--lower 0,0 --upper inf,inf --corr -0.99", orthant2(-0.99), 1e-15, "bivariate"},
        {"--lower -inf,-inf --upper 0,0 --corr 1,-0.7,1", orthant2(-0.7), 1e-15, "bivariate"},
        {"--lower -inf,-inf,-inf --upper 0,0,0 --corr 0.5,0.2,-0.3", orthant3(0.5, 0.2, -0.3),
         1e-14, "trivariate"},
        {"--lower -1,-inf,-2,0.25 --upper 1,0.5,inf,3 --corr " + common(4, "0"), independent,
         1e-14, ""},
        {"--lower " + repeated(5, "-inf") + " --upper " + repeated(5, "0") + " --corr " +
             common(5, "0.5"), 1.0 / 6, 1e-14, "factor"},
        {"--lower " + repeated(12, "-Inf") + " --upper " + repeated(12, "0") + " --corr " +
             common(12, "0.5"), 1.0 / 13, 1e-13, "factor"},
        {"--method lattice --lower " + repeated(6, "-inf") + " --upper " + repeated(6, "0") +
             " --corr " + common(6, "0.5"), 1.0 / 7, 1e-5, "lattice"},
        // Scale: X1 of variance 4 and X2 of variance 1, independent: P(X1 < 2, X2 < 1).
        {"--lower -inf,-inf --upper 2,1 --cov 4,0,1", Phi(1) * Phi(1), 1e-15, "bivariate"},
        // Covariance 4, 1, 1: correlation 1/2 whatever the scale of an orthant.
        {"--lower -inf,-inf --upper 0,0 --cov 4,1,1", orthant2(0.5), 1e-15, "bivariate"},
        {"--method exchangeable --lower -inf,-inf,-inf,-inf --upper 0,0,0,0 --corr " +
             common(4, "0.5"), 0.2, 0, "exchangeable"},
        {"--method general --lower -inf,-inf,-inf --upper 0,0,0 --corr 0.5,0.2,-0.3",
         orthant3(0.5, 0.2, -0.3), 0, "general"},
        {"--method approx1 --lower -inf,-inf --upper 0,0 --corr 0.4", orthant2(0.4), 1e-6,
         "approx1"},
        {"--method approx2 --lower " + repeated(4, "-inf") + " --upper " + repeated(4, "0") +
             " --corr 0.6,0,0,0,0,-0.4", orthant2(0.6) * orthant2(-0.4), 1e-5, "approx2"},
        // The matrix from a file, with and without a header row of names.
        {"--lower -inf,-inf,-inf --upper 0,0,0 --corr-file '" + fixtures + "corr3_named.csv'",
         orthant3(0.5, 0.2, -0.3), 1e-14, "trivariate"},
        {"--lower 0,0,0 --upper inf,inf,inf --corr-file '" + fixtures + "corr3.csv'",
         orthant3(0.5, 0.2, -0.3), 1e-14, "trivariate"},
        {"--method general --lower -inf,-inf,-inf --upper 0,0,0 --corr-file '" + fixtures +
             "corr3.csv'", orthant3(0.5, 0.2, -0.3), 0, "general"},
    };
    for (const Row &row : rows) {
        Json json;
        std::string why;
        ASSERT_TRUE(prob_json(row.arguments, json, why)) << row.arguments << ": " << why;
        ASSERT_EQ(json.kind, Json::object) << row.arguments;
        EXPECT_EQ(json.keys(), prob_keys) << row.arguments;
        const double value = json["value"].value, error = json["error"].value;
        // A tolerance of 0 asks the method to be as good as it claims: the true error must not
        // exceed the error figure it reports.
        const double tolerance = row.tolerance > 0 ? row.tolerance : error;
        EXPECT_NEAR(value, row.reference, tolerance) << row.arguments << ": error " << error;
        // A small error e in a value p changes its logarithm by about e / p; the factor 2 leaves
        // room for rounding in the logarithm itself.
        EXPECT_NEAR(json["log_value"].value, std::log(row.reference), 2 * tolerance / row.reference)
            << row.arguments;
        EXPECT_GE(error, 0.0) << row.arguments;
        EXPECT_EQ(json["code"].value, 0.0) << row.arguments;
        // An empty name in the table means that any method will do, so the check is left out.
        if (*row.method) {
            EXPECT_EQ(json["method"].text, row.method) << row.arguments;
        }
        // Both sides are truth values: a number of points is reported exactly when the lattice
        // method ran, and 0 otherwise.
        EXPECT_EQ(json["points"].value > 0, json["method"].text == "lattice") << row.arguments;
    }
}

// The orthant with correlation 0.5 is 1/3 and its logarithm about -1.0986. The strings stop before
// the last digits, so a difference in the final place does not matter, but the labels and their
// column widths are fixed.
TEST(CliProb, TableHasOneLinePerFigure)
{
    const Result result = velmor("prob --lower -inf,-inf --upper 0,0 --corr 0.5");
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char *line : {"value      0.3333333333333333", "log value  -1.09861228866810",
                             "method     bivariate", "points     0"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
}

TEST(CliProb, HelpStatesTheMethodsAndExitStatuses)
{
    const Result help = velmor("prob --help");
    EXPECT_EQ(help.status, 0);
    for (const char *text : {"--lower", "--upper", "--corr", "--cov", "--rectangles", "--abseps",
                             "--releps", "--seed", "--max-points", "--threads", "lattice",
                             "approx2", "--corr-file", "--output", "--quiet",
                             "value,log_value,error,method,code",
                             "Exit status: 0 ok; 3 a tolerance was not met", "2 bad input",
                             "1 the computation failed"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
}

// A file of rectangles: one JSON object per row, in order, the same for any thread count;
// the table and the CSV have a row per rectangle.
TEST(CliProb, RectanglesFromAFile)
{
    // The first half of the columns holds the lower bounds, the second half the upper ones. The
    // four rows are the lower orthant, the upper orthant, which has the same probability by
    // symmetry, the whole space with probability 1, and a rectangle with no width in its first
    // variable, with probability 0.
    const TempFile file("a1,a2,a3,b1,b2,b3\n"
                        "-inf,-inf,-inf,0,0,0\n"
                        "0,0,0,inf,inf,inf\n"
                        "-inf,-inf,-inf,inf,inf,inf\n"
                        "-1,-1,-1,-1,1,1\n");
    const double references[] = {orthant3(0.5, 0.2, -0.3), orthant3(0.5, 0.2, -0.3), 1.0, 0.0};
    const std::string arguments = "--rectangles '" + file.path + "' --corr 0.5,0.2,-0.3";
    Json json;
    std::string why;
    // The array read here, from a run with one thread, is the reference for the rows of the CSV
    // further down.
    ASSERT_TRUE(prob_json(arguments + " --threads 1", json, why)) << why;
    ASSERT_EQ(json.kind, Json::array);
    ASSERT_EQ(json.items.size(), 4u);
    for (size_t r = 0; r < 4; r++) {
        EXPECT_EQ(json.items[r].keys(), prob_keys) << "rectangle " << r;
        EXPECT_NEAR(json.items[r]["value"].value, references[r], 1e-14) << "rectangle " << r;
    }
    EXPECT_EQ(json.items[3]["log_value"].kind, Json::null);  // log 0 = -inf, JSON null
    const Result one = velmor("prob --format json --threads 1 " + arguments);
    const Result three = velmor("prob --format json --threads 3 " + arguments);
    // The output of prob holds no time, so unlike that of a fit it can be compared as a whole.
    EXPECT_EQ(one.out, three.out);
    const Result table = velmor("prob " + arguments);
    EXPECT_EQ(table.status, 0) << table.err;
    // Five newlines: the heading and one line for each of the four rectangles.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 5) << table.out;
    // CSV: the header, then a row per rectangle with the JSON object's numbers.
    const Result csv = velmor("prob --format csv " + arguments);
    EXPECT_EQ(csv.status, 0) << csv.err;
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "value,log_value,error,method,code");
    for (size_t r = 0; r < 4; r++) {
        ASSERT_TRUE(std::getline(lines, line)) << "rectangle " << r;
        const Json &result = json.items[r];
        std::istringstream fields(line);
        std::string value, log_value, error, method, code;
        std::getline(fields, value, ',');
        std::getline(fields, log_value, ',');
        std::getline(fields, error, ',');
        std::getline(fields, method, ',');
        std::getline(fields, code, ',');
        EXPECT_EQ(std::stod(value), result["value"].value) << "rectangle " << r;
        // The logarithm of probability 0 has no finite value; JSON writes it as null and CSV as
        // NA, so it must not be converted to a number.
        if (result["log_value"].kind == Json::null) {
            EXPECT_EQ(log_value, "NA") << "rectangle " << r;
        } else {
            EXPECT_EQ(std::stod(log_value), result["log_value"].value) << "rectangle " << r;
        }
        EXPECT_EQ(std::stod(error), result["error"].value) << "rectangle " << r;
        EXPECT_EQ(method, result["method"].text) << "rectangle " << r;
        EXPECT_EQ(code, "0") << "rectangle " << r;
    }
    // Reading one line beyond the four must fail, which rules out extra rows.
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

// A tolerance that cannot be met within the point limit: the last estimate is written and
// marked, a warning goes to standard error (none with --quiet), the exit status is 3.
TEST(CliProb, ToleranceNotMetWritesTheEstimateAndExitsWithThree)
{
    // The lattice method is asked for by name. An error of 1e-12 is far out of reach with 5000
    // points for six correlated variables, so the limit on the points ends the computation.
    const std::string arguments = "--method lattice --abseps 1e-12 --max-points 5000 --lower " +
                                  repeated(6, "-1") + " --upper " + repeated(6, "1") +
                                  " --corr " + common(6, "0.5");
    Json json;
    std::string why;
    ASSERT_TRUE(prob_json(arguments, json, why, 3)) << why;
    // The same code has to appear in the JSON object here and as the last field of the CSV row
    // below.
    EXPECT_EQ(json["code"].value, 51.0);
    EXPECT_GT(json["error"].value, 1e-12);
    const Result result = velmor("prob " + arguments);
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("velmor: warning: the tolerance was not met"), std::string::npos)
        << result.err;
    // The note is part of standard output, so a reader of a saved table sees it even if the
    // warning was lost.
    EXPECT_NE(result.out.find("\ntolerance not met: the value is the last estimate\n"),
              std::string::npos) << result.out;
    // --quiet silences the warning but not the exit status, and the CSV marks the row by its code
    // alone, without an additional line.
    const Result quiet = velmor("prob --quiet --format csv " + arguments);
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.rfind("value,log_value,error,method,code\n", 0), 0u) << quiet.out;
    EXPECT_NE(quiet.out.find(",lattice,51\n"), std::string::npos) << quiet.out;
}

TEST(CliProb, BadInputIsNamedByItsOption)
{
    // Only the start of the message is fixed. Where a row ends right after the option's name, the
    // wording that follows is left to the library, and the test is only about naming the right
    // option.
    struct Row {
        std::string arguments;
        std::string message;  // the start of the line on standard error
    };
    const TempFile odd("a1,a2,b1\n0,0,1\n");
    const TempFile text("a1,b1\n0,x\n");
    const TempFile reversed("a1,a2,b1,b2\n0,0,1,1\n0,2,1,1\n");
    // Three variables need 3 correlations, or 6 values with the diagonal, so a single value is
    // refused. The values 0.9, 0.9, -0.9 are each valid but give a determinant of 1 - 1.458 - 2.43
    // = -2.888. The long decimal 0.20000000000000001 is 0.2 written with 17 significant digits.
    const Row rows[] = {
        {"--lower 0,0 --upper 1,1,1 --corr 0.5", "velmor: --upper: 3 values, --lower has 2"},
        {"--lower 0,x --upper 1,1 --corr 0.5", "velmor: --lower: 'x' (value 2) is not a number"},
        {"--lower 0,0 --upper 1,nan --corr 0.5", "velmor: --upper: 'nan' (value 2) is not a number"},
        {"--lower 0,, --upper 1,1,1 --corr 0.5", "velmor: --lower: '' (value 2) is not a number"},
        {"--lower 0,3 --upper 1,1 --corr 0.5",
         "velmor: --lower: lower bound 2 = 3 is above its upper bound 1"},
        {"--lower 0,0 --upper 1,1", "velmor: --corr: the correlations are needed"},
        {"--lower 0,0,0 --upper 1,1,1 --corr 0.5",
         "velmor: --corr: 1 values, 3 variables need 3 (r21,r31,r32,... by rows) or 6"},
        {"--lower 0,0 --upper 1,1 --cov 1,0.5", "velmor: --cov: 2 values, 2 variables need 3"},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --cov 1,0,1", "velmor: --cov: give --corr or --cov"},
        {"--lower 0,0 --upper 1,1 --corr 1.5", "velmor: --corr: "},
        {"--lower 0,0 --upper 1,1 --corr 1,0.5,2", "velmor: --corr: "},
        {"--lower 0,0,0 --upper 1,1,1 --corr 0.9,0.9,-0.9", "velmor: --corr: "},
        {"--lower 0,0 --upper 1,1 --cov=-1,0,1", "velmor: --cov: "},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --abseps -1", "velmor: --abseps: "},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --releps -1", "velmor: --releps: "},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --max-points 0", "velmor: --max-points: "},
        {"--lower 0,0,0 --upper 1,1,1 --corr 0.1,0.2,0.3 --method bivariate", "velmor: --method: "},
        {"--lower 0,0,0,0 --upper 1,1,1,1 --corr 0.1,0.2,0.3,0.4,0.5,0.6 --method factor",
         "velmor: --method: the factor method needs"},
        // A rectangle beyond the method's reach names no option (its message says "method").
        {"--lower 1e150,-inf --upper inf,inf --corr 0.5", "velmor: an interval lies beyond"},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --method simpson", "--method: simpson not in"},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --format xml", "--format: xml not in {text,table,json,csv}"},
        {"--lower " + repeated(8, "0") + " --upper " + repeated(8, "1") + " --corr " +
             common(8, "0.1") + " --method general",
         "velmor: --method general: takes at most 7 variables, here 8"},
        {"--lower 0,0,0 --upper 1,1,1 --corr 0.1,0.2,0.3 --method exchangeable",
         "velmor: --method exchangeable: needs one common correlation"},
        {"--lower 0,0 --upper 1,1 --cov 1,0,1 --method general",
         "velmor: --method general: takes a correlation matrix"},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --method approx1 --abseps 1e-9",
         "velmor: --abseps: must lie in (1e-8, 1)"},
        {"--rectangles '" + odd.path + "' --corr 0.5", "velmor: --rectangles: "},
        {"--rectangles '" + text.path + "'", "velmor: --rectangles: "},
        {"--rectangles '" + reversed.path + "' --corr 0.5",
         "velmor: --rectangles: " + reversed.path + ":3: lower bound 2 = 2 is above"},
        {"--rectangles /nonexistent/rectangles.csv --corr 0.5", "velmor: --rectangles: "},
        {"--rectangles '" + odd.path + "' --lower 0 --upper 1", "velmor: --rectangles: give"},
        {"--lower 0,0,0 --upper 1,1,1 --corr-file '" + fixtures + "corr3_asymmetric.csv'",
         "velmor: --corr-file: " + fixtures + "corr3_asymmetric.csv:3: entry (3, 1) = 0.25 "
         "differs from entry (1, 3) = 0.20000000000000001; the matrix must be symmetric"},
        {"--lower 0,0,0 --upper 1,1,1 --corr-file '" + fixtures + "corr_not_square.csv'",
         "velmor: --corr-file: " + fixtures + "corr_not_square.csv: 2 rows of 3 values; a "
         "correlation matrix is square"},
        {"--lower 0,0 --upper 1,1 --corr-file '" + fixtures + "corr3.csv'",
         "velmor: --corr-file: " + fixtures + "corr3.csv: a 3 x 3 matrix, the bounds have 2 variables"},
        {"--lower 0,0,0 --upper 1,1,1 --corr-file '" + fixtures + "corr3_text.csv'",
         "velmor: --corr-file: " + fixtures + "corr3_text.csv:2: column 3, 'x', is not a number"},
        {"--lower 0,0,0 --upper 1,1,1 --corr-file /nonexistent/corr.csv",
         "velmor: --corr-file: /nonexistent/corr.csv: cannot open"},
        {"--lower 0,0,0 --upper 1,1,1 --corr 0.1,0.2,0.3 --corr-file '" + fixtures + "corr3.csv'",
         "velmor: --corr-file: give the matrix by one of --corr, --cov and --corr-file"},
        {"--lower 0,0 --upper 1,1 --corr 0.5 --output /nonexistent/p.json",
         "velmor: --output: cannot write /nonexistent/p.json: No such file or directory"},
    };
    for (const Row &row : rows) {
        const Result result = velmor("prob " + row.arguments);
        EXPECT_EQ(result.status, 2) << row.arguments << ": " << result.err;
        EXPECT_EQ(result.err.rfind(row.message, 0), 0u) << row.arguments << ": " << result.err;
        // Messages that begin with the program's name must be a single line. The option parser's
        // own messages, without that prefix, may be followed by more text, so their length is not
        // checked.
        if (row.message.rfind("velmor: ", 0) == 0) {  // ours: one line
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << row.arguments;
        }
        EXPECT_EQ(result.out, "") << row.arguments;
    }
}

} // namespace
