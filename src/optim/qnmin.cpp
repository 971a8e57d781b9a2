// Quasi-Newton minimisation of a function known only by its values.
//   qnmin  BFGS variable-metric method: forward-difference gradients, direction -H g,
//          backtracking line search (first step min(0.5/|t|, 1), shortened by 0.2) with a
//          sufficient-decrease test, BFGS update of the inverse-Hessian approximation H,
//          which is reset to the identity when a direction is not a descent direction or
//          a step gives no positive curvature. Stops when every parameter moves by less
//          than 1e-5 (absolute) or the evaluation limit is reached.
//   grad   forward differences with one absolute step h for every parameter.
//   fint   integer part of a double, truncated toward zero.
// A value that is not a number is infeasible at the start point and never accepted at a
// trial point, so every run ends through an end code; evaluations are always counted.
// The last accepted point is kept exactly as it was evaluated (grad moves b by h and back,
// which may round it): a run that stops at the evaluation limit (end code 2) or on a
// gradient it cannot use (end code 5: an element not finite, from a step h of 0 or NaN,
// an overflowing difference or an accepted value of -inf; or a step so large that taking
// it back leaves some parameter 1e-5 (relative beyond 1 in size) or more away from its
// point, as h = 1e308 does)
// hands back that point with its value in *f, so b and *f always belong together. Only
// the convergence stop (end code 0) leaves b at its last, unevaluated trial point, within
// 1e-5 of the accepted one in every parameter.
// The run itself is minimise (minimiser.h): the objective comes with a data pointer and the
// trace and end messages go to the caller's functions, or nowhere; qnmin and grad wrap it
// with the host's fcn(n, b, f) and print the trace (trace = 1) and messages on stdout.
#include "velmor.h"

#include "minimiser.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmor::optim {
namespace {

constexpr double infeasible_value = 1e308;   // start values above this are rejected
constexpr double unchanged_step = 1e-5;      // a parameter moving less counts as unchanged
constexpr double first_step_length = 0.5;    // first trial step, as a length along t
constexpr double sufficient_decrease = 0.0001;
constexpr double step_shrink = 0.2;

enum EndCode { converged = 0, no_parameters = 1, too_many_evaluations = 2, infeasible_start = 3,
               no_storage = 4, gradient_not_finite = 5 };

void print_point(void *, double value, int n, const double *b)
{
    std::printf("curr val %8.4f at ", value);
    for (int i = 1; i <= n; i++)
        std::printf(" %8.4f", b[i]);
    std::putchar('\n');
}

void print_gradient(void *, int n, const double *gradient)
{
    std::printf("grad vec:");
    for (int i = 1; i <= n; i++)
        std::printf(" %11.4f", gradient[i]);
    std::putchar('\n');
}

void print_message(void *, const char *text) { std::puts(text); }

void report_point(const Reporting &reporting, double value, int n, const double *b)
{
    if (reporting.point != nullptr)
        reporting.point(reporting.state, value, n, b);
}

void report_gradient(const Reporting &reporting, int n, const double *gradient)
{
    if (reporting.gradient != nullptr)
        reporting.gradient(reporting.state, n, gradient);
}

void report_message(const Reporting &reporting, const char *text)
{
    if (reporting.message != nullptr)
        reporting.message(reporting.state, text);
}

void set_identity(int n, double **h)
{
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++)
            h[i][j] = 0;
    for (int i = 1; i <= n; i++)
        h[i][i] = 1;
}

// The five working vectors of one run, 1-based, released together.
struct Workspace {
    double *saved_point = nullptr;     // point of the current iteration; later H y
    double *saved_gradient = nullptr;  // gradient there; later the gradient change y
    double *gradient = nullptr;
    double *direction = nullptr;       // search direction t; later the step taken
    double *accepted = nullptr;        // last accepted point, as evaluated into *f

