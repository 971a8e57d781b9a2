// Fuzz target of mulnor and mvnscher for n = -1..8 variables, limits that include
// infinities, NaN, huge and denormal values, every interval code, correlation matrices of
// several structures (some singular or indefinite, some with NaN or infinite entries) and
// every kind of tolerance; n >= 5 keeps eps >= 1e-4 and n <= 4 eps >= 1e-6 so one input
// stays cheap. Sound results: fault 3 for n outside 1..7, fault 2 for an eps that is not
// a finite number above 1e-8, a fault for a NaN limit that the code uses, a NaN
// correlation or a clearly indefinite matrix (unless the truncation left an interval
// empty, which gives 0 first); with fault 0 or 7 a probability in [0, 1] and a finite
// bound >= 0.
// The caller's arrays stay as they were. One input calls one of the two entries.
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "mulnor";
constexpr int work_cap_reached = 7;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const int n = in.integer(-1, 8);
    const int count = n < 1 ? 1 : n;  // arrays of at least one element, exactly n otherwise
    const int used = n < 1 ? 0 : n;
    std::vector<double> upper(count, 0.0), lower(count, 0.0);
    std::vector<int> codes(count, 2);
    for (int i = 0; i < used; i++) {
        codes[i] = in.integer(0, 2);
        lower[i] = in.bound();
        upper[i] = in.bound();
    }
    const Matrix c = correlation_matrix(in, used < 2 ? 2 : used);
    const int correlations = used * (used - 1) / 2;
    std::vector<double> corr(correlations < 1 ? 1 : correlations, 0.0);
    for (int i = 2, slot = 0; i <= used; i++)
        for (int j = 1; j < i; j++)
            corr[slot++] = c.at(i, j);
    const double eps = in.tolerance(used >= 5 ? 1e-4 : 1e-6);
    const std::vector<double> upper_before = upper, lower_before = lower, corr_before = corr;
    const std::vector<int> codes_before = codes;

    Case out;
    out.add("n = %d, eps = %.17g, codes = (", n, eps);
    for (int i = 0; i < used; i++)
        out.add(i == 0 ? "%d" : ", %d", codes[i]);
    out.add(")\n");
    out.values("lower", lower.data(), used);
    out.values("upper", upper.data(), used);
    out.values("corr (r21, r31, r32, ...)", corr.data(), correlations);
    out.add("matrix structure: %s\n", c.structure);

    const bool by_address = in.flag();
    out.show_input();
    double prob = -1, bound = -1;
    int fault = -1;
    if (by_address)
        mvnscher(upper.data(), lower.data(), corr.data(), &eps, &n, codes.data(), &prob, &bound,
                 &fault);
    else
        mulnor(upper.data(), lower.data(), corr.data(), eps, n, codes.data(), &prob, &bound,
               &fault);
    out.add("%s -> prob = %.17g, bound = %.17g, fault = %d\n", by_address ? "mvnscher" : "mulnor",
            prob, bound, fault);

    out.expect(unchanged(upper_before, upper.data()) && unchanged(lower_before, lower.data()) &&
                   unchanged(corr_before, corr.data()) && codes == codes_before,
               target, "the caller's arrays changed");

    if (n < 1 || n > 7) {
        out.expect(fault == 3, target, "n outside 1..7 without fault 3");
    } else {
        bool nan_limit = false;
        for (int i = 0; i < n; i++)
            nan_limit = nan_limit || (codes[i] != 1 && std::isnan(lower[i])) ||
                        (codes[i] != 0 && std::isnan(upper[i]));
        Matrix sized = c;
        sized.m = n;
        if (!(std::isfinite(eps) && eps > 1e-8))
            out.expect(fault != 0, target, "eps not a finite number above 1e-8 accepted");
        if (nan_limit)
            out.expect(fault != 0, target, "a NaN limit in use accepted");
        if (has_nan(sized))
            out.expect(fault != 0, target, "a NaN correlation accepted");
        // An interval left empty by the truncation gives 0 (fault 0, bound eps) before the
        // matrix is factorised; otherwise an indefinite matrix must be reported.
        const bool empty_interval = fault == 0 && prob == 0 && bound == eps;
        if (clearly_not_psd(sized) && !empty_interval)
            out.expect(fault != 0, target, "a clearly indefinite correlation matrix accepted");
    }
    if (fault == 0) {
        out.expect(is_probability(prob), target, "fault 0 with a probability outside [0, 1]");
        out.expect(std::isfinite(bound) && bound >= 0, target, "fault 0 with a bound not finite");
    }
    if (fault == work_cap_reached) {
        out.expect(is_probability(prob), target, "fault 7 with a probability outside [0, 1]");
        out.expect(std::isfinite(bound) && bound >= 0, target, "fault 7 with a bound not finite");
    }
    out.print_if_asked();
    return 0;
}
