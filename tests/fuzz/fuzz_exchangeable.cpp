// Fuzz target of the exchangeable entries: the rectangle probability (exchmvn, r_exchmvn)
// and its derivatives with respect to one bound (emvnd, r_emvnd) and to the common
// correlation (emvndrh, r_emvndrh), for m = -1..24 variables, bounds that include
// infinities, NaN, huge and denormal values, correlations in and out of [0, 1) and every
// kind of tolerance. Sound results: with 0 <= rho < 1, a positive finite eps and no NaN
// bound, a probability in [0, 1] and finite derivatives; with a NaN argument or an eps
// that is not a positive finite number, NaN; otherwise (rho outside [0, 1), m < 1) NaN
// or a sound value. The caller's bounds stay as they were, and the value-style and
// pointer-style entries agree bit for bit. (An argument that an entry does not read, such
// as the other bound of the differentiated variable, may be NaN.)
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "exchangeable";
constexpr int largest_dimension = 24;

bool same(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const int m = in.integer(-1, largest_dimension);
    const int count = m < 0 ? 0 : m;
    // 1-based copies for the value-style entries, 0-based ones for the pointer-style ones.
    std::vector<double> lower1(count + 1, 0.0), upper1(count + 1, 0.0);
    for (int i = 1; i <= count; i++) {
        lower1[i] = in.bound();
        upper1[i] = in.bound();
    }
    const double rho = in.correlation();
    const double eps = in.tolerance(1e-6);
    const int k = count == 0 ? 1 : in.integer(1, count);
    const int ksign = in.flag() ? 1 : -1;
    std::vector<double> lower0(lower1.begin() + 1, lower1.end()),
        upper0(upper1.begin() + 1, upper1.end());
    lower0.push_back(0.0);  // keeps data() valid for m <= 0
    upper0.push_back(0.0);
    const std::vector<double> lower1_before = lower1, upper1_before = upper1,
                              lower0_before = lower0, upper0_before = upper0;

    Case out;
    out.add("m = %d, rho = %.17g, eps = %.17g, k = %d, ksign = %d\n", m, rho, eps, k, ksign);
    out.values("lower", lower1.data() + 1, count);
    out.values("upper", upper1.data() + 1, count);

    out.show_input();
    const double probability = exchmvn(m, lower1.data(), upper1.data(), rho, eps);
    const double bound_derivative = count == 0 ? 0.0
                                               : emvnd(m, lower1.data(), upper1.data(), rho, k,
                                                       ksign, eps);
    const double rho_derivative = emvndrh(m, lower1.data(), upper1.data(), rho, eps);
    double r_probability = 0, r_bound_derivative = 0, r_rho_derivative = 0;
    r_exchmvn(&m, lower0.data(), upper0.data(), &rho, &eps, &r_probability);
    if (count > 0)
        r_emvnd(&m, lower0.data(), upper0.data(), &rho, &k, &ksign, &eps, &r_bound_derivative);
    r_emvndrh(&m, lower0.data(), upper0.data(), &rho, &eps, &r_rho_derivative);
    out.add("exchmvn = %.17g, emvnd = %.17g, emvndrh = %.17g\n", probability, bound_derivative,
            rho_derivative);
    out.add("r_exchmvn = %.17g, r_emvnd = %.17g, r_emvndrh = %.17g\n", r_probability,
            r_bound_derivative, r_rho_derivative);

    out.expect(unchanged(lower1_before, lower1.data()) && unchanged(upper1_before, upper1.data()) &&
                   unchanged(lower0_before, lower0.data()) &&
                   unchanged(upper0_before, upper0.data()),
               target, "an entry changed the caller's bounds");
    out.expect(same(probability, r_probability) && same(bound_derivative, r_bound_derivative) &&
                   same(rho_derivative, r_rho_derivative),
               target, "value-style and pointer-style entries disagree");

    // The bound derivative does not read the other bound of variable k, and with no
    // variables rho is not read either.
    bool nan_bound = false, nan_bound_read_by_emvnd = false;
    for (int i = 1; i <= count; i++) {
        nan_bound = nan_bound || std::isnan(lower1[i]) || std::isnan(upper1[i]);
        const bool lower_read = i != k || ksign == -1, upper_read = i != k || ksign != -1;
        nan_bound_read_by_emvnd = nan_bound_read_by_emvnd || (lower_read && std::isnan(lower1[i])) ||
                                  (upper_read && std::isnan(upper1[i]));
    }
    const bool eps_ok = std::isfinite(eps) && eps > 0;
    const bool rho_ok = rho >= 0 && rho < 1;
    const bool nan_rho = std::isnan(rho) && count > 0;
    if (nan_bound || nan_rho || !eps_ok) {
        out.expect(std::isnan(probability) && std::isnan(rho_derivative), target,
                   "probability or correlation derivative not NaN for a NaN argument or an eps "
                   "that is not positive and finite");
        if (nan_bound_read_by_emvnd || nan_rho || !eps_ok)
            out.expect(count == 0 || std::isnan(bound_derivative), target,
                       "bound derivative not NaN for a NaN argument or an eps that is not "
                       "positive and finite");
    } else if (rho_ok && m >= 1) {
        out.expect(is_probability(probability), target, "probability outside [0, 1] or NaN");
        out.expect(std::isfinite(bound_derivative), target, "bound derivative not finite");
        out.expect(std::isfinite(rho_derivative), target, "correlation derivative not finite");
    } else {
        out.expect(std::isnan(probability) || is_probability(probability), target,
                   "probability neither NaN nor in [0, 1]");
        out.expect(!std::isinf(bound_derivative) && !std::isinf(rho_derivative), target,
                   "infinite derivative");
    }
    out.print_if_asked();
    return 0;
}
