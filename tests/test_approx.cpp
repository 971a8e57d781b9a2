// Conditional-expectation approximations: permutations and random orders, the conditioning
// factors, and the drivers mvn1, mvn2 and mvnapp. References are closed forms, exact
// conditional probabilities of small discrete distributions, Cramer's rule, 30-digit
// normal probabilities (mpmath), equicorrelated probabilities by a careful common-factor
// quadrature (tails, near certainties, mixed one-sided bounds), the fault codes of bad
// input, the Schervish-type integration mulnor for m <= 7, and plain step-by-step
// evaluations of the drivers (one approx1/approx2 call per order, nothing reused), which
// the drivers must reproduce bit for bit.
#include "velmor.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

// The allocator is replaced below to make large requests fail, except under
// AddressSanitizer, which owns malloc.
#if defined(__SANITIZE_ADDRESS__)
#define REPLACE_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested in its own #if because a preprocessor that lacks __has_feature would
// reject the call syntax inside a joined condition, even behind a defined() check.
#define REPLACE_MALLOC 0
#endif
#endif
#ifndef REPLACE_MALLOC
// This is reached when neither branch above defined the macro, which includes a compiler that has
// __has_feature but is building without AddressSanitizer.
#define REPLACE_MALLOC 1
#endif

#if REPLACE_MALLOC
#include <cstddef>
// This is glibc's own entry point to its allocator. The replacement below must forward here, since
// calling malloc by name would call itself without end.
extern "C" void *__libc_malloc(size_t size);
namespace {
// While set, requests of this size or larger fail (the tables of mvn2 are about 2.6 MB).
size_t refused_size = 0;
} // namespace
// Defining malloc in the executable takes over the allocations of the whole test program, not just
// those of the library. free is not replaced, so each block handed out must still be one that
// glibc can release.
extern "C" void *malloc(size_t size)
{
    // A threshold of 0 switches the refusal off, which is the state outside StorageUnavailable.
    // With 2000000 set, a request of exactly 2000000 bytes already fails, while smaller ones still
    // succeed.
    if (refused_size != 0 && size >= refused_size)
        return nullptr;
    return __libc_malloc(size);
}
#endif

namespace {

// Variables are numbered from 1, so a row of 20 holds at most 19 of them and element 0 stays
// unused. Entry (i, j) of a matrix sits at W * i + j, so (2, 3) is element 43 whatever m is.
constexpr int W = 20;  // row length of the value-style tables
constexpr double pi = 3.14159265358979323846;

// ---- problems --------------------------------------------------------------------------

// A rectangle and correlation matrix in the drivers' layout (1-based, rows of 20).
struct Problem {
    // The vectors below keep their full size for any m. A builder must therefore stay at m <= 19;
    // larger dimensions are tested with null pointers instead of a Problem.
    int m = 0;
    std::vector<double> a = std::vector<double>(W, 0.0);
    std::vector<double> b = std::vector<double>(W, 0.0);
    // Zero entries matter here: identity and the low-dimension tests write just some of the matrix
    // and rely on the rest being 0.
    std::vector<double> r = std::vector<double>(W * W, 0.0);
    const char *name = "";
};

// Bounds cycling through a fixed list, so that the rectangles are not symmetric.
void set_bounds(Problem &problem)
{
    // Each lower bound is below the upper bound at the same position, and the values all lie
    // strictly inside (-5, 5). A rectangle built from them is thus never empty, and its variables
    // count as two-sided until a test moves a bound.
    static const double lower[] = {-1.0, -0.5, -2.0, 0.2, -1.5, -1.2, -0.8, -2.5, -0.3, -1.1};
    static const double upper[] = {1.0, 1.5, 0.3, 2.5, -0.1, 0.9, 1.8, 0.4, 2.0, 1.3};
    // The lists hold ten entries, so variable 11 starts again with the bounds of variable 1,
    // (-1.0, 1.0).
    for (int i = 1; i <= problem.m; i++) {
        problem.a[i] = lower[(i - 1) % 10];
        problem.b[i] = upper[(i - 1) % 10];
    }
}

// Correlation falls off as rho to the power of the distance: with rho = 0.5 variables 1 and 3 have
// 0.25. The diagonal needs no special case, because std::pow(x, 0) is 1 even for x = 0, which the
// one-variable problems with rho = 0 rely on.
Problem ar1(int m, double rho)
{
    Problem problem;
    problem.m = m;
    problem.name = "AR(1)";
    set_bounds(problem);
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= m; j++)
            problem.r[W * i + j] = std::pow(rho, std::abs(i - j));
    return problem;
}

// One-factor correlations r_ij = l_i l_j (i != j) with loadings cycling in [0.3, 0.8].
Problem one_factor(int m)
{
    // Loadings below 1 in size keep the matrix positive definite, because it equals l l' plus the
    // positive diagonal 1 - l_i^2. Variables 1 and 2 get 0.6 * 0.3 = 0.18; variable 8 repeats the
    // loading of variable 1.
    static const double loading[] = {0.6, 0.3, 0.8, 0.5, 0.7, 0.4, 0.65};
    Problem problem;
    problem.m = m;
    problem.name = "one-factor";
    set_bounds(problem);
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= m; j++)
            problem.r[W * i + j] = i == j ? 1.0 : loading[(i - 1) % 7] * loading[(j - 1) % 7];
    return problem;
}

// Correlations of two factors with signs, scaled to a unit diagonal: r = D^-1/2 (L L' + U) D^-1/2.
Problem two_factor(int m)
{
    // The signs are mixed so that some correlations come out negative, which one_factor cannot
    // produce.
    static const double first[] = {0.7, -0.4, 0.5, 0.6, -0.3, 0.55, 0.45};
    static const double second[] = {0.2, 0.6, -0.5, 0.3, 0.5, -0.2, 0.4};
    Problem problem;
    problem.m = m;
    problem.name = "two-factor";
    set_bounds(problem);
    std::vector<double> scale(W, 0.0);
    for (int i = 1; i <= m; i++) {
        const double f = first[(i - 1) % 7], s = second[(i - 1) % 7];
        // This is the square root of the diagonal before scaling. The 0.4 is the own variance of
        // each variable and keeps the two-factor matrix positive definite. Variable 1 gives
        // sqrt(0.49 + 0.04 + 0.4), about 0.964.
        scale[i] = std::sqrt(f * f + s * s + 0.4);
    }
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= m; j++) {
            const double fi = first[(i - 1) % 7], si = second[(i - 1) % 7];
            const double fj = first[(j - 1) % 7], sj = second[(j - 1) % 7];
            // For variables 1 and 2 the numerator is 0.7 * -0.4 + 0.2 * 0.6 = -0.16, and dividing
            // by 0.964 * 0.959 gives about -0.173. The diagonal is set to 1 directly, so that no
            // rounding from the division gets into it.
            problem.r[W * i + j] = i == j ? 1.0 : (fi * fj + si * sj) / (scale[i] * scale[j]);
        }
    return problem;
}

Problem identity(int m)
{
    Problem problem;
    problem.m = m;
    problem.name = "identity";
    set_bounds(problem);
    for (int i = 1; i <= m; i++)
        problem.r[W * i + i] = 1.0;
    return problem;
}

struct Result {
    // The starting values of -1 are no valid probability, error or fault code. An output that a
    // driver leaves unwritten therefore fails the comparison instead of passing as 0.
    double prob = -1, err = -1;
    int ifail = -1;
};

Result run_mvn1(const Problem &problem, int nsim, double eps)
{
    Result result;
    // The drivers take the Problem tables as they are, with the unused element 0 and rows of W, so
    // no repacking happens here; mvnapp is the entry point that takes packed arrays.
    mvn1(problem.m, problem.a.data(), problem.b.data(), problem.r.data(), nsim, eps,
         &result.prob, &result.err, &result.ifail);
    return result;
}

Result run_mvn2(const Problem &problem, int nsim, double eps)
{
    Result result;
    mvn2(problem.m, problem.a.data(), problem.b.data(), problem.r.data(), nsim, eps,
         &result.prob, &result.err, &result.ifail);
    return result;
}

