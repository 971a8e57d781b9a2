// Fuzz target of the univariate normal functions pnorms, phi, phistar, alnorm, gauinv and
// the bivariate density phi2, at bounds that include infinities, NaN, huge and denormal
// values. Sound results: a distribution function in [0, 1] (0 and 1 beyond |x| = 40,
// where the tail is far below the smallest double), a density finite and >= 0, NaN for
// a NaN argument, and a quantile that is finite unless *ifault says otherwise (NaN p must
// set it).
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "normal";
constexpr double far_tail = 40;  // Phi(-40) is below the smallest denormal

// A probability for gauinv: a grid value in [0, 1) or one near or beyond its limits.
double probability_argument(Bytes &in)
{
    static const double special[] = {0.0, 1.0, 1e-20, 9.9e-21, 2e-20, 1 - 1e-16, 1 - 1e-20,
                                     1e-300, 4.9406564584124654e-324, nan_value, inf, -inf,
                                     -0.5, 1.5, 0.5, 1e-10, 1 - 1e-10, -0.0, 1e-19, 0.975};
    const int selector = in.byte();
    if (selector >= 236)
        return special[selector - 236];
    return (selector * 256 + in.byte()) / (236.0 * 256);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const double x = in.bound(), y = in.bound(), c = in.bound();
    const int upper = in.integer(0, 1);
    const double p = probability_argument(in), r = in.correlation();

    Case out;
    out.add("x = %.17g, y = %.17g, c = %.17g, upper = %d, p = %.17g, r = %.17g\n", x, y, c,
            upper, p, r);

    const double cdf = pnorms(x);
    out.add("pnorms(x) = %.17g\n", cdf);
    if (std::isnan(x)) {
        out.expect(std::isnan(cdf), target, "pnorms(NaN) is not NaN");
    } else {
        out.expect(is_probability(cdf), target, "pnorms outside [0, 1]");
        out.expect(x < far_tail || cdf == 1, target, "pnorms(x) != 1 for x >= 40");
        out.expect(x > -far_tail || cdf == 0, target, "pnorms(x) != 0 for x <= -40");
    }

    const double density = phi(x);
    out.add("phi(x) = %.17g\n", density);
    out.expect(std::isnan(x) ? std::isnan(density) : std::isfinite(density) && density >= 0,
               target, "phi not a finite non-negative number (or not NaN at NaN)");

    if (std::isfinite(x) && std::isfinite(c)) {
        const double scaled = phistar(x, c);
        out.add("phistar(x, c) = %.17g\n", scaled);
        out.expect(!std::isnan(scaled) && scaled >= 0, target, "phistar NaN or negative");
    }

    const double tail = alnorm(x, upper);
    out.add("alnorm(x, upper) = %.17g\n", tail);
    out.expect(std::isnan(x) ? std::isnan(tail) : is_probability(tail), target,
               "alnorm outside [0, 1] (or not NaN at NaN)");

    int ifault = -1;
    const double quantile = gauinv(p, &ifault);
    out.add("gauinv(p) = %.17g, ifault = %d\n", quantile, ifault);
    out.expect(ifault == 0 || ifault == 1, target, "gauinv's ifault neither 0 nor 1");
    out.expect(ifault != 0 || std::isfinite(quantile), target,
               "gauinv not finite with ifault 0");
    out.expect(!std::isnan(p) || ifault == 1, target, "gauinv(NaN) with ifault != 1");

    if (std::fabs(r) < 1) {
        const double joint = phi2(x, y, r);
        out.add("phi2(x, y, r) = %.17g\n", joint);
        if (std::isnan(x) || std::isnan(y))
            out.expect(std::isnan(joint), target, "phi2 at NaN is not NaN");
        else
            out.expect(std::isfinite(joint) && joint >= 0, target,
                       "phi2 not a finite non-negative number");
    }
    out.print_if_asked();
    return 0;
}