    bool allocate(int n)
    {
        const size_t count = static_cast<size_t>(n) + 1;
        saved_point = static_cast<double *>(std::malloc(count * sizeof(double)));
        saved_gradient = static_cast<double *>(std::malloc(count * sizeof(double)));
        gradient = static_cast<double *>(std::malloc(count * sizeof(double)));
        direction = static_cast<double *>(std::malloc(count * sizeof(double)));
        accepted = static_cast<double *>(std::malloc(count * sizeof(double)));
        return saved_point && saved_gradient && gradient && direction && accepted;
    }
    ~Workspace()
    {
        std::free(saved_point);
        std::free(saved_gradient);
        std::free(gradient);
        std::free(direction);
        std::free(accepted);
    }
};

void copy_point(int n, const double *from, double *to)
{
    for (int i = 1; i <= n; i++)
        to[i] = from[i];
}

// A gradient the run can go on with: every element finite, and b back at the point it
// was formed for, each parameter within 1e-5 (relative beyond 1 in size). grad takes h
// back off by subtraction, which rounds by far less unless h dwarfs b (h = 1e308 turns
// 0.25 into 0).
bool gradient_usable(int n, const double *gradient, const double *b, const double *accepted)
{
    for (int i = 1; i <= n; i++) {
        const double tolerance = unchanged_step * std::fmax(1.0, std::fabs(accepted[i]));
        if (!std::isfinite(gradient[i]) || !(std::fabs(b[i] - accepted[i]) < tolerance))
            return false;
    }
    return true;
}

// End code 5: b goes back to the last accepted point, whose value *f holds.
void stop_on_gradient(const Reporting &reporting, int n, const double *accepted, double *b,
                      int *code)
{
    copy_point(n, accepted, b);
    *code = gradient_not_finite;
    report_message(reporting, "qnmin: gradient not finite");
}

// The host's objective fcn(n, b, f), called through an Objective.
struct HostObjective {
    void (*fcn)(int, double *, double *);
};

void evaluate_host(void *data, int n, double *b, double *value)
{
    static_cast<const HostObjective *>(data)->fcn(n, b, value);
}

} // namespace

void forward_gradient(const Objective &objective, int n, double *b, double *gradient, double f,
                      double h)
{
    for (int i = 1; i <= n; i++) {
        b[i] = b[i] + h;
        double f1;
        objective.evaluate(objective.data, n, b, &f1);
        gradient[i] = (f1 - f) / h;
        b[i] = b[i] - h;
    }
}