// Equal bit for bit, NaN included.
bool same(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

// ---- plain reference paths of the drivers ------------------------------------------------

// Accumulates accepted values as the drivers do.
struct Mean {
    int count = 0;
    double sum = 0, squares = 0;
    void add(double v, int ok)
    {
        // A rejected order adds neither to the sums nor to the count, so the mean is taken over
        // the accepted orders and not over the orders tried.
        if (ok != 1)
            return;
        count = count + 1;
        sum = sum + v;
        squares = squares + v * v;
    }
    void finish(Result &result) const
    {
        // With no accepted order this is 0.0 / 0, a NaN. The comparisons therefore use this helper
        // for problems that keep at least one order, and the case of none is tested on the drivers
        // by fault code.
        const double mean = sum / count;
        result.prob = mean;
        // This is the sample variance formed from the running sums: values 1 and 3 give mean 2 and
        // (10 - 8) / 1 = 2. The grouping of the products is part of the expected result, because
        // another order of operations may round differently and break the bit-for-bit comparison.
        const double var = (squares - (count * mean) * mean) / (count - 1);
        // The comparison also handles a single accepted value, where the variance is 0 / 0: NaN >
        // 0 is false, so the error becomes 0. A variance rounded slightly below 0 takes the same
        // way and never reaches the square root.
        result.err = var > 0 ? std::sqrt(var) : 0;
        result.ifail = 0;
    }
};

// An int holds factorials up to 12! = 479001600. This is enough here, since the tests enumerate
// all orders for at most 8 variables and the drivers are expected to refuse that mode above 12.
int factorial(int m)
{
    int f = 1;
    for (int i = 2; i <= m; i++)
        f = f * i;
    return f;
}

// mvn1 for m >= 3, every order evaluated by its own approx1 call. Records the orders.
Result plain_mvn1(const Problem &problem, int nsim, double eps,
                  std::vector<std::vector<int>> *orders = nullptr)
{
    // The result comes in three stages: marginal probabilities, a covariance table of the
    // indicators "variable i lies in its interval", then the mean of approx1 over the orders. Each
    // arithmetic expression is kept in a fixed form, because the driver is compared with it by
    // equality and not by tolerance.
    const int m = problem.m;
    const double *a = problem.a.data(), *b = problem.b.data(), *r = problem.r.data();
    double p[W];
    int codes[W];
    for (int i = 1; i <= m; i++) {
        // The lower bound is tested first, so a variable such as (-7, 7) in the problem "far" gets
        // code 1 and the probability pnorms(7). Its upper end is then still used as a limit, while
        // the lower end is dropped.
        if (a[i] <= -5) {
            codes[i] = 1;
            p[i] = pnorms(b[i]);
        } else if (b[i] >= 5) {
            codes[i] = 0;
            // The upper tail is formed as 1 - pnorms(a) and not as pnorms(-a). The two can differ
            // in the last bits, which the equality checks would notice.
            p[i] = 1 - pnorms(a[i]);
        } else {
            codes[i] = 2;
            p[i] = pnorms(b[i]) - pnorms(a[i]);
        }
    }
    // The array is not initialised; the loops below fill rows and columns 1 to m. The diagonal is
    // the variance of an indicator, p (1 - p).
    double c[W * W];
    for (int i = 1; i <= m; i++)
        c[W * i + i] = (1 - p[i]) * p[i];
    for (int i = 1; i < m; i++)
        for (int j = i + 1; j <= m; j++) {
            // mulnor takes zero-based arrays with the upper limits before the lower ones, and for
            // two variables a single correlation.
            const double up[2] = {b[i], b[j]}, lo[2] = {a[i], a[j]}, rr[1] = {r[W * i + j]};
            const int cc[2] = {codes[i], codes[j]};
            double pij = 0, bound = 0;
            int fault = 0;
            mulnor(up, lo, rr, eps, 2, cc, &pij, &bound, &fault);
            // These plain steps are meant for problems whose pairs can all be integrated. A fault
            // here fails the test on the reference side, before the driver's answer is judged.
            EXPECT_EQ(fault, 0);
            // The covariance of two indicators is P(both) - p_i p_j, which is near 0 for
            // independent variables. It is stored on both sides of the diagonal so that it can be
            // looked up in either order of the pair.
            c[W * i + j] = c[W * j + i] = pij - p[j] * p[i];
        }
    Mean mean;
    int o[W];
    // The lambda reads the order from o, so nexper or isamp must have filled o just before each
    // call. The order is recorded whether or not approx1 accepted it, which lets a test see the
    // orders tried.
    auto evaluate = [&]() {
        double v = 0;
        int ok = 0;
        approx1(a, b, r, m, o, p, c, &v, &ok);
        mean.add(v, ok);
        if (orders != nullptr)
            orders->push_back(std::vector<int>(o + 1, o + m + 1));
    };
    if (nsim == 0) {
        // mtc = 0 makes the first nexper call start with the identity. Afterwards mtc and o
        // together are the state of the enumeration and must not be changed between calls.
        int mtc = 0, even = 0;
        for (int call = 1; call <= factorial(m); call++) {
            // nexper runs on every pass, including those whose order is then skipped, because it
            // builds the next permutation from the previous contents of o. The filter below drops
            // one of the two orders that differ by a swap of the first two variables, whose start
            // is the same pair: m = 3 keeps 3 of 6.
            nexper(m, o, &mtc, &even);
            if (o[1] < o[2])
                evaluate();
        }
    } else {
        // Random orders are used as drawn, without the filter on the first two positions, and the
        // same order may occur more than once. isamp consumes the std::rand stream, so the driver
        // sees the same orders only if the generator is seeded alike before both runs.
        for (int s = 1; s <= nsim; s++) {
            isamp(o, m);
            evaluate();
        }
    }
    Result result;
    mean.finish(result);
    return result;
}

// Entry (1, 2, 3) is element 400 + 40 + 3 = 443. The tables are addressed with full strides of 20
// whatever m is, as the matrices are.
int at3(int i, int j, int l) { return W * W * i + W * j + l; }
// Entry (1, 2, 3, 4) is element 8000 + 800 + 60 + 4 = 8864 of 160000.
int at4(int j, int l, int jp, int lp) { return W * W * W * j + W * W * l + W * jp + lp; }

// mvn2 for m >= 5, straight from its steps: the tables, then one approx2 call per order.
Result plain_mvn2(const Problem &problem, int nsim, double eps,
                  std::vector<std::vector<int>> *orders = nullptr,
                  std::vector<double> *values = nullptr)
{
    // The tables are filled in a forced order: pair probabilities, triples, sets of four, and last
    // the change of the triples into covariances. The sets of four read triples while these are
    // still raw probabilities, so the last step cannot be moved up.
    const int m = problem.m;
    const double *a = problem.a.data(), *b = problem.b.data(), *r = problem.r.data();
    // t4 ends up holding covariances of products of two indicators, while q4 keeps the raw
    // four-variable probabilities for later lookups. Both cannot share one table, since a raw
    // value is needed again after its covariance has been stored.
    std::vector<double> t2(W * W), t3(W * W * W), t4(W * W * W * W), q4(W * W * W * W);
    double p[W];
    int codes[W];
    // The diagonal holds the marginal probability because an indicator times itself is itself.
    // Unlike plain_mvn1, p is always the difference of two normal probabilities here, however far
    // out the bounds lie.
    for (int i = 1; i <= m; i++)
        t2[W * i + i] = p[i] = pnorms(b[i]) - pnorms(a[i]);
    for (int i = 1; i < m; i++)
        for (int j = i + 1; j <= m; j++) {
            const double up[2] = {b[i], b[j]}, lo[2] = {a[i], a[j]}, rr[1] = {r[W * i + j]};
            // Pairs are integrated as two-sided with accuracy 1e-6 whatever their bounds and eps
            // are; the one-sided codes further down apply to triples and sets of four.
            const int cc[2] = {2, 2};
            double pij = 0, bound = 0;
            int fault = 0;
            mulnor(up, lo, rr, 1e-6, 2, cc, &pij, &bound, &fault);
            t2[W * i + j] = t2[W * j + i] = pij;
        }
    // The upper bound is tested first here, so a variable with both bounds far out gets code 0.
    // plain_mvn1 decides such a case the other way, as do the expected codes of
    // ExactLowDimensions, where (-6, 6) has code 1. The order of the tests must be kept in each
    // place.
    for (int i = 1; i <= m; i++)
        codes[i] = b[i] >= 5 ? 0 : (a[i] > -5 ? 2 : 1);
    // Integrates over the listed variables in the order given. The correlations are packed row by
    // row below the diagonal: the list {i, j, l} yields r_ij, r_il, r_jl. Since the order of the
    // variables may change the rounding of the result, callers must keep their lists in the order
    // shown.
    auto integrate = [&](std::vector<int> v, double accuracy) {
        std::vector<double> up, lo, rr;
        std::vector<int> cc;
        for (size_t t = 0; t < v.size(); t++) {
            up.push_back(b[v[t]]);
            lo.push_back(a[v[t]]);
            cc.push_back(codes[v[t]]);
            for (size_t s = 0; s < t; s++)
                rr.push_back(r[W * v[s] + v[t]]);
        }
        double q = 0, bound = 0;
        int fault = 0;
        mulnor(up.data(), lo.data(), rr.data(), accuracy, static_cast<int>(v.size()), cc.data(),
               &q, &bound, &fault);
        // A fault is printed and the calculation goes on with the value left in q. The text has to
        // match the driver's message exactly, because SameAsThePlainSteps also compares the
        // captured output of both paths.
        if (fault != 0)
            std::printf("error in mulnor %d\n", fault);
        return q;
    };
    // Each triple is integrated three times, once with each member in first place: {1, 2, 3}, {2,
    // 1, 3} and {3, 1, 2}. Copying one result to the others would look equivalent but could change
    // the last bits. When i equals j or l the triple collapses to a pair, so the pair probability
    // is reused.
    for (int i = 1; i <= m; i++)
        for (int j = 1; j < m; j++)
            for (int l = j + 1; l <= m; l++)
                t3[at3(i, j, l)] = t3[at3(i, l, j)] =
                    (i == j || i == l) ? t2[W * j + l] : integrate({i, j, l}, 1e-5);
    // The loops run over ordered pairs of pairs with j < l and jp < lp. That j is the outermost
    // loop and l the next is what guarantees the lookups in q4 further down find their value.
    for (int j = 1; j < m; j++)
        for (int l = j + 1; l <= m; l++)
            for (int jp = 1; jp < m; jp++)
                for (int lp = jp + 1; lp <= m; lp++) {
                    double e;
                    if (l == lp && j == jp) {
                        // Both pairs are the same, so this is the variance of one product
                        // indicator, q (1 - q).
                        e = (1 - t2[W * j + l]) * t2[W * j + l];
                    } else {
                        // A variable shared by the two pairs reduces the product of four
                        // indicators to three: pairs (1, 2) and (2, 3) share l = jp = 2 and use
                        // the triple (3, 1, 2). Without a shared variable, l < jp means that the
                        // four numbers are already ascending, and this is where their set is
                        // integrated.
                        double q;
                        if (l == lp)
                            q = t3[at3(jp, j, l)];
                        else if (j == jp)
                            q = t3[at3(lp, j, l)];
                        else if (l == jp)
                            q = t3[at3(lp, j, l)];
                        else if (j == lp)
                            q = t3[at3(jp, j, l)];
                        else if (l < jp)
                            q = q4[at4(j, l, jp, lp)] = integrate({j, l, jp, lp}, eps);
                        else {
                            // For interleaved or reversed pairs the set of four was integrated
                            // earlier, in ascending order. Pairs (1, 3) and (2, 4) read the entry
                            // 1, 2, 3, 4, filled when j = 1 and l = 2. Sorting the indices gives
                            // the address under which it was stored.
                            std::vector<int> s = {j, l, jp, lp};
                            std::sort(s.begin(), s.end());
                            q = q4[at4(s[0], s[1], s[2], s[3])];
                        }
                        // Subtracting the product of the two pair probabilities turns P(all four)
                        // into the covariance of the two product indicators.
                        e = q - t2[W * j + l] * t2[W * jp + lp];
                    }
                    // The value is stored for both orders inside each pair. The exchange of the
                    // two pairs needs no extra store, because the loops also visit (jp, lp) as the
                    // first pair.
                    t4[at4(j, l, jp, lp)] = t4[at4(l, j, jp, lp)] = e;
                    t4[at4(j, l, lp, jp)] = t4[at4(l, j, lp, jp)] = e;
                }
    // The triples become covariances of one indicator with a product of two, in place. As j < l
    // holds, each entry is converted once; running over all j and l would subtract the product
    // twice.
    for (int i = 1; i <= m; i++)
        for (int j = 1; j < m; j++)
            for (int l = j + 1; l <= m; l++)
                t3[at3(i, j, l)] = t3[at3(i, l, j)] = t3[at3(i, j, l)] - t2[W * j + l] * p[i];
    Mean mean;
    int o[W];
    // Both the order and the value are recorded even when approx2 rejects the order, so the two
    // lists stay parallel. A test that averages the values itself must use a problem without
    // rejected orders.
    auto evaluate = [&]() {
        double v = 0;
        int ok = 0;
        approx2(m, o, p, t2.data(), t3.data(), t4.data(), &v, &ok);
        mean.add(v, ok);
        if (orders != nullptr)
            orders->push_back(std::vector<int>(o + 1, o + m + 1));
        if (values != nullptr)
            values->push_back(v);
    };
    if (nsim == 0) {
        int mtc = 0, even = 0;
        for (int call = 1; call <= factorial(m); call++) {
            // The filter below accepts orders whose first four variables ascend. The start is the
            // probability of that set of four, so its 24 arrangements would repeat the same start:
            // m = 5 keeps 120 / 24 = 5 orders.
            nexper(m, o, &mtc, &even);
            if (o[1] < o[2] && o[2] < o[3] && o[3] < o[4])
                evaluate();
        }
    } else {
        // As in plain_mvn1, sampled orders are not filtered, and the std::rand stream decides
        // which orders are seen.
        for (int s = 1; s <= nsim; s++) {
            isamp(o, m);
            evaluate();
        }
    }
    Result result;
    mean.finish(result);
    return result;
}

// ---- nexper ------------------------------------------------------------------------------

int inversions(const std::vector<int> &v)
{
    // Counts the pairs that stand in the wrong order; the permutation is even when the count is
    // even. {3, 1, 2} has the two pairs (3, 1) and (3, 2) and is therefore even.
    int count = 0;
    for (size_t i = 0; i < v.size(); i++)
        for (size_t j = i + 1; j < v.size(); j++)
            if (v[i] > v[j])
                count++;
    return count;
}

TEST(Nexper, KnownSequences)
{
    struct Row {
        int n;
        std::vector<std::vector<int>> leading;  // the first permutations, in order
        std::vector<int> last;                  // the n!-th permutation
    };
    // The exact sequence matters and not just the set of permutations: the drivers add up values
    // in this order, and a different order of summation could change the last bits of their
    // results.
    const std::vector<Row> rows = {
        {2, {{1, 2}, {2, 1}}, {2, 1}},
        {3, {{1, 2, 3}, {2, 1, 3}, {3, 1, 2}, {1, 3, 2}, {2, 3, 1}, {3, 2, 1}}, {3, 2, 1}},
        {4,
         {{1, 2, 3, 4}, {2, 1, 3, 4}, {3, 1, 2, 4}, {1, 3, 2, 4}, {2, 3, 1, 4}, {3, 2, 1, 4},
          {4, 2, 1, 3}, {2, 4, 1, 3}},
         {2, 3, 4, 1}},
        {5, {{1, 2, 3, 4, 5}, {2, 1, 3, 4, 5}}, {3, 4, 5, 2, 1}},
    };
    for (const Row &row : rows) {
        const int n = row.n;
        // The array starts as zeros, so the identity seen after the first call must have been
        // written by nexper because mtc was 0.
        int a[W] = {0};
        int mtc = 0, even = -1;
        for (int call = 1; call <= factorial(n); call++) {
            nexper(n, a, &mtc, &even);
            const std::vector<int> got(a + 1, a + n + 1);
            if (call <= static_cast<int>(row.leading.size())) {
                EXPECT_EQ(got, row.leading[call - 1]) << "n = " << n << ", call " << call;
            }
            // The first permutation is even and each step is one exchange, so the parity flag
            // alternates: 1 on odd calls and 0 on even ones.
            EXPECT_EQ(even, call % 2) << "n = " << n << ", call " << call;
            // The flag says whether more permutations follow. It drops to 0 together with the last
            // permutation and not one call later, so a loop that stops on 0 must still use the
            // permutation it has just received.
            EXPECT_EQ(mtc, call == factorial(n) ? 0 : 1) << "n = " << n << ", call " << call;
            if (call == factorial(n)) {
                EXPECT_EQ(got, row.last) << "n = " << n;
            }
        }
        nexper(n, a, &mtc, &even);  // a further call starts over
        for (int i = 1; i <= n; i++)
            EXPECT_EQ(a[i], i) << "restart, n = " << n;
        EXPECT_EQ(mtc, 1);
        EXPECT_EQ(even, 1);
    }
}

// n! distinct permutations, one transposition apart, with the parity flag of each.
TEST(Nexper, EveryPermutationOnceWithItsParity)
{
    // Seven elements mean 5040 permutations, which is still quick to list in full.
    for (int n = 2; n <= 7; n++) {
        int a[W] = {0};
        int mtc = 0, even = 0;
        std::set<std::vector<int>> seen;
        std::vector<int> previous;
        for (int call = 1; call <= factorial(n); call++) {
            nexper(n, a, &mtc, &even);
            const std::vector<int> got(a + 1, a + n + 1);
            std::vector<int> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            // This check is an ASSERT so that a broken permutation ends the test at once, before
            // the parity and exchange checks compare meaningless rows.
            for (int i = 1; i <= n; i++)
                ASSERT_EQ(sorted[i - 1], i) << "not a permutation, n = " << n;
            EXPECT_EQ(even, inversions(got) % 2 == 0 ? 1 : 0) << "n = " << n << ", call " << call;
            if (!previous.empty()) {
                // Counts the positions that differ from the previous permutation. Two permutations
                // that differ in exactly two places are one transposition apart.
                int moved = 0;
                for (int i = 0; i < n; i++)
                    moved += got[i] != previous[i];
                EXPECT_EQ(moved, 2) << "n = " << n << ", call " << call;
            }
            seen.insert(got);
            previous = got;
        }
        // There were n! calls, so a set of n! members means that no permutation was repeated.
        EXPECT_EQ(static_cast<int>(seen.size()), factorial(n)) << "n = " << n;
        EXPECT_EQ(mtc, 0) << "n = " << n;
    }
}

// One element: the identity is the first and the last permutation, a[2] is never touched.
TEST(Nexper, SingleElement)
{
    // The 7 must be overwritten by 1, while 99 is a guard behind the single element. Since mtc
    // returns to 0 after each call, the second call starts over and gives the same answer.
    int a[3] = {0, 7, 99};
    int mtc = 0, even = 0;
    nexper(1, a, &mtc, &even);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(mtc, 0);
    EXPECT_EQ(even, 1);
    nexper(1, a, &mtc, &even);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[2], 99);
    EXPECT_EQ(mtc, 0);
}

