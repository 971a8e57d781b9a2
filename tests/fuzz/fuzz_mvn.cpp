// Fuzz target of the approximations mvn1 and mvn2, called directly or through mvnapp, for
// m = -1..20 variables (the second order up to 8, and 20 for its size fault), bounds that include infinities, NaN, huge and denormal values,
// correlation matrices of several structures (some singular or indefinite, some with NaN
// or infinite entries), nsim from -1 to 8 (0, all orders, only where that stays cheap:
// m <= 6 for mvn1, m <= 5 for mvn2, or m > 12 where it is rejected) and every kind of
// tolerance (at least 1e-5 for ordinary ones). The random orders come from rand(), which
// is seeded with 1 for every input so each input replays. Sound results: ifail 3 for m
// outside 1..19 or nsim = 0 with m > 12; a fault for a NaN bound, a NaN correlation, a
// clearly indefinite matrix (for m = 2 unless the result is an empty interval's 0) and,
// for m >= 3 (two variables integrate at a fixed accuracy), an eps that is NaN or
// infinite; with ifail 0 a probability in [0, 1] and a finite err >= 0; with ifail 8
// both 0. The caller's arrays stay as they were.
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "mvn";
constexpr int no_order = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const int drawn_m = in.integer(-1, 20);
    const int entry = in.integer(0, 3);  // 0 mvn1, 1 mvn2, 2 mvnapp(1), 3 mvnapp(2)
    const bool second_order = entry == 1 || entry == 3;
    // The second order integrates every triple and quadruple of the variables: beyond 8
    // one call takes many seconds under the sanitizers, so 9..19 fold onto 5..8.
    const int m = second_order && drawn_m > 8 && drawn_m <= 19 ? 5 + drawn_m % 4 : drawn_m;
    const int used = m < 1 ? 0 : m > 19 ? 19 : m;
    const int all_orders_limit = second_order ? 5 : 6;
    int nsim = in.integer(-1, 8);
    if (nsim == 0 && m > all_orders_limit && m <= 12)
        nsim = 1;
    std::vector<double> a(used + 1, 0.0), b(used + 1, 0.0);
    for (int i = 1; i <= used; i++) {
        a[i] = in.bound();
        b[i] = in.bound();
    }
    const Matrix c = correlation_matrix(in, used < 2 ? 2 : used);
    const double eps = in.tolerance(1e-5);

    Case out;
    const char *names[] = {"mvn1", "mvn2", "mvnapp(iapp = 1)", "mvnapp(iapp = 2)"};
    out.add("%s: m = %d, nsim = %d, eps = %.17g\n", names[entry], m, nsim, eps);
    out.values("a", a.data() + 1, used);
    out.values("b", b.data() + 1, used);
    Matrix sized = c;
    sized.m = used;
    out.lower_triangle(sized);

    double prob = -1, err = -1;
    int ifail = -1;
    out.show_input();
    std::srand(1);
    if (entry <= 1) {
        std::vector<double> r(width * width, 0.0);
        for (int i = 1; i <= used; i++)
            for (int j = 1; j <= used; j++)
                r[width * i + j] = c.at(i, j);
        const std::vector<double> a_before = a, b_before = b, r_before = r;
        (entry == 0 ? mvn1 : mvn2)(m, a.data(), b.data(), r.data(), nsim, eps, &prob, &err, &ifail);
        out.expect(unchanged(a_before, a.data()) && unchanged(b_before, b.data()) &&
                       unchanged(r_before, r.data()),
                   target, "the caller's arrays changed");
    } else {
        const int iapp = entry == 2 ? 1 : 2;
        std::vector<double> a0(a.begin() + 1, a.end()), b0(b.begin() + 1, b.end());
        a0.push_back(0.0);
        b0.push_back(0.0);
        std::vector<double> r(used * used + 1, 0.0);
        for (int i = 1; i <= used; i++)
            for (int j = 1; j <= used; j++)
                r[(i - 1) * used + (j - 1)] = c.at(i, j);
        const std::vector<double> a_before = a0, b_before = b0, r_before = r;
        mvnapp(&iapp, &m, a0.data(), b0.data(), r.data(), &nsim, &eps, &prob, &err, &ifail);
        out.expect(unchanged(a_before, a0.data()) && unchanged(b_before, b0.data()) &&
                       unchanged(r_before, r.data()),
                   target, "the caller's arrays changed");
    }
    out.add("-> prob = %.17g, err = %.17g, ifail = %d\n", prob, err, ifail);

    if (m < 1 || m > 19 || (nsim == 0 && m > 12)) {
        out.expect(ifail == 3, target, "m outside 1..19 (or nsim = 0 with m > 12) without ifail 3");
    } else {
        bool nan_bound = false;
        for (int i = 1; i <= m; i++)
            nan_bound = nan_bound || std::isnan(a[i]) || std::isnan(b[i]);
        if (nan_bound)
            out.expect(ifail != 0, target, "a NaN bound accepted");
        if (m >= 3 && (std::isnan(eps) || std::isinf(eps)))
            out.expect(ifail != 0, target, "an eps that is NaN or infinite accepted");
        if (m >= 2 && has_nan(sized))
            out.expect(ifail != 0, target, "a NaN correlation accepted");
        // Two variables are mulnor's pair, which gives 0 for an interval that its
        // truncation leaves empty before it looks at the correlation.
        const bool pair_empty = m == 2 && ifail == 0 && prob == 0;
        if (m >= 2 && clearly_not_psd(sized) && !pair_empty)
            out.expect(ifail != 0, target, "a clearly indefinite correlation matrix accepted");
    }
    if (ifail == 0) {
        out.expect(is_probability(prob), target, "ifail 0 with a probability outside [0, 1]");
        out.expect(std::isfinite(err) && err >= 0, target, "ifail 0 with err not finite and >= 0");
    }
    if (ifail == no_order)
        out.expect(prob == 0 && err == 0, target, "ifail 8 without prob = err = 0");
    out.print_if_asked();
    return 0;
}
