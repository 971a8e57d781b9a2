// The quasi-Newton minimiser with everything it depends on handed in: the objective as a
// function pointer with a data pointer, and where its trace and its end messages go.
// Nothing here keeps state between calls or prints on its own, so runs with distinct
// objectives may go on in any number of threads at once. The exported qnmin and grad are
// these functions on the host's fcn(n, b, f), with the trace and messages printed.
#ifndef VELMOR_OPTIM_MINIMISER_H
#define VELMOR_OPTIM_MINIMISER_H

namespace velmor::optim {

// The value at the 1-based point b[1..n] into *value. The minimiser moves b by the
// gradient step and back, so the objective may read b but must not keep it.
struct Objective {
    void (*evaluate)(void *data, int n, double *b, double *value) = nullptr;
    void *data = nullptr;
};

// Where a run reports. With `point` set, every evaluated point of the descent (the start
// and each trial, not the gradient steps) comes with its value, and with `gradient` set
// every gradient formed; `message` receives the text of an end other than convergence
// (one line, no newline). Any of them may be left out.
struct Reporting {
    void (*point)(void *state, double value, int n, const double *b) = nullptr;
    void (*gradient)(void *state, int n, const double *gradient) = nullptr;
    void (*message)(void *state, const char *text) = nullptr;
    void *state = nullptr;
};

// Forward differences (f(b + h e_i) - f) / h into gradient[1..n], b moved by h and back.
void forward_gradient(const Objective &objective, int n, double *b, double *gradient, double f,
                      double h);

// BFGS from b[1..n] with the inverse-Hessian approximation in the rows h[1..n][1..n],
// exactly as qnmin: the end code in *code (0 converged, 1 no parameters, 2 evaluation
// limit maxfn, 3 infeasible start, 4 no storage, 5 gradient not usable), b and *f as qnmin
// leaves them.
void minimise(const Objective &objective, const Reporting &reporting, int n, double *b,
              double **h, double *f, int maxfn, int *code, double step);

} // namespace velmor::optim

#endif