// ---- rndgen, isamp, iorder ---------------------------------------------------------------

// The n-th value of the stream seeded with seed.
int stream_value(unsigned seed, int n)
{
    // The function reseeds the global generator and leaves it n draws along. A test that wants to
    // know where the stream stood must take its own std::rand value before it calls this.
    std::srand(seed);
    int value = 0;
    for (int i = 0; i < n; i++)
        value = std::rand();
    return value;
}

TEST(Rndgen, RangeAndOneDrawPerCall)
{
    struct Row {
        int lo, hi;
    };
    // The row {5, 5} has a single possible value. The last row has 4294967295 possible values,
    // more than an int can count, so it tests that the width of the range is not formed in int.
    const Row rows[] = {{5, 5}, {1, 6}, {-3, 3}, {0, 1}, {10, 1000}, {-2147483647, 2147483647}};
    for (const Row &row : rows) {
        std::srand(2024);
        for (int k = 1; k <= 2000; k++) {
            const int value = rndgen(row.lo, row.hi);
            ASSERT_GE(value, row.lo) << row.lo << ".." << row.hi;
            ASSERT_LE(value, row.hi) << row.lo << ".." << row.hi;
        }
        // The next draw is stored in a variable first because stream_value reseeds the generator,
        // and the order in which function arguments are evaluated is not fixed. After 2000 calls
        // it must be value 2001 of the stream, which shows that each call took exactly one draw.
        const int next = std::rand();
        EXPECT_EQ(next, stream_value(2024, 2001)) << row.lo << ".." << row.hi;
    }
    std::srand(11);
    // A range with a single value still consumes a draw, so the next value is the second of the
    // stream. Skipping that draw would shift the orders that isamp produces from a given seed.
    EXPECT_EQ(rndgen(5, 5), 5);
    const int next = std::rand();
    EXPECT_EQ(next, stream_value(11, 2));

    // The mapping lo + ceil((hi - lo + 1) u) - 1 with u = draw / 2^31.
    std::srand(99);
    for (int k = 1; k <= 50; k++) {
        // u is worked out before the generator is positioned, because stream_value moves it. As an
        // example of the mapping, u = 0.5 gives -4 + ceil(7) - 1 = 2.
        const double u = std::ldexp(static_cast<double>(stream_value(99, k)), -31);
        // Seeds again and drops k - 1 values, so that rndgen sees draw k, the one u was formed
        // from.
        std::srand(99);
        for (int skip = 1; skip < k; skip++)
            std::rand();
        EXPECT_EQ(rndgen(-4, 9), static_cast<int>(-4 + std::ceil(14 * u) - 1)) << "draw " << k;
    }
}

TEST(Isamp, DrawCounts)
{
    const int sizes[] = {1, 2, 5, 19};
    // 19 is the largest number of variables the tables hold, and 1 checks that even a single
    // element takes a draw.
    for (int n : sizes) {
        int a[W + 1];
        std::srand(321);
        isamp(a, n);
        std::vector<int> got(a + 1, a + n + 1);
        std::sort(got.begin(), got.end());
        for (int i = 1; i <= n; i++)
            EXPECT_EQ(got[i - 1], i) << "n = " << n;
        const int next = std::rand();
        // A permutation of n elements uses n draws, so the next value is number n + 1. The
        // random-order comparisons depend on this count, since successive permutations come from
        // one running stream.
        EXPECT_EQ(next, stream_value(321, n + 1)) << "draws taken, n = " << n;
    }
    int a[3] = {7, 8, 9};
    std::srand(5);
    // A size of 0 or below must leave both the array and the stream alone; the values 7 and 8 show
    // whether anything was written.
    isamp(a, 0);
    const int next = std::rand();
    EXPECT_EQ(next, stream_value(5, 1)) << "n = 0 takes no draw";
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[1], 8);
    isamp(a, -3);
    EXPECT_EQ(a[1], 8);
}

// All 24 permutations of 4 equally likely: chi-square with 23 degrees of freedom.
TEST(Isamp, UniformOverPermutations)
{
    constexpr int draws = 48000;
    constexpr double critical = 49.73;  // 99.9% quantile of chi-square(23)
    // The fixed seed makes the statistic the same on each run with a given C library, so the 99.9%
    // limit does not cause occasional failures.
    std::srand(12345);
    std::vector<int> counts(256, 0);
    for (int s = 0; s < draws; s++) {
        int a[5];
        isamp(a, 4);
        // The permutation is read as a four-digit number in base 4: (1, 2, 3, 4) becomes 0 * 64 +
        // 1 * 16 + 2 * 4 + 3 = 27. Just 24 of the 256 codes belong to permutations.
        counts[64 * (a[1] - 1) + 16 * (a[2] - 1) + 4 * (a[3] - 1) + (a[4] - 1)]++;
    }
    const double expected = draws / 24.0;
    double chi2 = 0;
    int cells = 0;
    for (int code = 0; code < 256; code++) {
        // Empty codes are skipped because most of them are no permutations. A permutation that
        // never occurred would be skipped too, which is why the number of occupied cells is
        // checked separately below.
        if (counts[code] == 0)
            continue;
        cells++;
        chi2 += (counts[code] - expected) * (counts[code] - expected) / expected;
    }
    EXPECT_EQ(cells, 24);
    EXPECT_LT(chi2, critical) << "chi-square " << chi2;
}

TEST(Iorder, SortsFourValues)
{
    struct Row {
        int v[4];
        int sorted[4];
    };
    // The rows cover repeated values, which must be kept as often as they occur: {3, 1, 3, 2}
    // sorts to {1, 2, 3, 3}.
    const Row rows[] = {
        {{3, 1, 3, 2}, {1, 2, 3, 3}}, {{4, 3, 2, 1}, {1, 2, 3, 4}}, {{1, 2, 3, 4}, {1, 2, 3, 4}},
        {{19, 7, 12, 1}, {1, 7, 12, 19}}, {{5, 5, 5, 5}, {5, 5, 5, 5}}, {{2, 9, 1, 9}, {1, 2, 9, 9}},
    };
    for (const Row &row : rows) {
        int s[4];
        iorder(row.v[0], row.v[1], row.v[2], row.v[3], &s[0], &s[1], &s[2], &s[3]);
        for (int t = 0; t < 4; t++)
            EXPECT_EQ(s[t], row.sorted[t]) << row.v[0] << row.v[1] << row.v[2] << row.v[3];
    }
    // std::next_permutation visits all 24 arrangements only when it starts from the ascending one;
    // it returns false after the last.
    std::vector<int> v = {1, 2, 3, 4};
    do {
        int s[4];
        iorder(v[0], v[1], v[2], v[3], &s[0], &s[1], &s[2], &s[3]);
        EXPECT_TRUE(s[0] == 1 && s[1] == 2 && s[2] == 3 && s[3] == 4);
    } while (std::next_permutation(v.begin(), v.end()));
}

// ---- cond1, cond2, approx1, approx2 ------------------------------------------------------

// Moments of three binary indicators with joint cell probabilities cell[x1 + 2 x2 + 4 x3].
struct Discrete {
    double cell[8];
    // Adds the cells whose index contains all bits of the mask. For the first distribution, mask 1
    // takes cells 1, 3, 5 and 7: 0.05 + 0.20 + 0.10 + 0.30 = 0.65.
    double p(int mask) const  // P(all indicators in mask are 1)
    {
        double sum = 0;
        for (int x = 0; x < 8; x++)
            if ((x & mask) == mask)
                sum += cell[x];
        return sum;
    }
};

