// Fuzz target of qnmin on a small objective of n = -1..4 parameters chosen by the input:
// a weighted quadratic sum(w_i (b_i - c_i)^2) plus a coupling term s b_1 b_2, with
// optional barriers (a value such as 1e10, 1e308, +inf or NaN outside a box) and an
// optional region b_1 > t where the value is NaN, -inf or huge. Start points, centres,
// weights and box limits include infinities, NaN, huge and denormal values; the
// difference step h includes 0, negative, NaN, infinite and 1e308; maxfn runs from -1 up.
// Sound results: an end code 0..5; 1 exactly when n <= 0; with maxfn <= 0 the start
// point unchanged; with an ordinary end code (0, 2) a finite b and a finite *f; with the
// gradient fault (5) a finite b; and with 2 or 5 *f the objective's value at the returned b.
#include "fuzz_input.h"

#include "velmor.h"

using namespace velmor_fuzz;

namespace {

constexpr const char *target = "qnmin";
constexpr int largest_parameters = 4;
constexpr int converged = 0, no_parameters = 1, too_many_evaluations = 2,
              gradient_not_finite = 5, largest_end_code = 5;

// The objective of the current input.
struct Objective {
    double weight[largest_parameters + 1];
    double centre[largest_parameters + 1];
    double coupling;
    bool barrier;
    double box_low, box_high, barrier_value;
    bool region;
    double region_start, region_value;
};
Objective objective;

void evaluate(int n, double *b, double *value)
{
    const Objective &o = objective;
    if (o.barrier)
        for (int i = 1; i <= n; i++)
            if (!(b[i] >= o.box_low && b[i] <= o.box_high)) {
                *value = o.barrier_value;
                return;
            }
    if (o.region && b[1] > o.region_start) {
        *value = o.region_value;
        return;
    }
    double sum = 0;
    for (int i = 1; i <= n; i++)
        sum += o.weight[i] * (b[i] - o.centre[i]) * (b[i] - o.centre[i]);
    if (n >= 2)
        sum += o.coupling * b[1] * b[2];
    *value = sum;
}

bool all_finite(int n, const double *v)
{
    for (int i = 1; i <= n; i++)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const int n = in.integer(-1, largest_parameters);
    const int used = n < 1 ? 0 : n;
    Objective &o = objective;
    std::vector<double> b(largest_parameters + 1, 0.0);
    for (int i = 1; i <= used; i++) {
        b[i] = in.bound();
        o.centre[i] = in.bound();
        static const double weights[] = {1, 2, 0.5, 10, 0.01, 0, -1, 1e300, 1e-300, 100};
        o.weight[i] = in.pick(weights);
    }
    o.coupling = in.integer(0, 3) == 0 ? in.correlation() : 0;
    o.barrier = in.flag();
    o.box_low = in.bound();
    o.box_high = in.bound();
    static const double barrier_values[] = {1e10, 1e9, 1e308, inf, nan_value, 1e300};
    o.barrier_value = in.pick(barrier_values);
    o.region = in.integer(0, 3) == 0;
    o.region_start = in.bound();
    static const double region_values[] = {nan_value, -inf, 1e308, -1e308, inf};
    o.region_value = in.pick(region_values);
    static const double steps[] = {1e-5, 1e-3, 1e-7, 0.0,   -1e-5, nan_value,
                                   inf,  1e308, 4.9406564584124654e-324, 1e-300, 0.1, 1e-5};
    const double h = in.pick(steps);
    static const int limits[] = {-1, 0, 1, 2, 3, 5, 10, 50, 200, 1000, 20};
    const int maxfn = limits[in.byte() % (sizeof limits / sizeof limits[0])];

    Case out;
    out.add("n = %d, h = %.17g, maxfn = %d\n", n, h, maxfn);
    out.values("start b", b.data() + 1, used);
    out.values("centre c", o.centre + 1, used);
    out.values("weight w", o.weight + 1, used);
    out.add("coupling s = %.17g\n", o.coupling);
    if (o.barrier)
        out.add("barrier %.17g outside [%.17g, %.17g]\n", o.barrier_value, o.box_low, o.box_high);
    if (o.region)
        out.add("value %.17g where b_1 > %.17g\n", o.region_value, o.region_start);

    out.show_input();
    const std::vector<double> start = b;
    double **hinv = dmatrix(largest_parameters + 1, largest_parameters + 1);
    if (hinv == nullptr)
        return 0;
    double f = -12345.0;
    int code = -1;
    qnmin(n, b.data(), hinv, &f, maxfn, &code, 0, evaluate, h);
    std::free(hinv[0]);
    std::free(hinv);
    out.values("-> b", b.data() + 1, used);
    out.add("-> f = %.17g, code = %d\n", f, code);

    out.expect(code >= converged && code <= largest_end_code, target, "end code outside 0..5");
    out.expect((n <= 0) == (code == no_parameters), target, "end code 1 not exactly for n <= 0");
    if (maxfn <= 0)
        out.expect(unchanged(start, b.data()), target, "maxfn <= 0 moved b");
    if (code == converged || code == too_many_evaluations)
        out.expect(all_finite(n, b.data()) && std::isfinite(f), target,
                   "b or f not finite with end code 0 or 2");
    if (code == gradient_not_finite)
        out.expect(all_finite(n, b.data()), target, "b not finite with end code 5");
    if (code == too_many_evaluations || code == gradient_not_finite) {
        double at_b = 0;
        evaluate(n, b.data(), &at_b);
        out.add("objective at the returned b = %.17g\n", at_b);
        out.expect(at_b == f, target, "f is not the value at the returned b (end code 2 or 5)");
    }
    out.print_if_asked();
    return 0;
}
