"""Rectangle probabilities P(lower_i < X_i < upper_i, i = 1..m) of a normal vector X with
zero means, unit variances and correlation matrix corr, and their derivatives.

Methods, chosen by probability() unless named:
  "exchangeable"  exact one-factor integral (Romberg over the common factor on [-6, 6]),
                  for a matrix with one common correlation 0 <= rho < 1, any m;
  "general"       nested numerical integration with a guaranteed error bound, m <= 7;
  "approx1", "approx2"
                  first- or second-order conditional-expectation approximations averaged
                  over orders of the variables, m <= 19 (exact up to m = 2 and m = 4).
Bounds may be +-inf. Components are counted from 0, as Python indexes lists.
"""

import collections
import math
import warnings

from . import _checks
from . import _library as lib

Probability = collections.namedtuple("Probability", "value error method")
Probability.__doc__ = """A rectangle probability: value, error figure, method used.

error is, by method: exchangeable: eps * value plus 2e-9, the normal mass of the common
factor beyond +-6 that the integral leaves out; general: the error bound the integration
reached; approx1/approx2: the standard deviation of the approximation over the orders
used (a spread, not a bound), or the integration's bound where the method is exact."""

Derivative = collections.namedtuple("Derivative", "value method")

GENERAL_LIMIT = 7      # variables of the general method
APPROX_LIMIT = 19      # variables of the approximations (tables of width 20)
ALL_ORDERS_LIMIT = 12  # all orders are counted in a 32-bit int: m! <= 2^31 - 1
DEFAULT_ALL_ORDERS = 7  # by default all orders up to this dimension, beyond it ...
DEFAULT_RANDOM_ORDERS = 2000  # ... this many random orders
FAR = 40.0  # |bound| beyond which the normal density and tail vanish in double precision
CUT_MASS = 2 * 9.865876450376946e-10  # P(|T| > 6): the common factor's mass left out

_FAULTS = {
    1: "the accuracy eps is too large for its normal quantile",
    2: "the accuracy eps must be above 1e-8",
    3: "the dimension is outside the method's range",
    4: "the correlation matrix is not positive definite",
    5: "the numerical integration gave up",
    6: "working storage could not be had",
}


def _fault_text(fault):
    return _FAULTS.get(fault, "fault indicator %d" % fault)


def _exchangeable_rho(r):
    """The common correlation when every off-diagonal entry is the same, else None."""
    m = len(r)
    if m == 1:
        return 0.0
    rho = r[1][0]
    for i in range(m):
        for j in range(i):
            if r[i][j] != rho:
                return None
    return rho


def _order(order):
    if order not in (1, 2):
        raise ValueError("order must be 1 or 2, not %r" % (order,))
    return order


def _nsim(nsim, dimension):
    """Orders for the approximations: 0 (all) or a positive count of random orders."""
    if nsim is None:
        return 0 if dimension <= DEFAULT_ALL_ORDERS else DEFAULT_RANDOM_ORDERS
    nsim = _checks.integer("nsim", nsim, 0, _checks.INT_MAX)
    if nsim == 0 and dimension > ALL_ORDERS_LIMIT:
        raise ValueError("nsim = 0 (all orders) needs at most %d variables, here %d; give a "
                         "number of random orders" % (ALL_ORDERS_LIMIT, dimension))
    return nsim


def _accuracy(eps, default, exclusive_low):
    if eps is None:
        return default
    eps = _checks.number("eps", eps)
    if not exclusive_low < eps < 1:
        raise ValueError("eps must lie in (%g, 1), not %r" % (exclusive_low, eps))
    return eps


def _warn_messages(text):
    for line in text.splitlines():
        if line.strip():
            warnings.warn("velmor: " + line.strip(), RuntimeWarning, stacklevel=3)