void minimise(const Objective &objective, const Reporting &reporting, int n, double *b,
              double **h, double *f, int maxfn, int *code, double step)
{
    if (n <= 0) {
        *code = no_parameters;
        report_message(reporting, " np out of range");
        return;
    }
    Workspace work;
    if (!work.allocate(n)) {
        *code = no_storage;
        report_message(reporting, "qnmin: insufficient storage");
        return;
    }
    double *const saved = work.saved_point;
    double *const saved_g = work.saved_gradient;
    double *const g = work.gradient;
    double *const t = work.direction;
    double *const accepted = work.accepted;

    copy_point(n, b, accepted);
    objective.evaluate(objective.data, n, b, f);
    report_point(reporting, *f, n, b);
    // A start outside the space (a parameter that is not finite) is as infeasible as a
    // start whose value is not finite: no step or difference can be taken from it.
    bool start_finite = true;
    for (int i = 1; i <= n; i++)
        start_finite = start_finite && std::isfinite(accepted[i]);
    if (*f > infeasible_value || std::isnan(*f) || !start_finite) {
        *code = infeasible_start;
        report_message(reporting, "**Initial point infeasible");
        return;
    }
    if (!std::isfinite(*f)) {  // -inf: no difference can be formed from it
        stop_on_gradient(reporting, n, accepted, b, code);
        return;
    }
    forward_gradient(objective, n, b, g, *f, step);
    report_gradient(reporting, n, g);
    if (!gradient_usable(n, g, b, accepted)) {
        stop_on_gradient(reporting, n, accepted, b, code);
        return;
    }
    int evaluations = n + 1;

    bool reset = true;
    for (;;) {
        if (reset)
            set_identity(n, h);
        reset = false;

        for (int i = 1; i <= n; i++) {
            saved[i] = b[i];
            saved_g[i] = g[i];
        }

        // Direction t = -H g, its slope along g and its squared length.
        double slope = 0, length2 = 0;
        for (int i = 1; i <= n; i++) {
            double hg = 0;
            for (int j = 1; j <= n; j++)
                hg = hg + h[i][j] * g[j];
            t[i] = -hg;
            slope = slope + t[i] * g[i];
            length2 = length2 + t[i] * t[i];
        }
        if (slope > 0) {  // not a descent direction: steepest descent from here
            reset = true;
            continue;
        }

        const double length = std::sqrt(length2);
        double s = length == 0 ? 1 : min(first_step_length / length, 1);
        double trial;
        for (;;) {
            int unchanged = 0;
            for (int i = 1; i <= n; i++) {
                b[i] = saved[i] + s * t[i];
                if (std::fabs(b[i] - saved[i]) < unchanged_step)
                    unchanged++;
            }
            if (unchanged == n) {
                if (maxfn <= 0) {
                    // No evaluations were allowed beyond the start: b stays where it was.
                    copy_point(n, accepted, b);
                    *code = too_many_evaluations;
                    report_message(reporting, "qnmin: too many function evaluations");
                    return;
                }
                *code = converged;
                return;
            }
            objective.evaluate(objective.data, n, b, &trial);
            report_point(reporting, trial, n, b);
            evaluations++;
            if (evaluations >= maxfn) {
                copy_point(n, accepted, b);
                *code = too_many_evaluations;
                report_message(reporting, "qnmin: too many function evaluations");
                return;
            }
            // Not a number compares false: such a trial is never accepted.
            if (trial < *f + sufficient_decrease * s * slope)
                break;
            s = s * step_shrink;
        }

        if (!std::isfinite(trial)) {  // -inf passes the test but gives no gradient
            stop_on_gradient(reporting, n, accepted, b, code);
            return;
        }
        *f = trial;
        copy_point(n, b, accepted);
        forward_gradient(objective, n, b, g, trial, step);
        report_gradient(reporting, n, g);
        if (!gradient_usable(n, g, b, accepted)) {
            stop_on_gradient(reporting, n, accepted, b, code);
            return;
        }
        evaluations += n;

        // t becomes the step taken, saved_g the gradient change y.
        double d1 = 0;
        for (int i = 1; i <= n; i++) {
            t[i] = s * t[i];
            saved_g[i] = g[i] - saved_g[i];
            d1 = d1 + t[i] * saved_g[i];
        }
        if (d1 <= 0) {
            reset = true;
            continue;
        }

        // BFGS update of H with v = H y kept in the saved-point vector.
        double *const v = saved;
        double *const dy = saved_g;
        double vy = 0;
        for (int i = 1; i <= n; i++) {
            double hy = 0;
            for (int j = 1; j <= n; j++)
                hy = hy + h[i][j] * dy[j];
            v[i] = hy;
        }
        for (int i = 1; i <= n; i++)
            vy = vy + v[i] * dy[i];
        const double d2 = 1 + vy / d1;
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= n; j++)
                h[i][j] = h[i][j] - (t[i] * v[j] + v[i] * t[j] - d2 * t[i] * t[j]) / d1;
    }
}

} // namespace velmor::optim

using namespace velmor::optim;

extern "C" {

double fint(double v) { return v >= 0 ? std::floor(v) : -std::floor(-v); }

void grad(int n, double *b, double *gradient, double f, void (*fcn)(int, double *, double *),
          double h)
{
    HostObjective host{fcn};
    forward_gradient(Objective{&evaluate_host, &host}, n, b, gradient, f, h);
}

void qnmin(int n, double *b, double **h, double *f, int maxfn, int *code, int trace,
           void (*fcn)(int, double *, double *), double step)
{
    HostObjective host{fcn};
    Reporting printed;
    if (trace == 1) {
        printed.point = &print_point;
        printed.gradient = &print_gradient;
    }
    printed.message = &print_message;
    minimise(Objective{&evaluate_host, &host}, printed, n, b, h, f, maxfn, code, step);
}

} // extern "C"