// With one conditioning indicator (first order) or two indicators and their product
// (second order) the linear predictor spans every function of the conditioning
// indicators, so the factor is the exact conditional probability.
TEST(Conditioning, ExactWhenThePredictorSpansAllFunctions)
{
    // The eight cells of each row add up to 1. None of them is 0, so no indicator is a function of
    // the others and the conditioning systems stay regular.
    const Discrete distributions[] = {
        {{0.10, 0.05, 0.15, 0.20, 0.05, 0.10, 0.05, 0.30}},
        {{0.30, 0.10, 0.10, 0.05, 0.05, 0.15, 0.10, 0.15}},
        {{0.02, 0.08, 0.20, 0.10, 0.25, 0.05, 0.05, 0.25}},
    };
    for (const Discrete &d : distributions) {
        const int bit[4] = {0, 1, 2, 4};  // variable i is bit[i]
        double p[W] = {0}, c[W * W] = {0}, t2[W * W] = {0};
        std::vector<double> t3(W * W * W, 0.0), t4(W * W * W * W, 0.0);
        for (int i = 1; i <= 3; i++)
            p[i] = d.p(bit[i]);
        for (int i = 1; i <= 3; i++) {
            for (int j = 1; j <= 3; j++) {
                // Joining the bits with "or" handles equal variables without a special case: for i
                // = j the mask has one bit and the result is the marginal p_i, as the diagonal of
                // t2 needs.
                const double pij = d.p(bit[i] | bit[j]);
                t2[W * i + j] = pij;
                c[W * i + j] = i == j ? p[i] * (1 - p[i]) : pij - p[i] * p[j];
            }
        }
        for (int i = 1; i <= 3; i++)
            for (int j = 1; j <= 3; j++)
                for (int l = 1; l <= 3; l++)
                    t3[at3(i, j, l)] = d.p(bit[i] | bit[j] | bit[l]) - p[i] * t2[W * j + l];
        for (int j = 1; j <= 3; j++)
            for (int l = 1; l <= 3; l++)
                for (int jp = 1; jp <= 3; jp++)
                    for (int lp = 1; lp <= 3; lp++)
                        t4[at4(j, l, jp, lp)] = d.p(bit[j] | bit[l] | bit[jp] | bit[lp]) -
                                                t2[W * j + l] * t2[W * jp + lp];
        // The leading 0 in each order fills the unused element 0. The three orders put each
        // variable in the last place once, so that position and variable number differ.
        const int orders[][4] = {{0, 1, 2, 3}, {0, 3, 1, 2}, {0, 2, 3, 1}};
        for (const auto &o : orders) {
            int ok = -1;
            const double first = cond1(2, o, p, c, &ok);
            EXPECT_EQ(ok, 1);
            // cond1 at position 2 is the probability of the second variable given the first. In
            // the first distribution, order 1, 2, 3 gives 0.50 / 0.65, about 0.769.
            const double exact1 = d.p(bit[o[1]] | bit[o[2]]) / p[o[1]];
            EXPECT_NEAR(first, exact1, 1e-14) << "cond1, order " << o[1] << o[2] << o[3];
            const double second = cond2(3, o, p, t2, t3.data(), t4.data(), &ok);
            EXPECT_EQ(ok, 1);
            // cond2 at position 3 conditions on both earlier variables: P(all three) / P(first
            // two), which for the first distribution and order 1, 2, 3 is 0.30 / 0.50 = 0.6.
            const double exact2 = d.p(7) / d.p(bit[o[1]] | bit[o[2]]);
            EXPECT_NEAR(second, exact2, 1e-13) << "cond2, order " << o[1] << o[2] << o[3];
        }
    }
}

// cond1 with two conditioning variables against Cramer's rule on the 2 x 2 system.
TEST(Conditioning, FirstOrderTwoByTwo)
{
    struct Row {
        double p1, p2, p3, c11, c22, c12, c13, c23;
    };
    const Row rows[] = {
        {0.6, 0.5, 0.7, 0.24, 0.25, 0.08, 0.05, -0.03},
        {0.3, 0.8, 0.4, 0.21, 0.16, 0.02, 0.09, 0.06},
        {0.9, 0.2, 0.5, 0.09, 0.16, -0.01, 0.02, -0.05},
    };
    for (const Row &row : rows) {
        double p[W] = {0, row.p1, row.p2, row.p3}, c[W * W] = {0};
        c[W * 1 + 1] = row.c11;
        c[W * 2 + 2] = row.c22;
        c[W * 1 + 2] = c[W * 2 + 1] = row.c12;
        c[W * 1 + 3] = c[W * 3 + 1] = row.c13;
        c[W * 2 + 3] = c[W * 3 + 2] = row.c23;
        const int o[4] = {0, 1, 2, 3};
        // In the first row the determinant is 0.24 * 0.25 - 0.08^2 = 0.0536, the coefficients are
        // about 0.278 and -0.209, and the factor is 0.7 + 0.4 * 0.278 - 0.5 * 0.209, about 0.707.
        const double det = row.c11 * row.c22 - row.c12 * row.c12;
        const double beta1 = (row.c13 * row.c22 - row.c12 * row.c23) / det;
        const double beta2 = (row.c11 * row.c23 - row.c12 * row.c13) / det;
        // The linear predictor is evaluated where both conditioning indicators equal 1, so each
        // coefficient is multiplied by 1 - p, the distance of the indicator from its mean.
        const double expected = row.p3 + (1 - row.p1) * beta1 + (1 - row.p2) * beta2;
        int ok = -1;
        EXPECT_NEAR(cond1(3, o, p, c, &ok), std::min(1.0, std::max(0.0, expected)), 1e-14);
        EXPECT_EQ(ok, 1);
    }
}

TEST(Conditioning, Edges)
{
    // The diagonal below is p (1 - p), so these are consistent variances. The covariances added
    // later are chosen for their effect on the predictor and need not belong to a real
    // distribution.
    double p[W] = {0, 0.6, 0.5, 0.7, 0.4}, c[W * W] = {0};
    for (int i = 1; i <= 4; i++)
        c[W * i + i] = p[i] * (1 - p[i]);
    c[W * 1 + 2] = c[W * 2 + 1] = 0.05;
    int ok = -1;
    const int o[5] = {0, 1, 2, 3, 4};
    // Uncorrelated with the conditioning variables: exactly p.
    EXPECT_EQ(cond1(3, o, p, c, &ok), p[3]);
    EXPECT_EQ(ok, 1);
    // Predictor above 1 and below 0.
    c[W * 1 + 3] = c[W * 3 + 1] = 0.3;
    // The predictor is now about 0.7 + 0.4 * 1.217 + 0.5 * 0.157 = 1.27, so cond1 must cut it to
    // exactly 1 and still report success.
    c[W * 2 + 3] = c[W * 3 + 2] = 0.1;
    EXPECT_EQ(cond1(3, o, p, c, &ok), 1.0);
    EXPECT_EQ(ok, 1);
    c[W * 1 + 3] = c[W * 3 + 1] = -0.3;
    // With these signs the predictor is about 0.7 - 0.435 - 0.391 = -0.13 and must become exactly
    // 0.
    c[W * 2 + 3] = c[W * 3 + 2] = -0.25;
    EXPECT_EQ(cond1(3, o, p, c, &ok), 0.0);
    c[W * 1 + 3] = c[W * 3 + 1] = c[W * 2 + 3] = c[W * 3 + 2] = 0;
    // Copies: variables 1 and 4 have the same rows, so conditioning on both is singular.
    for (int j = 1; j <= 4; j++)
        c[W * 4 + j] = c[W * j + 4] = c[W * 1 + j];
    c[W * 4 + 4] = c[W * 1 + 4] = c[W * 4 + 1] = c[W * 1 + 1];
    p[4] = p[1];
    // The two copies stand in the first two places, so the factor at position 3 conditions on
    // both. Its determinant is 0.24 * 0.24 - 0.24 * 0.24 = 0.
    const int copies[5] = {0, 1, 4, 2, 3};
    cond1(3, copies, p, c, &ok);
    EXPECT_EQ(ok, 0);
    const double a[W] = {0, -1, -1, -1, -1}, b[W] = {0, 1, 1, 1, 1};
    double r[W * W] = {0};
    // The correlation of the starting pair is a valid 0.3 although the covariance table describes
    // copies. The start itself can thus be integrated, and the rejection must come from the
    // singular factor.
    r[W * 1 + 4] = r[W * 4 + 1] = 0.3;
    double value = -1;
    approx1(a, b, r, 4, copies, p, c, &value, &ok);
    EXPECT_EQ(ok, 0) << "a singular factor marks the order";
}

TEST(Conditioning, SecondOrderEdges)
{
    // Independent indicators: every covariance 0, every factor p exactly.
    double p[W] = {0}, t2[W * W] = {0};
    std::vector<double> t3(W * W * W, 0.0), t4(W * W * W * W, 0.0);
    // The probabilities run from 0.4 to 0.9 and all differ, so a factor taken for the wrong
    // variable would show.
    for (int i = 1; i <= 6; i++)
        p[i] = 0.3 + 0.1 * i;
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++)
            t2[W * i + j] = i == j ? p[i] : p[i] * p[j];
    for (int j = 1; j <= 6; j++)
        for (int l = 1; l <= 6; l++)
            if (j != l)
                t4[at4(j, l, j, l)] = t4[at4(j, l, l, j)] = t2[W * j + l] * (1 - t2[W * j + l]);
    // The order is shuffled so that the starting set 3, 1, 6, 2 is neither ascending nor equal to
    // its positions.
    const int o[7] = {0, 3, 1, 6, 2, 5, 4};
    int ok = -1;
    EXPECT_NEAR(cond2(5, o, p, t2, t3.data(), t4.data(), &ok), p[5], 1e-15);
    EXPECT_EQ(ok, 1);
    double v = -1;
    // With four variables there is no conditioning factor, so the value is the start alone:
    // covariance of the two product indicators plus the product of their means, here 0 + 0.24 *
    // 0.45 = 0.108.
    approx2(4, o, p, t2, t3.data(), t4.data(), &v, &ok);
    EXPECT_EQ(v, t4[at4(3, 1, 6, 2)] + t2[W * 3 + 1] * t2[W * 6 + 2]);
    EXPECT_EQ(ok, 1);
    // A covariance planted in just this one entry must raise the start to 0.1203, which shows that
    // approx2 addresses the table by the order as given.
    t4[at4(3, 1, 6, 2)] = 0.0123;
    approx2(4, o, p, t2, t3.data(), t4.data(), &v, &ok);
    EXPECT_EQ(v, 0.0123 + t2[W * 3 + 1] * t2[W * 6 + 2]);
    // Singular: the product I_3 I_1 has no variance.
    t4[at4(3, 1, 3, 1)] = t4[at4(1, 3, 1, 3)] = t4[at4(3, 1, 1, 3)] = t4[at4(1, 3, 3, 1)] = 0;
    // The zero is written under all four arrangements of the indices, so that the singular
    // variance is found whichever way the entry is read. approx2 with six variables must then
    // reject the whole order.
    cond2(5, o, p, t2, t3.data(), t4.data(), &ok);
    EXPECT_EQ(ok, 0);
    approx2(6, o, p, t2, t3.data(), t4.data(), &v, &ok);
    EXPECT_EQ(ok, 0);
}

// approx1 with m = 2 is the exact bivariate probability; a fault of its start only prints.
TEST(Conditioning, Approx1Start)
{
    // A lower bound of -9 leaves out a mass of about 1e-19, so the rectangle can be compared with
    // the closed form for an orthant.
    const double a[W] = {0, -9, -9, -9}, b[W] = {0, 0, 0, 0};
    for (double rho : {0.5, -0.3, 0.0, 0.9}) {
        double r[W * W] = {0};
        r[W * 1 + 2] = r[W * 2 + 1] = rho;
        const int o[3] = {0, 2, 1};
        double p[W] = {0}, c[W * W] = {0}, v = -1;
        int ok = -1;
        approx1(a, b, r, 2, o, p, c, &v, &ok);
        EXPECT_EQ(ok, 1);
        // For rho = 0.5, asin gives pi / 6 and the value is 1/4 + 1/12 = 1/3. The marginals and
        // covariances passed in are zeros, which must not matter because two variables need no
        // factor.
        EXPECT_NEAR(v, 0.25 + std::asin(rho) / (2 * pi), 1e-6) << "rho = " << rho;
    }
    double r[W * W] = {0};
    r[W * 1 + 2] = r[W * 2 + 1] = 1.5;
    const int o[4] = {0, 1, 2, 3};
    double p[W] = {0, 0.5, 0.5, 0.5}, c[W * W] = {0}, v = -1;
    // Only the variances are set, so the factor for variable 3 is its marginal 0.5. The final 0
    // therefore comes from the failed start and not from the factor.
    for (int i = 1; i <= 3; i++)
        c[W * i + i] = 0.25;
    int ok = -1;
    const std::string printed = captured_stdout([&] { approx1(a, b, r, 3, o, p, c, &v, &ok); });
    EXPECT_EQ(printed, "error in mulnor 4\n");
    // A failed start does not reject the order, unlike a singular factor. This is why the drivers'
    // tests expect bad correlations to be reported through *ifail.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(v, 0.0) << "mulnor writes no probability for |r| > 1: the start is 0";
}

