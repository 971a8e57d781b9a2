// Shared pieces of the fuzz targets: a reader that turns the fuzzer's bytes into
// dimensions, bounds, correlations, tolerances and correlation matrices, a positive
// semi-definiteness test that does not rely on the library, and the report that ends a
// run when a result breaks the sound-result rule (a fault code, or a finite value in
// range). Every value comes from a short table or a fixed-point grid, so a failing input
// decodes to round numbers that read well in a unit test. Setting VELMOR_FUZZ_PRINT in the
// environment prints every decoded case, which is how a saved input is read back.
#ifndef VELMOR_FUZZ_INPUT_H
#define VELMOR_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmor_fuzz {

constexpr double inf = HUGE_VAL;
constexpr double nan_value = NAN;

// Reads the input front to back; past its end every byte reads as 0.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    int byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // An integer in lo..hi, from one byte.
    int integer(int lo, int hi) { return lo + byte() % (hi - lo + 1); }

    bool flag() { return byte() & 1; }

    // A value from `table`, indexed by one byte.
    template <size_t N> double pick(const double (&table)[N]) { return table[byte() % N]; }

    // A bound or a point: a fixed-point value in [-14, 14) on a grid of 1/2048, or one of
    // the special values (infinities, NaN, huge, denormal, signed zero, far tails).
    double bound()
    {
        static const double special[] = {
            inf,    -inf,    nan_value, 1e308,  -1e308, DBL_MAX, -DBL_MAX, 4.9406564584124654e-324,
            -4.9406564584124654e-324, 1e-310, 0.0, -0.0, 37.5, -37.5, 40, -40,
            1e10,   -1e10,   6,         -6,     8.25,   -8.25,   1e200,   -1e200,
            1e-300, DBL_MIN, 0.5,       -0.5,   1,      -1,      5,       -5};
        const int selector = byte();
        if (selector >= ordinary_selectors)
            return special[selector - ordinary_selectors];
        return ((selector - 112) * 256 + byte()) / 2048.0;
    }

    // A correlation: a value in [-1, 1) on a grid of 1/30720, or a special value
    // (NaN, infinities, +-1, just beyond +-1, near 1, denormal).
    double correlation()
    {
        static const double special[] = {nan_value, inf,  -inf,   1.0,      -1.0, 1 + 2e-16,
                                         -1 - 2e-16, 1.5, -1.5,   0.999,    0.9999999, 1e-310,
                                         1e308,      0.0, -0.999, 0.99};
        const int selector = byte();
        if (selector >= 240)
            return special[selector - 240];
        return ((selector - 120) * 256 + byte()) / 30720.0;
    }

    // A tolerance no smaller than `smallest_ordinary` (so one call stays cheap), or one of
    // the values every entry must reject or survive.
    double tolerance(double smallest_ordinary)
    {
        static const double table[] = {1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 5e-3, 2e-4,
                                       nan_value, inf, -inf, 0.0, -1e-3, 1e-8, 1e-9, 2.0,
                                       1e308, 4.9406564584124654e-324, 0.5, 1.0};
        const double eps = pick(table);
        return eps > 1e-8 && eps < smallest_ordinary ? smallest_ordinary : eps;
    }

private:
    static constexpr int ordinary_selectors = 256 - 32;
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// A symmetric correlation matrix of order m (1-based, rows of `width`), from one of the
// structures that reach the deep parts of the code: exchangeable, AR(1) (optionally with
// the variables permuted), one-factor, a normalised Gram matrix of low or full rank
// (singular when the rank is below m), or arbitrary entries (often not positive definite).
constexpr int width = 20;
struct Matrix {
    int m = 0;
    double r[width * width] = {};
    const char *structure = "";
    double at(int i, int j) const { return r[width * i + j]; }
    void set(int i, int j, double v) { r[width * i + j] = r[width * j + i] = v; }
};

inline Matrix correlation_matrix(Bytes &in, int m)
{
    Matrix c;
    c.m = m;
    for (int i = 1; i <= m; i++)
        c.r[width * i + i] = 1.0;
    switch (in.integer(0, 5)) {
    case 0: {
        c.structure = "exchangeable";
        const double rho = in.correlation();
        for (int i = 1; i <= m; i++)
            for (int j = 1; j < i; j++)
                c.set(i, j, rho);
        break;
    }
    case 1:
    case 2: {
        const bool permuted = in.flag();
        c.structure = permuted ? "AR(1), permuted" : "AR(1)";
        const double rho = in.correlation();
        int position[width];
        for (int i = 1; i <= m; i++)
            position[i] = i;
        if (permuted) {
            for (int i = m; i > 1; i--) {
                const int k = 1 + in.byte() % i;
                const int t = position[i];
                position[i] = position[k];
                position[k] = t;
            }
        }
        for (int i = 1; i <= m; i++)
            for (int j = 1; j < i; j++)
                c.set(i, j, std::pow(rho, std::abs(position[i] - position[j])));
        break;
    }
    case 3: {
        c.structure = "one-factor";
        double loading[width];
        for (int i = 1; i <= m; i++)
            loading[i] = in.correlation();
        for (int i = 1; i <= m; i++)
            for (int j = 1; j < i; j++)
                c.set(i, j, loading[i] * loading[j]);
        break;
    }
    case 4: {
        c.structure = "Gram";
        const int rank = 1 + in.byte() % m;
        double row[width][width];
        for (int i = 1; i <= m; i++) {
            double norm = 0;
            for (int k = 0; k < rank; k++) {
                row[i][k] = (in.byte() - 128) / 64.0;
                norm += row[i][k] * row[i][k];
            }
            if (norm == 0) {
                row[i][0] = 1;
                norm = 1;
            }
            for (int k = 0; k < rank; k++)
                row[i][k] /= std::sqrt(norm);
        }
        for (int i = 1; i <= m; i++)
            for (int j = 1; j < i; j++) {
                double s = 0;
                for (int k = 0; k < rank; k++)
                    s += row[i][k] * row[j][k];
                c.set(i, j, s);
            }
        break;
    }
    default:
        c.structure = "arbitrary";
        for (int i = 1; i <= m; i++)
            for (int j = 1; j < i; j++)
                c.set(i, j, in.correlation());
        break;
    }
    return c;
}

