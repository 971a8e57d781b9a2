// Fuzz target of bivnor, P(X > a, Y > b) for a standard bivariate normal pair with
// correlation r, at limits that include infinities, NaN, huge and denormal values and
// correlations at, near and beyond +-1. Sound results: NaN when an argument is NaN;
// exactly -1 when |r| > 1; otherwise a probability in [0, 1] that is also no larger than
// either marginal tail (checked with a margin of 1e-6, so only gross errors count).
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "bivnor";
constexpr double tail_accuracy = 1e-6;  // far above the accuracy of bivnor and alnorm

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const double a = in.bound(), b = in.bound(), r = in.correlation();

    const double value = bivnor(a, b, r);
    Case out;
    out.add("bivnor(a = %.17g, b = %.17g, r = %.17g) = %.17g\n", a, b, r, value);
    if (std::isnan(a) || std::isnan(b) || std::isnan(r)) {
        out.expect(std::isnan(value), target, "NaN argument without a NaN result");
    } else if (std::fabs(r) > 1) {
        out.expect(value == -1, target, "|r| > 1 without the result -1");
    } else {
        out.expect(is_probability(value), target, "result outside [0, 1]");
        const double tail_a = alnorm(a, 1), tail_b = alnorm(b, 1);
        out.expect(value <= tail_a + tail_accuracy && value <= tail_b + tail_accuracy, target,
                   "result above a marginal tail P(X > a) or P(Y > b)");
    }
    out.print_if_asked();
    return 0;
}