// The rows of FirstOrderTwoByTwo with each variable's indicator scaled by a factor
// (covariance (i, j) times s_i s_j): tiny or mixed scales are regular systems like any
// other, and the factor is Cramer's rule on the scaled entries. Exact copies stay singular
// at every scale.
TEST(Conditioning, SystemsOfAnyScale)
{
    struct Row {
        double p1, p2, p3, c11, c22, c12, c13, c23;
        double s1, s2, s3;  // scales of the three indicators
    };
    // With equal scales the coefficients are unchanged, so rows 1, 2 and 5 must give the unscaled
    // factors, about 0.707, 0.743 and 0.743. Rows 3 and 4 have mixed scales, which push the
    // predictor far outside [0, 1], so they end at 1 and 0.
    const Row rows[] = {
        {0.6, 0.5, 0.7, 0.24, 0.25, 0.08, 0.05, -0.03, 1e-4, 1e-4, 1e-4},
        {0.3, 0.8, 0.4, 0.21, 0.16, 0.02, 0.09, 0.06, 1e-6, 1e-6, 1e-6},
        {0.9, 0.2, 0.5, 0.09, 0.16, -0.01, 0.02, -0.05, 1e-5, 1.0, 1.0},
        {0.6, 0.5, 0.7, 0.24, 0.25, 0.08, 0.05, -0.03, 1.0, 3e-6, 1e-3},
        {0.3, 0.8, 0.4, 0.21, 0.16, 0.02, 0.09, 0.06, 1e-75, 1e-75, 1e-75},
    };
    for (const Row &row : rows) {
        const double c11 = row.c11 * row.s1 * row.s1, c22 = row.c22 * row.s2 * row.s2;
        const double c12 = row.c12 * row.s1 * row.s2, c13 = row.c13 * row.s1 * row.s3;
        const double c23 = row.c23 * row.s2 * row.s3;
        double p[W] = {0, row.p1, row.p2, row.p3}, c[W * W] = {0};
        c[W * 1 + 1] = c11;
        c[W * 2 + 2] = c22;
        c[W * 1 + 2] = c[W * 2 + 1] = c12;
        c[W * 1 + 3] = c[W * 3 + 1] = c13;
        c[W * 2 + 3] = c[W * 3 + 2] = c23;
        const int o[4] = {0, 1, 2, 3};
        // A scale of 1e-75 is near the limit for this reference: the determinant is about 3e-302,
        // still a normal double. Much smaller scales would underflow here and spoil the expected
        // value.
        const double det = c11 * c22 - c12 * c12;
        const double beta1 = (c13 * c22 - c12 * c23) / det;
        const double beta2 = (c11 * c23 - c12 * c13) / det;
        const double expected = row.p3 + (1 - row.p1) * beta1 + (1 - row.p2) * beta2;
        int ok = -1;
        const double factor = cond1(3, o, p, c, &ok);
        EXPECT_EQ(ok, 1) << "scales " << row.s1 << ", " << row.s2 << ", " << row.s3;
        EXPECT_NEAR(factor, std::min(1.0, std::max(0.0, expected)), 1e-12)
            << "scales " << row.s1 << ", " << row.s2 << ", " << row.s3;

        // Variable 2 replaced by a copy of variable 1.
        c[W * 2 + 2] = c[W * 1 + 2] = c[W * 2 + 1] = c11;
        // The copy needs the same covariance with variable 3 and the same marginal as variable 1,
        // otherwise the three entries would not describe one repeated variable.
        c[W * 2 + 3] = c[W * 3 + 2] = c13;
        p[2] = p[1];
        cond1(3, o, p, c, &ok);
        // The determinant is now an exact zero at any scale. A test for singularity against a
        // fixed absolute threshold could not tell these systems from the small regular ones above.
        EXPECT_EQ(ok, 0) << "copies, scale " << row.s1;
    }
}

// Positions and variable numbers beyond the tables of 19 variables: *ok = 0 and nothing
// read (the tables are null); no conditioning variable at all gives the marginal p.
TEST(Conditioning, PositionsOutsideTheTables)
{
    // The list has 22 entries, so k = 1000 points beyond its end. The position must be checked
    // before the order itself is read, not just before the tables are.
    const int order[W + 2] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    const int bad_variable[6] = {0, 1, 2, 25, 3, 4};
    const int zero_variable[6] = {0, 1, 0, 2, 3, 4};
    struct Row {
        int k;
        const int *o;
        const char *name;
    };
    const Row rows[] = {
        {20, order, "k = 20"}, {0, order, "k = 0"}, {-3, order, "k = -3"}, {1000, order, "k = 1000"},
        {5, bad_variable, "variable 25"}, {4, zero_variable, "variable 0"},
    };
    for (const Row &row : rows) {
        int ok = -1;
        EXPECT_EQ(cond1(row.k, row.o, nullptr, nullptr, &ok), 0.0) << "cond1, " << row.name;
        EXPECT_EQ(ok, 0) << "cond1, " << row.name;
        ok = -1;
        EXPECT_EQ(cond2(row.k, row.o, nullptr, nullptr, nullptr, nullptr, &ok), 0.0)
            << "cond2, " << row.name;
        EXPECT_EQ(ok, 0) << "cond2, " << row.name;
    }
    struct Dimension {
        int m;
        const int *o;
        bool first, second;  // refused by approx1, approx2
    };
    const Dimension dimensions[] = {
        {20, order, true, true}, {1, order, true, true}, {0, order, true, true},
        {3, order, false, true}, {5, bad_variable, true, true},
    };
    for (const Dimension &row : dimensions) {
        double value = -1;
        int ok = -1;
        if (row.first) {
            approx1(nullptr, nullptr, nullptr, row.m, row.o, nullptr, nullptr, &value, &ok);
            EXPECT_EQ(ok, 0) << "approx1, m = " << row.m;
            EXPECT_EQ(value, 0.0) << "approx1, m = " << row.m;
        }
        if (row.second) {
            value = -1;
            ok = -1;
            approx2(row.m, row.o, nullptr, nullptr, nullptr, nullptr, &value, &ok);
            EXPECT_EQ(ok, 0) << "approx2, m = " << row.m;
            EXPECT_EQ(value, 0.0) << "approx2, m = " << row.m;
        }
    }
    const double p[W] = {0, 0.37, 0.81};
    const int o[3] = {0, 2, 1};
    int ok = -1;
    // Position 1 holds variable 2, so the answer is p[2] = 0.81. The null covariance table shows
    // that nothing else is needed at the first position.
    EXPECT_EQ(cond1(1, o, p, nullptr, &ok), 0.81);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cond2(1, o, p, nullptr, nullptr, nullptr, &ok), 0.81);
    EXPECT_EQ(ok, 1);
}

// ---- mvn1 and mvn2: exact cases ----------------------------------------------------------

TEST(Drivers, OneDimension)
{
    struct Row {
        double a, b, reference;  // Phi(b) - Phi(a), 30 digits
    };
    const Row rows[] = {
        {-1.2, 0.7, 0.642966677555218694737975938589},
        {-0.5, 1.5, 0.624655260005155037633210569628},
        {0.2, 2.5, 0.414530625235120837449137917839},
    };
    for (const Row &row : rows) {
        // The value of nsim must have no effect with one variable, not even -1, which is a fault
        // once there are orders to average.
        for (int nsim : {0, 5, -1}) {
            Problem problem;
            problem.m = 1;
            problem.a[1] = row.a;
            problem.b[1] = row.b;
            for (const Result &result : {run_mvn1(problem, nsim, 0.3), run_mvn2(problem, nsim, 0.3)}) {
                EXPECT_NEAR(result.prob, row.reference, 1e-15) << row.a << ", " << row.b;
                // One variable is reported with the fixed error 1e-6, whatever eps was passed; 0.3
                // is used here to make a dependence on eps visible.
                EXPECT_EQ(result.err, 1e-6);
                EXPECT_EQ(result.ifail, 0);
            }
        }
    }
}

// m = 2 (both drivers) is mulnor with accuracy 1e-6 and codes (2, 2), whatever eps is;
// m = 3 and 4 (mvn2) is mulnor with accuracy 1e-5 and codes 2, 0 for b >= 5, 1 for a <= -5.
TEST(Drivers, ExactLowDimensions)
{
    struct Row {
        int m;
        double a[5], b[5];
        double r21, r31, r32, r41, r42, r43;
        int codes[4];
        double orthant;  // closed form when the box is an orthant, else -1
    };
    // In the two-variable rows the codes are {2, 2} even where a bound is -9 or 7. From three
    // variables on they follow the bounds: (-6, 6) has code 1 and (0.2, 5) has code 0, since a
    // bound of exactly 5 already counts as infinite.
    const Row rows[] = {
        {2, {0, -9, -9}, {0, 0, 0}, 0.5, 0, 0, 0, 0, 0, {2, 2}, 1.0 / 3},
        {2, {0, -1, -0.5}, {0, 1, 1.5}, -0.4, 0, 0, 0, 0, 0, {2, 2}, -1},
        {2, {0, -7, -2}, {0, 7, 0.3}, 0.7, 0, 0, 0, 0, 0, {2, 2}, -1},
        {3, {0, -9, -9, -9}, {0, 0, 0, 0}, 0.5, 0.5, 0.5, 0, 0, 0, {1, 1, 1}, 0.25},
        {3, {0, -1, -6, 0.2}, {0, 1, 6, 5}, 0.3, -0.2, 0.4, 0, 0, 0, {2, 1, 0}, -1},
        {4, {0, -9, -9, -9, -9}, {0, 0, 0, 0, 0}, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, {1, 1, 1, 1}, 0.2},
        {4, {0, -1, -6, -2, -0.3}, {0, 1, 6, 0.3, 7}, 0.3, 0.2, -0.1, 0.4, 0.25, 0.1, {2, 1, 2, 0},
         -1},
    };
    for (const Row &row : rows) {
        Problem problem;
        problem.m = row.m;
        // Rows and columns 0 are padding, so lower_tri[3][2] is r32 and the 1-based loops below
        // need no shift.
        const double lower_tri[5][5] = {{0}, {0}, {0, row.r21}, {0, row.r31, row.r32},
                                        {0, row.r41, row.r42, row.r43}};
        // The diagonal of the matrix is left at 0, so the drivers must reach the reference in
        // these low dimensions without relying on its ones.
        for (int i = 1; i <= row.m; i++) {
            problem.a[i] = row.a[i];
            problem.b[i] = row.b[i];
            for (int j = 1; j < i; j++)
                problem.r[W * i + j] = problem.r[W * j + i] = lower_tri[i][j];
        }
        std::vector<double> up, lo, corr;
        for (int i = 1; i <= row.m; i++) {
            up.push_back(row.b[i]);
            lo.push_back(row.a[i]);
            for (int j = 1; j < i; j++)
                corr.push_back(lower_tri[i][j]);
        }
        double prob = -1, bound = -1;
        int fault = -1;
        // The accuracy is the driver's own choice by dimension. The drivers are called with eps =
        // 1e-3 below, so passing that value on would show up as a difference in value or bound.
        const double accuracy = row.m == 2 ? 1e-6 : 1e-5;
        mulnor(up.data(), lo.data(), corr.data(), accuracy, row.m, row.codes, &prob, &bound,
               &fault);
        ASSERT_EQ(fault, 0);
        // There are no orders to average up to four variables in mvn2, so asking for 3 random ones
        // must give the same numbers as asking for all.
        for (int nsim : {0, 3}) {
            const Result second = run_mvn2(problem, nsim, 1e-3);
            EXPECT_EQ(second.prob, prob) << "mvn2, m = " << row.m;
            EXPECT_EQ(second.err, bound);
            EXPECT_EQ(second.ifail, 0);
            if (row.m == 2) {
                const Result first = run_mvn1(problem, nsim, 1e-3);
                EXPECT_EQ(first.prob, prob) << "mvn1, m = 2";
                EXPECT_EQ(first.err, bound);
                EXPECT_EQ(first.ifail, 0);
            }
        }
        if (row.orthant >= 0) {
            // With a common correlation of 1/2 the orthant is 1 / (m + 1): 1/3, 1/4 and 1/5. The
            // allowed error is the bound that mulnor itself reports.
            EXPECT_NEAR(prob, row.orthant, bound + 1e-12) << "m = " << row.m;
        }
    }
}