def _choose(method, m, rho, order):
    exchangeable = rho is not None and 0.0 <= rho < 1.0
    if method in (None, "auto"):
        if exchangeable:
            return "exchangeable"
        if m <= GENERAL_LIMIT:
            return "general"
        if m <= APPROX_LIMIT:
            return "approx%d" % order
        raise ValueError("lower, upper: at most %d variables for a general correlation "
                         "matrix, here %d" % (APPROX_LIMIT, m))
    if method == "exchangeable":
        if not exchangeable:
            raise ValueError("corr: the exchangeable method needs one common correlation "
                             "0 <= rho < 1 off the diagonal")
        return method
    if method == "general":
        if m > GENERAL_LIMIT:
            raise ValueError("lower, upper: the general method takes at most %d variables, "
                             "here %d" % (GENERAL_LIMIT, m))
        return method
    if method in ("approx1", "approx2"):
        if m > APPROX_LIMIT:
            raise ValueError("lower, upper: the approximations take at most %d variables, "
                             "here %d" % (APPROX_LIMIT, m))
        return method
    raise ValueError("method must be 'auto', 'exchangeable', 'general', 'approx1' or "
                     "'approx2', not %r" % (method,))


def probability(lower, upper, corr, method="auto", order=1, nsim=None, eps=None):
    """P(lower_i < X_i < upper_i) for a standard normal vector with correlation corr.

    lower, upper: sequences of m numbers (+-inf allowed, lower <= upper); corr: the m x m
    correlation matrix, or one number for an exchangeable matrix. method: "auto" picks
    exchangeable, then general (m <= 7), then the approximation of the given order
    (1 or 2, m <= 19). nsim: random orders for the approximations (default: all orders
    up to 7 variables, 2000 random orders beyond; 0 = all orders, m <= 12). eps:
    tolerance: relative for exchangeable (default 1e-8), absolute accuracy for the others
    (default 1e-6, above 1e-8). Returns Probability(value, error, method)."""
    a, b = _checks.bounds(lower, upper)
    m = len(a)
    r = _checks.correlation("corr", corr, m)
    order = _order(order)
    chosen = _choose(method, m, _exchangeable_rho(r), order)
    if any(lo == up for lo, up in zip(a, b)):
        return Probability(0.0, 0.0, chosen)  # a side of length 0: an empty rectangle

    if chosen == "exchangeable":
        eps = _accuracy(eps, 1e-8, 0.0)
        rho = _exchangeable_rho(r)
        result = lib.ctypes.c_double()
        with lib.lock:
            lib.entry("r_exchmvn")(lib.by_ref_int(m), lib.doubles(a), lib.doubles(b),
                                   lib.by_ref_double(rho), lib.by_ref_double(eps),
                                   lib.ctypes.byref(result))
        value = result.value
        return Probability(value, eps * abs(value) + CUT_MASS, chosen)

    eps = _accuracy(eps, 1e-6, 1e-8)
    prob, err, fault = lib.ctypes.c_double(), lib.ctypes.c_double(), lib.ctypes.c_int(-1)
    if chosen == "general":
        # Interval codes: 0 = [lower, inf), 1 = (-inf, upper], 2 = [lower, upper]. An end
        # that its code ignores is passed as 0; a variable open at both ends is (-inf, FAR]
        # (the integration truncates far inside FAR).
        codes, lo_in, up_in = [], [], []
        for lo, up in zip(a, b):
            if math.isinf(lo) and math.isinf(up):
                codes.append(1), lo_in.append(0.0), up_in.append(FAR)
            elif math.isinf(up):
                codes.append(0), lo_in.append(lo), up_in.append(0.0)
            elif math.isinf(lo):
                codes.append(1), lo_in.append(0.0), up_in.append(up)
            else:
                codes.append(2), lo_in.append(lo), up_in.append(up)
        packed = [r[i][j] for i in range(m) for j in range(i)]
        with lib.lock, lib.capture_stdout() as printed:
            lib.entry("mvnscher")(lib.doubles(up_in), lib.doubles(lo_in), lib.doubles(packed),
                                  lib.by_ref_double(eps), lib.by_ref_int(m), lib.ints(codes),
                                  lib.ctypes.byref(prob), lib.ctypes.byref(err),
                                  lib.ctypes.byref(fault))
    else:
        nsim = _nsim(nsim, m)
        full = [r[i][j] for i in range(m) for j in range(m)]
        iapp = 1 if chosen == "approx1" else 2
        with lib.lock, lib.capture_stdout() as printed:
            lib.entry("mvnapp")(lib.by_ref_int(iapp), lib.by_ref_int(m), lib.doubles(a),
                                lib.doubles(b), lib.doubles(full), lib.by_ref_int(nsim),
                                lib.by_ref_double(eps), lib.ctypes.byref(prob),
                                lib.ctypes.byref(err), lib.ctypes.byref(fault))
    _warn_messages(printed.text)
    if fault.value == 1 and chosen != "general":
        return Probability(0.0, 0.0, chosen)  # empty rectangle
    if fault.value != 0:
        raise lib.VelmorError("%s method: %s (fault %d)" %
                              (chosen, _fault_text(fault.value), fault.value))
    if math.isnan(prob.value):
        raise lib.VelmorError("%s method: no order of the variables gave an approximation"
                              % chosen)
    return Probability(prob.value, err.value, chosen)