inline bool has_nan(const Matrix &c)
{
    for (int i = 1; i <= c.m; i++)
        for (int j = 1; j < i; j++)
            if (std::isnan(c.at(i, j)))
                return true;
    return false;
}

// Smallest eigenvalue of the matrix by cyclic Jacobi rotations (NaN when an entry is not
// finite): independent of the library's own positive-definiteness tests.
inline double smallest_eigenvalue(const Matrix &c)
{
    const int m = c.m;
    double a[width][width];
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= m; j++) {
            a[i][j] = c.at(i, j);
            if (!std::isfinite(a[i][j]))
                return nan_value;
        }
    for (int sweep = 0; sweep < 100; sweep++) {
        double off = 0;
        for (int i = 1; i <= m; i++)
            for (int j = 1; j < i; j++)
                off += a[i][j] * a[i][j];
        if (off < 1e-30)
            break;
        for (int p = 1; p <= m; p++)
            for (int q = p + 1; q <= m; q++) {
                if (a[p][q] == 0)
                    continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double cs = 1 / std::sqrt(t * t + 1), sn = t * cs;
                for (int k = 1; k <= m; k++) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = cs * akp - sn * akq;
                    a[k][q] = sn * akp + cs * akq;
                }
                for (int k = 1; k <= m; k++) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = cs * apk - sn * aqk;
                    a[q][k] = sn * apk + cs * aqk;
                }
            }
    }
    double smallest = a[1][1];
    for (int i = 2; i <= m; i++)
        smallest = std::fmin(smallest, a[i][i]);
    return smallest;
}

// Clearly not positive semi-definite: a NaN entry, a negative diagonal entry, a 2 x 2
// principal minor below 0, or (entries finite and moderate) an eigenvalue below
// -1e-6 times the largest diagonal entry (a margin that leaves the library's own
// tolerances the benefit of the doubt). Matrices with infinite or huge entries that pass
// the first tests get no verdict (false).
inline bool clearly_not_psd(const Matrix &c)
{
    const int m = c.m;
    double scale = 1;
    bool moderate = true;
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= i; j++) {
            const double v = c.at(i, j);
            if (std::isnan(v))
                return true;
            moderate = moderate && std::fabs(v) <= 1e100;
        }
    for (int i = 1; i <= m; i++) {
        if (c.at(i, i) < 0)
            return true;
        scale = std::fmax(scale, c.at(i, i));
        for (int j = 1; j < i; j++)
            if (std::isfinite(c.at(i, i)) && std::isfinite(c.at(j, j)) &&
                std::fabs(c.at(i, j)) > std::sqrt(c.at(i, i) * c.at(j, j)) * (1 + 1e-12))
                return true;
    }
    if (!moderate || m < 2)
        return false;
    return smallest_eigenvalue(c) < -1e-6 * scale;
}

inline bool printing()
{
    static const bool on = std::getenv("VELMOR_FUZZ_PRINT") != nullptr;
    return on;
}

// The readable description of one case, built up while it is decoded and run.
class Case {
public:
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        text_ += line;
    }
    void values(const char *name, const double *v, int count)
    {
        add("%s = (", name);
        for (int i = 0; i < count; i++)
            add(i == 0 ? "%.17g" : ", %.17g", v[i]);
        add(")\n");
    }
    void lower_triangle(const Matrix &c)
    {
        add("correlations (%s), lower triangle by rows = (", c.structure);
        bool first = true;
        for (int i = 2; i <= c.m; i++)
            for (int j = 1; j < i; j++) {
                add(first ? "%.17g" : ", %.17g", c.at(i, j));
                first = false;
            }
        add(")\n");
    }
    // Ends the run with the case and what broke the rule; libFuzzer saves the input.
    void fail(const char *target, const char *why) const
    {
        std::fprintf(stderr, "\n==== velmor fuzz fault in %s: %s\n%s====\n", target, why,
                     text_.c_str());
        std::fflush(stderr);
        std::abort();
    }
    // Prints the case so far when asked: called before the entry runs, so that an input
    // that runs too long still shows what it is.
    void show_input() const
    {
        if (printing())
            std::fprintf(stderr, "input:\n%s", text_.c_str());
    }
    void print_if_asked() const
    {
        if (printing())
            std::fprintf(stderr, "%s\n", text_.c_str());
    }
    void expect(bool holds, const char *target, const char *why) const
    {
        if (!holds)
            fail(target, why);
    }

private:
    std::string text_;
};

inline bool is_probability(double p) { return p >= 0 && p <= 1; }  // false for NaN

// A copy of an input array, to show that the entry left the caller's data alone.
inline bool unchanged(const std::vector<double> &before, const double *after)
{
    return std::memcmp(before.data(), after, before.size() * sizeof(double)) == 0;
}

} // namespace velmor_fuzz

#endif // VELMOR_FUZZ_INPUT_H