// ---- mvn1 and mvn2: the orders and bit-identity with the plain steps ---------------------

TEST(Drivers, OrdersEvaluatedFirstOrderThreeVariables)
{
    const Problem problem = two_factor(3);
    std::vector<std::vector<int>> orders;
    const Result plain = plain_mvn1(problem, 0, 1e-6, &orders);
    // These are the permutations 1, 4 and 5 of the nexper sequence for three elements; the other
    // three begin with the larger of their first two variables.
    const std::vector<std::vector<int>> expected = {{1, 2, 3}, {1, 3, 2}, {2, 3, 1}};
    EXPECT_EQ(orders, expected);
    const Result result = run_mvn1(problem, 0, 1e-6);
    EXPECT_EQ(result.prob, plain.prob);
    EXPECT_EQ(result.err, plain.err);
    EXPECT_EQ(result.ifail, 0);
}

TEST(Drivers, OrdersEvaluatedSecondOrderFiveVariables)
{
    const Problem problem = one_factor(5);
    std::vector<std::vector<int>> orders;
    std::vector<double> values;
    const Result plain = plain_mvn2(problem, 0, 1e-6, &orders, &values);
    // Each of the five orders leaves a different variable for the last place, since the four in
    // front must ascend.
    const std::vector<std::vector<int>> expected = {
        {1, 2, 3, 4, 5}, {1, 2, 3, 5, 4}, {1, 2, 4, 5, 3}, {1, 3, 4, 5, 2}, {2, 3, 4, 5, 1}};
    EXPECT_EQ(orders, expected);
    const Result result = run_mvn2(problem, 0, 1e-6);
    EXPECT_EQ(result.prob, plain.prob);
    EXPECT_EQ(result.err, plain.err);
    EXPECT_EQ(result.ifail, 0);
    double sum = 0, squares = 0;
    for (double v : values) {
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(result.prob, sum / 5, 1e-15);
    // The same sample standard deviation is formed by another route, sum^2 / 5 in place of count
    // times mean squared. Rounding differs, hence a tolerance and not equality.
    EXPECT_NEAR(result.err, std::sqrt((squares - sum * sum / 5) / 4), 1e-12);
}

// The drivers reuse repeated work (mvn1: the exact start of each ordered pair); every
// result must equal the plain step-by-step evaluation bit for bit.
TEST(Drivers, SameAsThePlainSteps)
{
    struct Row {
        Problem problem;
        int nsim;
        double eps;
    };
    // The bounds beyond 5 in size bring all codes into play. For mvn1, variable 2 gets code 1,
    // variable 4 code 0 and variable 5 code 1; mvn2 with five variables gives variable 2 code 0
    // instead.
    Problem far = two_factor(5);
    far.a[2] = -7;
    far.b[2] = 7;
    far.b[4] = 6;
    far.a[5] = -5.5;
    // Variable 5 a copy of variable 2: every order conditioning on both is singular.
    Problem copies = two_factor(6);
    // A copy needs equal bounds as well as equal correlations. With equal correlations alone the
    // two indicators would differ and the system would not be singular.
    copies.a[5] = copies.a[2];
    copies.b[5] = copies.b[2];
    for (int j = 1; j <= 6; j++)
        copies.r[W * 5 + j] = copies.r[W * j + 5] = copies.r[W * 2 + j];
    copies.r[W * 5 + 5] = 1.0;
    copies.r[W * 2 + 5] = copies.r[W * 5 + 2] = 1.0;
    // Up to 7 variables all orders are taken, which is 5040 / 2 = 2520 evaluations for m = 7. The
    // larger problems use random orders, up to the limit of 19 variables.
    const Row first_order[] = {
        {copies, 0, 1e-6},           {copies, 100, 1e-6},
        {ar1(3, 0.5), 0, 1e-6},      {ar1(4, -0.4), 0, 1e-6},  {one_factor(5), 0, 1e-5},
        {two_factor(6), 0, 1e-6},    {ar1(7, 0.7), 0, 1e-6},   {one_factor(7), 0, 1e-6},
        {far, 0, 1e-6},              {two_factor(5), 50, 1e-6}, {ar1(9, 0.6), 200, 1e-6},
        {one_factor(12), 40, 1e-6},  {ar1(19, 0.3), 30, 1e-6}, {identity(4), 0, 1e-6},
    };
    for (const Row &row : first_order) {
        std::srand(777);
        const Result plain = plain_mvn1(row.problem, row.nsim, row.eps);
        // The seed is set again so that the driver draws the very orders the plain path used. Any
        // extra draw in one of the two would make the averages differ.
        std::srand(777);
        const Result result = run_mvn1(row.problem, row.nsim, row.eps);
        EXPECT_TRUE(same(result.prob, plain.prob))
            << "mvn1 " << row.problem.name << " m = " << row.problem.m << ": " << result.prob
            << " vs " << plain.prob;
        EXPECT_TRUE(same(result.err, plain.err)) << row.problem.name << " m = " << row.problem.m;
        EXPECT_EQ(result.ifail, 0);
    }
    const Row second_order[] = {
        {one_factor(5), 0, 1e-6}, {far, 0, 1e-5},           {ar1(6, 0.5), 0, 1e-5},
        {two_factor(7), 6, 1e-5}, {one_factor(9), 30, 1e-5}, {ar1(8, 0.3), 0, 1e-5},
    };
    for (const Row &row : second_order) {
        Result plain, result;
        // Faults of the integration are printed and not returned by the plain path, so the output
        // of both paths is captured and compared as part of the result.
        const std::string plain_printed = captured_stdout([&] {
            std::srand(555);
            plain = plain_mvn2(row.problem, row.nsim, row.eps);
        });
        const std::string printed = captured_stdout([&] {
            std::srand(555);
            result = run_mvn2(row.problem, row.nsim, row.eps);
        });
        EXPECT_EQ(printed, plain_printed) << row.problem.name << " m = " << row.problem.m;
        EXPECT_TRUE(same(result.prob, plain.prob))
            << "mvn2 " << row.problem.name << " m = " << row.problem.m << ": " << result.prob
            << " vs " << plain.prob;
        EXPECT_TRUE(same(result.err, plain.err)) << row.problem.name << " m = " << row.problem.m;
        EXPECT_EQ(result.ifail, 0);
    }
}

// ---- mvn1 and mvn2: accuracy -------------------------------------------------------------

// Independent variables: every order gives the product of the univariate probabilities.
TEST(Drivers, IndependenceGivesTheProduct)
{
    // Phi(b) - Phi(a) of the bounds of set_bounds, 30 digits.
    const double univariate[] = {0.682689492137085897170465091264, 0.624655260005155037633210569628,
                                 0.595161290240773425871990985597, 0.414530625235120837449137917839,
                                 0.393364961454112950326572051318};
    for (int m = 3; m <= 5; m++) {
        const Problem problem = identity(m);
        double product = 1;
        for (int i = 0; i < m; i++)
            product *= univariate[i];
        // Independence makes all covariances vanish up to integration error, so the orders agree
        // and the spread reported as the error must be tiny too.
        const Result first = run_mvn1(problem, 0, 1e-6);
        EXPECT_NEAR(first.prob, product, 1e-6) << "mvn1, m = " << m;
        EXPECT_LT(first.err, 1e-6);
        EXPECT_EQ(first.ifail, 0);
        // The second order is checked from five variables on, because mvn2 integrates three or
        // four variables directly instead of averaging orders.
        if (m == 5) {
            const Result second = run_mvn2(problem, 0, 1e-6);
            EXPECT_NEAR(second.prob, product, 1e-5) << "mvn2, m = " << m;
            EXPECT_EQ(second.ifail, 0);
        }
    }
}

// Moderate correlations, m = 5..7, against the exact probability (mulnor with eps 1e-7
// for m = 5 and 1e-5 for m = 6, 7; its error bounds were 6.1e-8 and 7.4e-6 at most).
// Stated tolerances: 5e-3 for the first order, 1e-3 for the second; the largest errors
// seen are printed (1.9e-3 and 3.6e-4 when this was written).
TEST(Drivers, AgreementWithTheExactProbability)
{
    constexpr double first_tolerance = 5e-3;
    constexpr double second_tolerance = 1e-3;
    struct Row {
        Problem problem;
        double exact;
    };
    const Row rows[] = {
        {ar1(5, 0.5), 0.021941140760},        {one_factor(5), 0.038094560479},
        {two_factor(5), 0.033777591003},      {ar1(6, 0.3), 0.020505566538},
        {one_factor(6), 0.027950974181},      {two_factor(6), 0.026116529583},
        {ar1(7, 0.5), 0.012659195512},        {two_factor(7), 0.022387763632},
    };
    // The largest deviations are kept for the printed summary alone; the pass or fail decision is
    // made row by row against the stated tolerances.
    double worst_first = 0, worst_second = 0;
    for (const Row &row : rows) {
        const Problem &problem = row.problem;
        const Result first = run_mvn1(problem, 0, 1e-6);
        const Result second = run_mvn2(problem, 0, 1e-6);
        EXPECT_EQ(first.ifail, 0);
        EXPECT_EQ(second.ifail, 0);
        EXPECT_NEAR(first.prob, row.exact, first_tolerance)
            << "mvn1 " << problem.name << " m = " << problem.m;
        EXPECT_NEAR(second.prob, row.exact, second_tolerance)
            << "mvn2 " << problem.name << " m = " << problem.m;
        std::printf("%-10s m = %d  exact %.9f  first order %+.3e  second order %+.3e\n",
                    problem.name, problem.m, row.exact, first.prob - row.exact,
                    second.prob - row.exact);
        worst_first = std::max(worst_first, std::fabs(first.prob - row.exact));
        worst_second = std::max(worst_second, std::fabs(second.prob - row.exact));
    }
    std::printf("largest error: first order %.3e, second order %.3e\n", worst_first,
                worst_second);
}

// ---- failure paths -----------------------------------------------------------------------

TEST(Drivers, EmptyRectangle)
{
    for (int m : {1, 2, 3, 5}) {
        Problem problem = ar1(m, 0.5);
        // One interval is shrunk to a single point, the second one where there is a second
        // variable, so the check cannot be limited to the first.
        problem.a[m == 1 ? 1 : 2] = problem.b[m == 1 ? 1 : 2];
        Result first, second;
        const std::string printed = captured_stdout([&] {
            first = run_mvn1(problem, 0, 1e-6);
            second = run_mvn2(problem, 0, 1e-6);
        });
        // No message may appear: the empty rectangle has to be noticed before an integration is
        // tried.
        EXPECT_EQ(printed, "");
        for (const Result &result : {first, second}) {
            EXPECT_EQ(result.ifail, 1) << "m = " << m;
            EXPECT_EQ(result.prob, 0.0);
            EXPECT_EQ(result.err, 0.0);
        }
    }
}

// Dimensions the tables cannot hold, and all orders for m > 12: *ifail = 3, nothing read.
TEST(Drivers, DimensionOutOfRange)
{
    struct Row {
        int m, nsim;
    };
    // The first four rows have dimensions outside 1 to 19. The last two would fit the tables, but
    // with nsim = 0 they ask for all orders of 13 and 19 variables, more than an int can count.
    const Row rows[] = {{0, 0}, {-2, 5}, {20, 10}, {25, 0}, {13, 0}, {19, 0}};
    for (const Row &row : rows) {
        Result first, second, pointer;
        mvn1(row.m, nullptr, nullptr, nullptr, row.nsim, 1e-6, &first.prob, &first.err,
             &first.ifail);
        mvn2(row.m, nullptr, nullptr, nullptr, row.nsim, 1e-6, &second.prob, &second.err,
             &second.ifail);
        // mvnapp takes its scalars by address, so the constants need names. It also copies packed
        // arrays for the drivers, which makes null arrays a test that it checks m before it
        // copies.
        const int iapp = 1;
        const double eps = 1e-6;
        mvnapp(&iapp, &row.m, nullptr, nullptr, nullptr, &row.nsim, &eps, &pointer.prob,
               &pointer.err, &pointer.ifail);
        for (const Result &result : {first, second, pointer}) {
            EXPECT_EQ(result.ifail, 3) << "m = " << row.m << ", nsim = " << row.nsim;
            EXPECT_EQ(result.prob, 0.0);
            EXPECT_EQ(result.err, 0.0);
        }
    }
    // 13 variables with random orders are fine.
    std::srand(1);
    const Result result = run_mvn1(ar1(13, 0.4), 20, 1e-6);
    EXPECT_EQ(result.ifail, 0);
    EXPECT_GT(result.prob, 0.0);
}

TEST(Drivers, IntegrationFaults)
{
    // mvn1, m = 2: passed on; mulnor writes no probability for |r| > 1, so 0.
    Problem pair = ar1(2, 0.5);
    // For two variables the integration's own fault is passed on, so the message and code 4 come
    // from mulnor, and the error keeps the accuracy asked for, 1e-6.
    pair.r[W * 1 + 2] = pair.r[W * 2 + 1] = 1.5;
    Result result;
    std::string printed = captured_stdout([&] { result = run_mvn1(pair, 0, 1e-6); });
    EXPECT_EQ(printed, "error in mulnor 4\n");
    EXPECT_EQ(result.ifail, 4);
    EXPECT_EQ(result.prob, 0.0);
    EXPECT_EQ(result.err, 1e-6);

    // mvn1, m >= 3: eps <= 1e-8 fails the first pair, which ends the call; mulnor writes
    // no bound then, so *err = 0.
    printed = captured_stdout([&] { result = run_mvn1(ar1(4, 0.5), 0, 1e-9); });
    EXPECT_EQ(printed, "error in mulnor 2\n");
    EXPECT_EQ(result.ifail, 2);
    EXPECT_EQ(result.prob, 0.0);
    EXPECT_EQ(result.err, 0.0);

    // mvn2, m = 3: a matrix that is not positive definite.
    Problem indefinite = ar1(3, 0.5);
    // A common correlation of -0.9 among three variables gives the eigenvalue 1 - 2 * 0.9 = -0.8,
    // although each pair on its own is valid. The fault can therefore be seen only by looking at
    // the three together.
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++)
            if (i != j)
                indefinite.r[W * i + j] = -0.9;
    printed = captured_stdout([&] { result = run_mvn2(indefinite, 0, 1e-6); });
    EXPECT_EQ(printed, "error in mulnor 4\n");
    EXPECT_EQ(result.ifail, 4);
    EXPECT_EQ(result.prob, 0.0);
    EXPECT_EQ(result.err, 1e-5);

    // mvn2, m >= 5: the first four-variate set fails with eps <= 1e-8 and ends the call.
    printed = captured_stdout([&] { result = run_mvn2(one_factor(5), 0, 1e-9); });
    EXPECT_EQ(printed, "error in mulnor 2\n");
    EXPECT_EQ(result.ifail, 2);
    EXPECT_EQ(result.prob, 0.0);
    EXPECT_EQ(result.err, 0.0);
}