def _finite_copy(values):
    """Infinite bounds as +-FAR, where every density and tail term is 0 in double
    precision: the derivative formulas multiply densities by bounds (0 * inf)."""
    return [max(-FAR, min(FAR, v)) for v in values]


def _index(name, value, m):
    return _checks.integer(name, value, 0, m - 1)


def _derivative_result(name, chosen, fault, value):
    if fault not in (0, 1):  # 1: an empty conditional rectangle, whose term is 0
        raise lib.VelmorError("%s: %s (fault %d)" % (name, _fault_text(fault), fault))
    if math.isnan(value):
        raise lib.VelmorError("%s: no order of the variables gave an approximation" % name)
    return Derivative(value, chosen)


def bound_derivative(lower, upper, corr, k, bound="upper", method="auto", order=1, nsim=None,
                     eps=None):
    """Derivative of the rectangle probability with respect to upper[k] (bound="upper")
    or lower[k] (bound="lower"), k counted from 0.

    method: "auto" takes the exact exchangeable integral when corr has one common
    correlation 0 <= rho < 1, else conditioning on variable k with the conditional
    probability from the approximation of the given order ("approx1", exact up to 3
    variables; "approx2", exact up to 5). nsim and eps as for probability(), counted for
    the m - 1 conditional variables. A derivative with respect to an infinite bound is 0.
    Returns Derivative(value, method)."""
    a, b = _checks.bounds(lower, upper)
    m = len(a)
    r = _checks.correlation("corr", corr, m)
    k = _index("k", k, m)
    if bound not in ("upper", "lower"):
        raise ValueError("bound must be 'upper' or 'lower', not %r" % (bound,))
    order = _order(order)
    rho = _exchangeable_rho(r)
    if method in (None, "auto"):
        chosen = "exchangeable" if rho is not None and 0.0 <= rho < 1.0 else "approx%d" % order
    elif method in ("exchangeable", "approx1", "approx2"):
        chosen = _choose(method, m, rho, order)
    else:
        raise ValueError("method must be 'auto', 'exchangeable', 'approx1' or 'approx2', "
                         "not %r" % (method,))
    if chosen != "exchangeable" and m < 2:
        raise ValueError("lower, upper: the conditioning method needs at least 2 variables")
    if math.isinf(b[k] if bound == "upper" else a[k]):
        return Derivative(0.0, chosen)
    sign = 1 if bound == "upper" else -1
    result = lib.ctypes.c_double()
    if chosen == "exchangeable":
        eps = _accuracy(eps, 1e-8, 0.0)
        with lib.lock:
            lib.entry("r_emvnd")(lib.by_ref_int(m), lib.doubles(a), lib.doubles(b),
                                 lib.by_ref_double(rho), lib.by_ref_int(k + 1),
                                 lib.by_ref_int(sign), lib.by_ref_double(eps),
                                 lib.ctypes.byref(result))
        return Derivative(result.value, chosen)
    eps = _accuracy(eps, 1e-6, 1e-8)
    nsim = _nsim(nsim, m - 1)
    fault = lib.ctypes.c_int(0)
    name = "r_mvndu" if chosen == "approx1" else "r_mvndu2"
    full = [r[i][j] for i in range(m) for j in range(m)]
    with lib.lock, lib.capture_stdout() as printed:
        lib.entry(name)(lib.by_ref_int(m), lib.doubles(_finite_copy(a)),
                        lib.doubles(_finite_copy(b)), lib.doubles(full),
                        lib.by_ref_int(sign * (k + 1)), lib.by_ref_int(nsim),
                        lib.by_ref_double(eps), lib.ctypes.byref(fault),
                        lib.ctypes.byref(result))
    _warn_messages(printed.text)
    return _derivative_result("bound_derivative", chosen, fault.value, result.value)


