// Fuzz target of the derivatives of general rectangle probabilities, r_mvndu and r_mvndu2
// (with respect to one bound) and r_mvndrh and r_mvndrh2 (with respect to one
// correlation), for m = -1..20 variables, bounds that include infinities, NaN, huge and
// denormal values, correlation matrices of several structures, variable numbers inside
// and (rarely) outside 1..m, nsim from -1 to 5 (0, all orders, only where that stays
// cheap: m <= 6, or m > 13 where it is rejected) and every kind of tolerance (at least 1e-5
// for ordinary ones). rand() is seeded with 1 for every input. Sound results: with
// *ifail 0 (it is set to 0 before the call) a finite derivative; ifail 3 with
// *deriv = 0 for a dimension or variable number outside its range. The caller's arrays
// stay as they were.
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "derivatives";
constexpr int argument_fault = 3;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const int entry = in.integer(0, 3);  // 0 r_mvndu, 1 r_mvndu2, 2 r_mvndrh, 3 r_mvndrh2
    const bool correlation_derivative = entry >= 2;
    const int m = in.integer(-1, 20);
    const int used = m < 1 ? 0 : m > 19 ? 19 : m;
    std::vector<double> a(used + 1, 0.0), b(used + 1, 0.0);  // 0-based, one spare slot
    for (int i = 0; i < used; i++) {
        a[i] = in.bound();
        b[i] = in.bound();
    }
    const Matrix c = correlation_matrix(in, used < 2 ? 2 : used);
    std::vector<double> r(used * used + 1, 0.0);
    for (int i = 1; i <= used; i++)
        for (int j = 1; j <= used; j++)
            r[(i - 1) * used + (j - 1)] = c.at(i, j);
    const int span = used < 1 ? 1 : used;
    const bool out_of_range = in.integer(0, 15) == 0;
    int j = 1 + in.byte() % span, k = 1 + in.byte() % span;
    if (!correlation_derivative && in.flag())
        k = -k;
    if (correlation_derivative && j == k && !out_of_range)
        k = k % span + 1;
    if (out_of_range)
        k = in.flag() ? 0 : used + 1;
    int nsim = in.integer(-1, 5);
    if (nsim == 0 && m > 6 && m <= 13)
        nsim = 1;
    const double eps = in.tolerance(1e-5);
    const std::vector<double> a_before = a, b_before = b, r_before = r;

    Case out;
    const char *names[] = {"r_mvndu", "r_mvndu2", "r_mvndrh", "r_mvndrh2"};
    if (correlation_derivative)
        out.add("%s: m = %d, j = %d, k = %d, nsim = %d, eps = %.17g\n", names[entry], m, j, k,
                nsim, eps);
    else
        out.add("%s: m = %d, k = %d, nsim = %d, eps = %.17g\n", names[entry], m, k, nsim, eps);
    out.values("a", a.data(), used);
    out.values("b", b.data(), used);
    Matrix sized = c;
    sized.m = used;
    out.lower_triangle(sized);

    int ifail = 0;
    double deriv = -12345.0;
    out.show_input();
    std::srand(1);
    switch (entry) {
    case 0:
        r_mvndu(&m, a.data(), b.data(), r.data(), &k, &nsim, &eps, &ifail, &deriv);
        break;
    case 1:
        r_mvndu2(&m, a.data(), b.data(), r.data(), &k, &nsim, &eps, &ifail, &deriv);
        break;
    case 2:
        r_mvndrh(&m, a.data(), b.data(), r.data(), &j, &k, &nsim, &eps, &ifail, &deriv);
        break;
    default:
        r_mvndrh2(&m, a.data(), b.data(), r.data(), &j, &k, &nsim, &eps, &ifail, &deriv);
        break;
    }
    out.add("-> deriv = %.17g, ifail = %d\n", deriv, ifail);

    out.expect(unchanged(a_before, a.data()) && unchanged(b_before, b.data()) &&
                   unchanged(r_before, r.data()),
               target, "the caller's arrays changed");
    const int smallest = correlation_derivative ? 2 : 1;
    const int variable = k < 0 ? -k : k;
    const bool arguments_bad = m < smallest || m > 19 || variable < 1 || variable > m ||
                               (correlation_derivative && (j == k || j < 1 || j > m));
    if (arguments_bad)
        out.expect(ifail == argument_fault && deriv == 0, target,
                   "a dimension or variable number out of range without ifail 3 and deriv 0");
    if (ifail == 0)
        out.expect(std::isfinite(deriv), target, "ifail 0 with a derivative that is not finite");
    out.print_if_asked();
    return 0;
}