// Orders with a singular conditioning system are left out; a copied variable is a valid
// matrix. (No order left is fault 8: see FaultCodes.)
TEST(Drivers, SingularOrdersLeftOut)
{
    // Variables 1 and 2 identical: the order (1,2,3) conditions on both and is left out.
    Problem copies = ar1(3, 0.5);
    copies.a[2] = copies.a[1];
    copies.b[2] = copies.b[1];
    copies.r[W * 1 + 2] = copies.r[W * 2 + 1] = 1.0;
    // Variable 2 must be correlated with variable 3 as variable 1 is, 0.25 in place of the 0.5
    // that the AR(1) pattern gave it. The bounds were made equal above for the same reason.
    copies.r[W * 2 + 3] = copies.r[W * 3 + 2] = copies.r[W * 1 + 3];
    const Result plain = plain_mvn1(copies, 0, 1e-6);
    const Result result = run_mvn1(copies, 0, 1e-6);
    EXPECT_TRUE(same(result.prob, plain.prob));
    EXPECT_EQ(result.ifail, 0);
    {
        // The exact value: P(a1 < Z1 < b1, a3 < Z3 < b3), as the two accepted orders give.
        Problem pair = ar1(2, 0.5);
        // The reference is a two-variable problem made of variables 1 and 3, because requiring the
        // same event twice changes nothing. Its first variable already has the bounds of variable
        // 1 from ar1.
        pair.a[2] = copies.a[3];
        pair.b[2] = copies.b[3];
        pair.r[W * 1 + 2] = pair.r[W * 2 + 1] = copies.r[W * 1 + 3];
        EXPECT_NEAR(result.prob, run_mvn1(pair, 0, 1e-6).prob, 1e-5);
    }
    std::srand(3);
    const Result single = run_mvn1(ar1(5, 0.5), 1, 1e-6);
    EXPECT_GT(single.prob, 0.0);
    // A single order has no spread, so the error is reported as 0; it does not mean that the value
    // is exact.
    EXPECT_EQ(single.err, 0.0);
}

TEST(Drivers, StorageUnavailable)
{
#if !REPLACE_MALLOC
    GTEST_SKIP() << "the allocator cannot be made to fail under AddressSanitizer";
#else
    // The threshold lies below the size of the large tables and above that of small requests, so
    // the table allocation is what fails. It is reset straight after the call so that the rest of
    // the program is not affected.
    refused_size = 2000000;
    const Result result = run_mvn2(one_factor(5), 0, 1e-6);
    refused_size = 0;
    EXPECT_EQ(result.ifail, 6);
    EXPECT_EQ(result.prob, 0.0);
    EXPECT_EQ(result.err, 0.0);
    // A second run must succeed, which shows that the failed one left no state behind.
    EXPECT_EQ(run_mvn2(one_factor(5), 0, 1e-6).ifail, 0);
#endif
}

// ---- tails, near certainties and fault codes ---------------------------------------------

// P(lower_i < Z_i < upper_i) for equicorrelated Z (rho >= 0) by the common-factor integral
// int phi(z) prod_i P(lower_i < (Z_i - sqrt(rho) z) / sqrt(1 - rho) < upper_i) dz, Simpson's
// rule with 30000 intervals on [-38, 38]; each interval probability is taken from erfc in
// its own tail, so that tiny and near-certain rectangles keep their relative accuracy.
double equicorrelated_probability(const Problem &problem, double rho)
{
    // Given the common factor z the variables are independent, with mean sqrt(rho) z and standard
    // deviation sqrt(1 - rho). rho must stay below 1, since t is a divisor.
    const double s = std::sqrt(rho), t = std::sqrt(1 - rho), root2 = std::sqrt(2.0);
    // For lo = 6 and hi = 7 the lower-tail formula would subtract two numbers next to 1 and lose
    // most digits; the upper tails are tiny and keep them. Infinite bounds need no special case,
    // as erfc gives 0 or 2 there.
    auto interval = [root2](double lo, double hi) {
        if (lo > 0)
            return 0.5 * std::erfc(lo / root2) - 0.5 * std::erfc(hi / root2);
        return 0.5 * std::erfc(-hi / root2) - 0.5 * std::erfc(-lo / root2);
    };
    constexpr int intervals = 30000;
    // At 38 the normal density is about 1e-314, so nothing a double can show is cut off. The step
    // is 76 / 30000, about 0.0025.
    constexpr double half_width = 38;
    const double h = 2 * half_width / intervals;
    double sum = 0;
    for (int k = 0; k <= intervals; k++) {
        const double z = -half_width + k * h;
        // Simpson's weights run 1, 4, 2, 4, ..., 4, 1, which requires an even number of intervals.
        // An odd number would end the pattern wrongly without any error.
        const double weight = (k == 0 || k == intervals) ? 1 : (k % 2 == 1 ? 4 : 2);
        double f = std::exp(-0.5 * z * z) / std::sqrt(2 * pi);
        for (int i = 1; i <= problem.m; i++)
            f *= interval((problem.a[i] - s * z) / t, (problem.b[i] - s * z) / t);
        sum += weight * f;
    }
    return sum * h / 3;
}

Problem equicorrelated(int m, double rho, double lower, double upper, const char *name)
{
    // rho is not checked: the fault tests use this builder on purpose with values that give no
    // valid or no regular matrix, such as -0.5 with five variables and 1.0 with three.
    Problem problem;
    problem.m = m;
    problem.name = name;
    for (int i = 1; i <= m; i++) {
        problem.a[i] = lower;
        problem.b[i] = upper;
        for (int j = 1; j <= m; j++)
            problem.r[W * i + j] = i == j ? 1.0 : rho;
    }
    return problem;
}

// Mixed one-sided bounds: odd variables (-inf, u], even ones [l, inf), levels cycling.
Problem mixed_one_sided(int m, double rho)
{
    static const double upper[] = {0.2, 0.6, -0.1, 0.4, 0.0};
    static const double lower[] = {0.1, -0.3, 0.3, -0.2, -0.4};
    Problem problem = equicorrelated(m, rho, 0, 0, "mixed one-sided");
    // The index i / 2 moves on by one for each pair of variables: variable 1 takes upper[0] = 0.2,
    // variable 2 takes lower[1] = -0.3 and variable 3 takes upper[1] = 0.6. The levels repeat
    // after ten variables.
    for (int i = 1; i <= m; i++) {
        if (i % 2 == 1) {
            problem.a[i] = -INFINITY;
            problem.b[i] = upper[(i / 2) % 5];
        } else {
            problem.a[i] = lower[(i / 2) % 5];
            problem.b[i] = INFINITY;
        }
    }
    return problem;
}

// Some variables near certain (upper bound 6.5, variance of the indicator 8e-11) beside
// ordinary ones: predictors of very different scales in one system.
Problem near_certain_beside_ordinary(int m, double rho)
{
    Problem problem = equicorrelated(m, rho, -1, 1, "near certain beside ordinary");
    // Variables 1, 3, 5 and so on get the far bound, so each order has to mix both kinds in its
    // conditioning systems once it is long enough.
    for (int i = 1; i <= m; i += 2) {
        problem.a[i] = -INFINITY;
        problem.b[i] = 6.5;
    }
    return problem;
}

enum Driver { first_order, second_order };

Result run(Driver driver, const Problem &problem, int nsim, double eps)
{
    return driver == first_order ? run_mvn1(problem, nsim, eps) : run_mvn2(problem, nsim, eps);
}

const char *driver_name(Driver driver) { return driver == first_order ? "mvn1" : "mvn2"; }