def corr_derivative(lower, upper, corr, j, k, order=1, nsim=None, eps=None):
    """Derivative of the rectangle probability with respect to the correlation
    corr[j][k] (= corr[k][j]; j != k, counted from 0), the other correlations held fixed.

    By conditioning on variables j and k (m >= 2); the conditional probabilities of the
    other m - 2 variables come from the approximation of the given order (exact up to
    4 variables for order 1, 6 for order 2). A bound of variable j or k at or beyond +-6
    counts as infinite: its density terms are dropped. Returns Derivative(value, method)."""
    a, b = _checks.bounds(lower, upper)
    m = len(a)
    if m < 2:
        raise ValueError("lower, upper: a correlation needs at least 2 variables")
    r = _checks.correlation("corr", corr, m)
    j = _index("j", j, m)
    k = _index("k", k, m)
    if j == k:
        raise ValueError("j and k must name two different variables, both are %d" % j)
    order = _order(order)
    if m > APPROX_LIMIT:
        raise ValueError("lower, upper: at most %d variables, here %d" % (APPROX_LIMIT, m))
    chosen = "approx%d" % order
    eps = _accuracy(eps, 1e-6, 1e-8)
    nsim = _nsim(nsim, m - 2)
    result, fault = lib.ctypes.c_double(), lib.ctypes.c_int(0)
    name = "r_mvndrh" if order == 1 else "r_mvndrh2"
    full = [r[i][c] for i in range(m) for c in range(m)]
    with lib.lock, lib.capture_stdout() as printed:
        lib.entry(name)(lib.by_ref_int(m), lib.doubles(_finite_copy(a)),
                        lib.doubles(_finite_copy(b)), lib.doubles(full),
                        lib.by_ref_int(j + 1), lib.by_ref_int(k + 1), lib.by_ref_int(nsim),
                        lib.by_ref_double(eps), lib.ctypes.byref(fault),
                        lib.ctypes.byref(result))
    _warn_messages(printed.text)
    return _derivative_result("corr_derivative", chosen, fault.value, result.value)


def rho_derivative(lower, upper, rho, eps=None):
    """Derivative of the exchangeable rectangle probability with respect to its common
    correlation rho, 0 <= rho < 1 (at 0 the limit from above), by the exact one-factor
    integral with relative tolerance eps (default 1e-8). Returns Derivative(value,
    "exchangeable")."""
    a, b = _checks.bounds(lower, upper)
    m = len(a)
    rho = _checks.number("rho", rho)
    if not 0.0 <= rho < 1.0:
        raise ValueError("rho must lie in [0, 1), not %r" % rho)
    eps = _accuracy(eps, 1e-8, 0.0)
    result = lib.ctypes.c_double()
    with lib.lock:
        lib.entry("r_emvndrh")(lib.by_ref_int(m), lib.doubles(_finite_copy(a)),
                               lib.doubles(_finite_copy(b)), lib.by_ref_double(rho),
                               lib.by_ref_double(eps), lib.ctypes.byref(result))
    return Derivative(result.value, "exchangeable")