// Tiny, near-certain and mixed-scale rectangles that once gave NaN, a false 0 or a value
// below 0 with *ifail = 0: each must now be a probability in [0, 1], close to the common-
// factor integral. The tolerances are absolute, as the accuracy of the exact pieces is.
TEST(Drivers, TailsAndNearCertainties)
{
    struct Row {
        Driver driver;
        Problem problem;
        // rho is stated again because the reference integral needs it by itself. It has to equal
        // the value the problem was built with, or the two sides would describe different
        // distributions.
        double rho;
        int nsim;
        double eps, tolerance;
    };
    // The tolerances differ by many powers of ten because the probabilities do: the box (-inf,
    // -5]^5 is checked to 1e-14, where a tolerance fit for ordinary boxes would accept a plain 0.
    const Row rows[] = {
        {first_order, equicorrelated(5, 0.3, -INFINITY, -5, "(-inf, -5]^5"), 0.3, 0, 1e-6, 1e-14},
        {second_order, equicorrelated(5, 0.3, -INFINITY, -5, "(-inf, -5]^5"), 0.3, 0, 1e-6, 1e-14},
        {first_order, equicorrelated(5, 0.3, -INFINITY, -4.5, "(-inf, -4.5]^5"), 0.3, 0, 1e-6, 1e-12},
        {second_order, equicorrelated(5, 0.3, -INFINITY, -4.5, "(-inf, -4.5]^5"), 0.3, 0, 1e-6, 1e-12},
        {first_order, equicorrelated(16, 0.1, -INFINITY, 2, "(-inf, 2]^16"), 0.1, 100, 1e-6, 3e-3},
        {second_order, equicorrelated(16, 0.1, -INFINITY, 2, "(-inf, 2]^16"), 0.1, 20, 1e-6, 1e-4},
        {first_order, equicorrelated(11, 0.3, -INFINITY, 5, "(-inf, 5]^11"), 0.3, 100, 1e-6, 1e-5},
        {second_order, equicorrelated(11, 0.3, -INFINITY, 5, "(-inf, 5]^11"), 0.3, 20, 1e-6, 1e-5},
        {first_order, equicorrelated(3, 0.3, -7, -6, "(-7, -6]^3"), 0.3, 0, 1e-5, 1e-15},
        {second_order, equicorrelated(3, 0.3, -7, -6, "(-7, -6]^3"), 0.3, 0, 1e-5, 1e-5},
        {first_order, mixed_one_sided(19, 0.6), 0.6, 200, 1e-6, 3e-6},
        {second_order, mixed_one_sided(19, 0.6), 0.6, 20, 1e-6, 5e-7},
        {first_order, near_certain_beside_ordinary(6, 0.4), 0.4, 0, 1e-6, 5e-3},
        {second_order, near_certain_beside_ordinary(6, 0.4), 0.4, 0, 1e-6, 1e-3},
    };
    for (const Row &row : rows) {
        const double exact = equicorrelated_probability(row.problem, row.rho);
        // The seed makes the rows with random orders repeatable. It is set for each row, so adding
        // or removing a row does not change the orders of the others.
        std::srand(11);
        const Result result = run(row.driver, row.problem, row.nsim, row.eps);
        const std::string name = std::string(driver_name(row.driver)) + " m = " +
                                 std::to_string(row.problem.m) + " " + row.problem.name;
        EXPECT_EQ(result.ifail, 0) << name;
        EXPECT_GE(result.prob, 0.0) << name;
        EXPECT_LE(result.prob, 1.0) << name;
        EXPECT_NEAR(result.prob, exact, row.tolerance) << name;
        std::printf("%-40s exact %.6e  error %+.2e\n", name.c_str(), exact, result.prob - exact);
    }
}

// Bad input and results that cannot be formed: a fault code, never NaN as a success.
TEST(Drivers, FaultCodes)
{
    struct Row {
        const char *name;
        Driver driver;
        Problem problem;
        int nsim;
        double eps;
        int ifail;
        // An expected NaN stands for a result that must itself be NaN; it cannot be compared with
        // ==, so the loop below treats it separately.
        double prob;  // NaN: a NaN result
        const char *printed;
    };
    const double nan = std::nan("");
    Problem nan_bound = ar1(3, 0.5);
    nan_bound.b[2] = nan;
    Problem nan_bounds = ar1(6, 0.5);
    // A NaN bound is reported as 100 plus the number of a variable. With variables 2 and 4 both
    // affected the expected code is 104, so the last one found is named.
    nan_bounds.a[2] = nan_bounds.a[4] = nan;
    Problem nan_single = ar1(1, 0.0);
    nan_single.a[1] = nan;
    Problem nan_pair = ar1(2, 0.3);
    nan_pair.b[1] = nan;
    Problem nan_correlation = ar1(4, 0.5);
    // The NaN is put in one triangle only, here below the diagonal and above it in the
    // six-variable case, so the check has to look beyond a single triangle or notice the missing
    // symmetry.
    nan_correlation.r[W * 3 + 1] = nan;
    Problem nan_correlation6 = ar1(6, 0.5);
    nan_correlation6.r[W * 2 + 5] = nan;
    Problem beyond_one = ar1(4, 0.5);
    beyond_one.r[W * 2 + 3] = beyond_one.r[W * 3 + 2] = -1.2;
    // Three identical variables: every order conditions on two copies.
    Problem triple = equicorrelated(3, 1.0, -1, 0.5, "three copies");
    // Variable 4 a copy of variable 2: the second order needs triples and sets of four
    // holding both, which the integration refuses as not positive definite.
    Problem second_copies = one_factor(5);
    second_copies.a[4] = second_copies.a[2];
    second_copies.b[4] = second_copies.b[2];
    for (int j = 1; j <= 5; j++)
        second_copies.r[W * 4 + j] = second_copies.r[W * j + 4] = second_copies.r[W * 2 + j];
    second_copies.r[W * 2 + 4] = second_copies.r[W * 4 + 2] = 1.0;
    const Problem box = equicorrelated(5, 0.3, -1, 1, "(-1, 1)^5");
    // Five variables allow a common correlation no lower than -1/4; -0.5 gives the eigenvalue 1 -
    // 4 * 0.5 = -1. Each pair is valid, so the first order, which integrates pairs only, would not
    // meet the problem by itself.
    const Problem negative = equicorrelated(5, -0.5, -1, 1, "common r = -0.5");
    const Problem tiny = equicorrelated(3, 0.3, -7, -6, "(-7, -6]^3");
    // An empty last column means that the driver has to find the fault itself before it
    // integrates, or afterwards without a message. The two rows with a text are refused by mulnor,
    // whose code is passed on.
    const Row rows[] = {
        {"eps 0", second_order, box, 0, 0.0, 2, 0, ""},
        {"eps 0", first_order, box, 0, 0.0, 2, 0, ""},
        {"eps -1e-3", first_order, box, 0, -1e-3, 2, 0, ""},
        {"eps NaN", first_order, box, 0, nan, 2, 0, ""},
        {"eps NaN", second_order, box, 0, nan, 2, 0, ""},
        {"eps inf", second_order, box, 0, INFINITY, 2, 0, ""},
        {"eps inf, one variable", first_order, ar1(1, 0.0), 0, INFINITY, 2, 0, ""},
        {"eps 1e-9 (refused by the integration)", second_order, box, 0, 1e-9, 2, 0,
         "error in mulnor 2\n"},
        {"common r = -0.5", first_order, negative, 0, 1e-6, 4, 0, ""},
        {"common r = -0.5", second_order, negative, 0, 1e-6, 4, 0, ""},
        {"r23 = -1.2", first_order, beyond_one, 0, 1e-6, 4, 0, ""},
        {"NaN correlation", first_order, nan_correlation, 0, 1e-6, 4, 0, ""},
        {"NaN correlation", second_order, nan_correlation6, 0, 1e-6, 4, 0, ""},
        {"NaN bound of variable 2", first_order, nan_bound, 0, 1e-6, 102, nan, ""},
        {"NaN bounds of variables 2, 4", second_order, nan_bounds, 0, 1e-6, 104, nan, ""},
        {"NaN bound, one variable", first_order, nan_single, 0, 1e-6, 101, nan, ""},
        {"NaN bound, two variables", second_order, nan_pair, 0, 1e-6, 101, nan, ""},
        {"nsim < 0", first_order, tiny, -1, 1e-5, 8, 0, ""},
        {"nsim < 0", second_order, box, -3, 1e-6, 8, 0, ""},
        {"every order singular", first_order, triple, 0, 1e-6, 8, 0, ""},
        {"every order singular, random orders", first_order, triple, 30, 1e-6, 8, 0, ""},
        {"a copied variable", second_order, second_copies, 0, 1e-5, 4, 0, "error in mulnor 4\n"},
    };
    for (const Row &row : rows) {
        Result result;
        const std::string printed =
            captured_stdout([&] { result = run(row.driver, row.problem, row.nsim, row.eps); });
        const std::string name = std::string(driver_name(row.driver)) + ", " + row.name;
        EXPECT_EQ(result.ifail, row.ifail) << name;
        // NaN is unequal to itself, so EXPECT_EQ would fail even on the right answer.
        if (std::isnan(row.prob)) {
            EXPECT_TRUE(std::isnan(result.prob)) << name;
        } else {
            EXPECT_EQ(result.prob, row.prob) << name;
            // The driver's own faults carry no error figure; a failed integration its bound.
            if (row.printed[0] == '\0')
                EXPECT_EQ(result.err, 0.0) << name;
            else
                EXPECT_GE(result.err, 0.0) << name;
        }
        EXPECT_EQ(printed, row.printed) << name;
    }
}

// ---- mvnapp ------------------------------------------------------------------------------

TEST(Mvnapp, SameAsTheValueStyleDrivers)
{
    // The problems cover a dimension with averaging for both drivers, one with averaging for mvn1
    // alone, and the two lowest dimensions.
    const Problem problems[] = {ar1(3, 0.5), two_factor(5), one_factor(2), ar1(1, 0.0)};
    for (const Problem &problem : problems) {
        const int m = problem.m;
        // mvnapp takes ordinary zero-based arrays of m values, so the unused element 0 of the
        // Problem tables is dropped.
        std::vector<double> a(problem.a.begin() + 1, problem.a.begin() + 1 + m);
        std::vector<double> b(problem.b.begin() + 1, problem.b.begin() + 1 + m);
        std::vector<double> r;
        // The matrix is repacked without padding: for m = 3 entry (2, 3) moves from element 43 to
        // element 5.
        for (int i = 1; i <= m; i++)
            for (int j = 1; j <= m; j++)
                r.push_back(problem.r[W * i + j]);
        // The value 0 is included because a selector other than 1 is expected to choose the
        // second-order driver.
        for (int iapp : {1, 2, 0}) {
            const int nsim = 0;
            const double eps = 1e-6;
            Result pointer;
            mvnapp(&iapp, &m, a.data(), b.data(), r.data(), &nsim, &eps, &pointer.prob,
                   &pointer.err, &pointer.ifail);
            const Result value = iapp == 1 ? run_mvn1(problem, 0, eps) : run_mvn2(problem, 0, eps);
            EXPECT_EQ(pointer.prob, value.prob) << "iapp = " << iapp << ", m = " << m;
            EXPECT_EQ(pointer.err, value.err);
            EXPECT_EQ(pointer.ifail, value.ifail);
        }
    }
}

// Entry (i, j) comes from r[(i-1) m + (j-1)]: mvn2 for m = 3 reads the lower triangle only,
// so an upper triangle that is no correlation at all does not matter.
TEST(Mvnapp, MatrixLayout)
{
    const int m = 3, iapp = 2, nsim = 0;
    const double eps = 1e-6;
    const double a[3] = {-1, -0.5, -2}, b[3] = {1, 1.5, 0.3};
    // The lower triangle holds r21 = 0.3 at element 3, r31 = -0.2 at element 6 and r32 = 0.4 at
    // element 7. The 5s above the diagonal would be refused as correlations if they were read.
    const double r[9] = {1, 5, 5, 0.3, 1, 5, -0.2, 0.4, 1};
    Result pointer;
    mvnapp(&iapp, &m, a, b, r, &nsim, &eps, &pointer.prob, &pointer.err, &pointer.ifail);
    const double corr[3] = {0.3, -0.2, 0.4};
    const int codes[3] = {2, 2, 2};
    double prob = -1, bound = -1;
    int fault = -1;
    // The reference uses accuracy 1e-5, which mvn2 takes for three variables whatever eps is, so
    // value and bound must agree exactly.
    mulnor(b, a, corr, 1e-5, 3, codes, &prob, &bound, &fault);
    EXPECT_EQ(pointer.ifail, 0);
    EXPECT_EQ(pointer.prob, prob);
    EXPECT_EQ(pointer.err, bound);
}

} // namespace
