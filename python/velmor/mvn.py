"""Rectangle probabilities P(lower < X < upper) of a zero-mean normal vector X with a
correlation or covariance matrix, by the fitting engine's rectangle-probability entries.

The engine picks the method by dimension and structure: the normal function (1 variable),
bivariate and trivariate integrals (2, 3), the one-factor integral (exchangeable and
one-factor matrices), the Markov recursion (AR(1) in the given order), else separation of
variables integrated by randomized lattice rules to abseps / releps, with random shifts
drawn from seed (a fixed default, so the same call gives the same result). method names
one of these, or one of libvelmor.so's methods of probability() ("exchangeable",
"general", "approx1", "approx2"), which take a correlation matrix only.

One rectangle (1-D bounds) gives one MvnResult; rectangles as rows of 2-D bounds go to the
batch entry, which checks the matrix and detects its structure once and spreads the
rectangles over threads (results never depend on the thread count); with a matrix per
rectangle (3-D corr or cov) they go to the entry of (rectangle, matrix) pairs. The fields
of a batch result are numpy arrays when numpy is installed, lists otherwise. ctypes
releases the interpreter lock while the engine runs.

mvn_cdf_gradient gives, with the probability, its derivatives by every bound and every
correlation of one rectangle or of a batch sharing one correlation matrix, by
conditioning on one variable (bounds) or two (correlations, Plackett's identity): each
conditional probability is a rectangle probability of the other variables with a
covariance matrix the whole batch shares, so each variable and each pair costs one batch
of the engine; numpy arrays out (numpy is needed).

Limits: any dimension for the engine, whose lattice method spends at most max_points
integrand evaluations (a tolerance not met then gives a ToleranceWarning); libvelmor.so's
general method takes at most 7 variables, its approximations 19, one call per rectangle
under that library's process-wide lock.
"""

import array
import collections
import ctypes
import math
import operator
import warnings

from . import _checks
from . import _engine
from .probability import probability as _old_probability
from ._library import VelmorError

MvnResult = collections.namedtuple("MvnResult", "value log_value error method points code")
MvnResult.__doc__ = """A rectangle probability (or, for a batch, arrays of them, one per row).

value: P(lower < X < upper); log_value: its log, accurate where value underflows (-inf
when it is 0); error: the estimated absolute error of value; method: the name of the method
that ran; points: integrand evaluations of the lattice method (0 for the others); code: 0,
or 51 when the tolerance was not met within max_points (value and error are then the last
estimate)."""

OLD_METHODS = ("exchangeable", "general", "approx1", "approx2")
METHODS = tuple(_engine.MVN_METHODS) + OLD_METHODS
MESSAGE_SIZE = 512
UINT64_MAX = 2 ** 64 - 1
SMALLEST_OLD_EPS = 1e-8  # absolute tolerances of the general method and the approximations
_BAD_INPUT = (_engine.E_NOT_FINITE, _engine.E_ARGUMENT, _engine.E_NOT_PSD)


class ToleranceWarning(UserWarning):
    """A rectangle probability did not meet its tolerance within max_points: its value and
    error are the last estimate."""


def _depth(value):
    """0 for a number, 1 for a sequence of numbers, 2 for rows of them, ..."""
    depth = 0
    value = _checks._plain(value)
    while _checks.is_sequence(value):
        depth += 1
        if len(value) == 0:
            break
        value = _checks._plain(value[0])
    return depth


def _bound_rows(name, values):
    """Rows of bounds (+-inf allowed, no NaN) of one length, from 1-D or 2-D values."""
    values = _checks._plain(values)
    if _depth(values) == 1:
        return [_checks.vector(name, values, allow_infinite=True)]
    if _depth(values) != 2:
        raise ValueError("%s must be a sequence of numbers, or rows of them (one rectangle per "
                         "row), not %r" % (name, values))
    rows = [_checks.vector("%s[%d]" % (name, i), row, allow_infinite=True)
            for i, row in enumerate(values)]
    for i, row in enumerate(rows):
        if len(row) != len(rows[0]):
            raise ValueError("%s: row %d has %d bounds, row 0 has %d" %
                             (name, i, len(row), len(rows[0])))
    return rows


def _rectangles(lower, upper):
    """(count, n, lower rows, upper rows, batch): a 1-D side is repeated for every row of a
    2-D other side."""
    batch = _depth(lower) == 2 or _depth(upper) == 2
    a, b = _bound_rows("lower", lower), _bound_rows("upper", upper)
    if len(a) == 1 and len(b) > 1 and _depth(lower) == 1:
        a = a * len(b)
    if len(b) == 1 and len(a) > 1 and _depth(upper) == 1:
        b = b * len(a)
    if len(a) != len(b):
        raise ValueError("upper has %d rows (rectangles), lower has %d" % (len(b), len(a)))
    n = len(a[0]) if a else 0
    if n == 0:
        raise ValueError("lower and upper must have at least one element")
    for r, (row_a, row_b) in enumerate(zip(a, b)):
        where = "[%d]" % r if batch else ""
        if len(row_b) != len(row_a):
            raise ValueError("upper%s has %d elements, lower%s has %d" %
                             (where, len(row_b), where, len(row_a)))
        for i, (lo, up) in enumerate(zip(row_a, row_b)):
            if lo > up:
                raise ValueError("lower%s[%d] = %r lies above upper%s[%d] = %r" %
                                 (where, i, lo, where, i, up))
    return len(a), n, a, b, batch


def _plain_rows(values):
    """(rows or None for 1-D, width, entries as an array of float) when values are plain
    numbers (int or float, no NaN), flat or in rows of one width, as numpy's tolist()
    gives them; None otherwise, and the checked path then says what is wrong. Many
    rectangles are read at C speed this way."""
    values = _checks._plain(values)
    if type(values) not in (list, tuple) or not values:
        return None
    rows = None
    if all(type(row) in (list, tuple) for row in values):
        widths = set(map(len, values))
        if len(widths) != 1:
            return None
        rows = len(values)
        values = [v for row in values for v in row]
    if not all(type(v) is float or type(v) is int for v in values):
        return None
    try:
        entries = array.array("d", values)
    except OverflowError:
        return None
    if any(map(math.isnan, entries)):
        return None
    return rows, len(entries) // (rows or 1), entries


def _flat_rectangles(lower, upper):
    """(count, n, lower, upper, batch) with the bounds flat, row-major: quickly for plain
    numbers in order, else by _rectangles, whose errors name the element at fault."""
    a, b = _plain_rows(lower), _plain_rows(upper)
    if a is not None and b is not None and a[1] == b[1] and a[1] > 0:
        count = max(a[0] or 1, b[0] or 1)
        if a[0] in (None, count) and b[0] in (None, count):
            n = a[1]
            lower_flat = a[2] if a[0] == count else a[2] * count
            upper_flat = b[2] if b[0] == count else b[2] * count
            if not any(map(operator.gt, lower_flat, upper_flat)):
                return count, n, lower_flat, upper_flat, a[0] is not None or b[0] is not None
    count, n, a, b, batch = _rectangles(lower, upper)
    return count, n, [v for row in a for v in row], [v for row in b for v in row], batch


def _square(name, rows, n):
    """An n x n matrix of finite numbers as a flat row-major list (symmetry, the diagonal
    and definiteness are the engine's checks)."""
    rows = _checks.matrix(name, rows, n, n)
    return [v for row in rows for v in row]


def _matrices(name, matrix, count, n):
    """(flat row-major entries, one matrix per rectangle) from a number (the exchangeable
    correlation), an n x n matrix, or count matrices of n x n."""
    depth = _depth(matrix)
    if depth == 0:
        if name != "corr":
            raise ValueError("cov must be an n x n matrix, not %r" % (matrix,))
        rho = _checks.number(name, matrix)
        return [1.0 if i == j else rho for i in range(n) for j in range(n)], False
    if depth == 2:
        return _square(name, matrix, n), False
    if depth != 3:
        raise ValueError("%s must be an n x n matrix, or one per rectangle (count x n x n)"
                         % name)
    matrix = _checks._plain(matrix)
    if len(matrix) != count:
        raise ValueError("%s holds %d matrices for %d rectangles" % (name, len(matrix), count))
    flat = []
    for k, one in enumerate(matrix):
        flat.extend(_square("%s[%d]" % (name, k), one, n))
    return flat, True


def _options(abseps, releps, seed, method, max_points, threads):
    options = _engine.MvnOptions()
    _engine.call("velmor_mvn_default_options", options)
    for name, value in (("abseps", abseps), ("releps", releps)):
        value = _checks.number(name, value)
        if value < 0:
            raise ValueError("%s must be >= 0, not %r" % (name, value))
        setattr(options, name, value)
    if seed is not None:
        options.seed = _checks.integer("seed", seed, 0, UINT64_MAX)
    if max_points is not None:
        options.max_points = _checks.integer("max_points", max_points, 1, UINT64_MAX)
    if threads is not None:
        options.threads = _checks.integer("threads", threads, 0, _checks.INT_MAX)
    options.method = _engine.MVN_METHODS[method]
    return options


def _as_result(fields, batch):
    """The MvnResult of one rectangle, or of arrays (numpy when it is installed)."""
    if not batch:
        return MvnResult(*[column[0] for column in fields])
    try:
        import numpy
    except ImportError:
        return MvnResult(*fields)
    return MvnResult(*[numpy.array(column) for column in fields])


def _log(value):
    return math.log(value) if value > 0 else -math.inf


def _old_method(a, b, corr, cov, method, abseps, releps, batch):
    if cov is not None:
        raise ValueError("method=%r takes a correlation matrix (corr), not cov" % method)
    if _depth(corr) == 3:
        raise ValueError("method=%r takes one correlation matrix for every rectangle" % method)
    if method == "exchangeable":
        eps = releps if releps > 0 else None
    elif not SMALLEST_OLD_EPS < abseps < 1:
        raise ValueError("abseps must lie in (%g, 1) for method=%r, not %r" %
                         (SMALLEST_OLD_EPS, method, abseps))
    else:
        eps = abseps
    fields = ([], [], [], [], [], [])
    for row_a, row_b in zip(a, b):
        result = _old_probability(row_a, row_b, corr, method=method, eps=eps)
        for column, value in zip(fields, (result.value, _log(result.value), result.error,
                                          result.method, 0, 0)):
            column.append(value)
    return _as_result(fields, batch)


def _fault(code, argument, message):
    if code in _BAD_INPUT:
        raise ValueError("%s: %s" % (argument, message))
    raise VelmorError("rectangle probability: %s (code %d)" % (message, code))


def _argument_of(message, matrix_name):
    """The argument an engine message is about, by the first name it mentions."""
    names = [(message.find(word), word) for word in ("lower", "upper", "abseps", "releps",
                                                     "seed", "max_points", "threads",
                                                     "method", "matrix")]
    found = sorted((at, word) for at, word in names if at >= 0)
    if not found:
        return matrix_name
    word = found[0][1]
    return matrix_name if word == "matrix" else word


def mvn_cdf(lower, upper, corr=None, abseps=1e-6, releps=0.0, seed=None, method="auto",
            cov=None, max_points=None, threads=None):
    """P(lower < X < upper) for a zero-mean normal vector X.

    lower, upper: n bounds each (lists or numpy arrays, +-inf allowed), or rows of them,
    one rectangle per row (a 1-D side is used for every row of the other). corr: the
    n x n correlation matrix (a number stands for the exchangeable one), or one per
    rectangle (count x n x n); cov: a covariance matrix (or one per rectangle) in place
    of corr, the bounds then on the variables' own scale (a variable of variance 0 is
    the constant 0). abseps, releps: the absolute and relative tolerance of the lattice
    method (met when either is; the other methods are accurate to about 1e-14); seed: of
    its random shifts (None: the engine's fixed default); max_points: integrand
    evaluations it may spend (None: 2^25). method: "auto" (by dimension and structure),
    "normal", "bivariate", "trivariate", "factor", "markov", "lattice", or
    libvelmor.so's "exchangeable" (relative tolerance releps, or 1e-8 when 0), "general"
    (n <= 7) and "approx1", "approx2" (n <= 19), absolute tolerance abseps above 1e-8,
    as probability() computes them (one call per rectangle).
    threads: for a batch, 0 or None for every core.

    Returns MvnResult(value, log_value, error, method, points, code). ValueError names
    the argument at fault (shapes, NaN, lower > upper, a matrix that is not symmetric,
    not a correlation or not positive semi-definite, options out of range); VelmorError
    carries the engine's message for its other faults. A tolerance not met within
    max_points gives a ToleranceWarning and the last estimate."""
    if method not in METHODS:
        raise ValueError("method must be one of %s, not %r" %
                         (", ".join(repr(name) for name in METHODS), method))
    if (corr is None) == (cov is None):
        raise ValueError("give corr or cov (exactly one of them)")
    if method in OLD_METHODS:
        count, n, a, b, batch = _rectangles(lower, upper)
        return _old_method(a, b, corr, cov, method, _checks.number("abseps", abseps),
                           _checks.number("releps", releps), batch)

    count, n, a, b, batch = _flat_rectangles(lower, upper)

    name = "corr" if cov is None else "cov"
    entries, per_rectangle = _matrices(name, corr if cov is None else cov, count, n)
    batch = batch or per_rectangle
    options = _options(abseps, releps, seed, method, max_points, threads)
    kind = _engine.MVN_CORRELATION if cov is None else _engine.MVN_COVARIANCE
    lower_array = _engine.doubles(a)
    upper_array = _engine.doubles(b)
    matrix_array = _engine.doubles(entries)
    results = (_engine.MvnResult * count)()
    message = ctypes.create_string_buffer(MESSAGE_SIZE)
    if per_rectangle:
        code = _engine.call("velmor_mvn_probability_pairs", count, n, lower_array, upper_array,
                            matrix_array, kind, options, results, message, MESSAGE_SIZE)
    elif batch:
        code = _engine.call("velmor_mvn_probability_batch", count, n, lower_array, upper_array,
                            matrix_array, kind, options, results, message, MESSAGE_SIZE)
    else:
        code = _engine.call("velmor_mvn_probability", n, lower_array, upper_array, matrix_array,
                            kind, options, results, message, MESSAGE_SIZE)
    text = _engine.text(message.value)
    if code not in (0, _engine.E_TOLERANCE):
        _fault(code, _argument_of(text, name), text)

    names = {}
    fields = ([], [], [], [], [], [])
    for result in results:
        if result.method not in names:
            names[result.method] = _engine.text(_engine.call("velmor_mvn_method_name",
                                                             result.method))
        for column, value in zip(fields, (result.value, result.log_value, result.error,
                                          names[result.method], result.points, result.code)):
            column.append(value)
    missed = sum(1 for c in fields[5] if c == _engine.E_TOLERANCE)
    if missed:
        what = ("%d of %d rectangles" % (missed, count)) if batch else "the rectangle"
        warnings.warn("velmor: %s did not meet the tolerance within max_points = %d; value "
                      "and error are the last estimate" % (what, options.max_points),
                      ToleranceWarning, stacklevel=2)
    return _as_result(fields, batch)


MvnGradient = collections.namedtuple(
    "MvnGradient", "value error upper upper_error lower lower_error corr corr_error")
MvnGradient.__doc__ = """A rectangle probability with its derivatives (numpy arrays; for a
batch each field gains a first axis, one entry per rectangle).

value, error: P(lower < X < upper) and its estimated absolute error; upper, lower: n
derivatives by the bounds (0 at an infinite bound); corr: n x n, symmetric, entry (j, k)
the derivative by the correlation r_jk = r_kj taken as one parameter (0 on the diagonal);
each *_error the estimated absolute error of its derivatives (the conditional
probabilities' errors times their densities)."""


def _numpy():
    try:
        import numpy
    except ImportError:
        raise ImportError("mvn_cdf_gradient needs numpy") from None
    return numpy


def _conditional_probabilities(numpy, lower, upper, corr, given, values, options):
    """(P, error) per rectangle of the variables other than those in given, conditioned on
    X[given] = values (rows x len(given)): the rectangles shifted by the conditional mean
    corr[o, g] corr[g, g]^-1 values, with the conditional covariance
    corr[o, o] - corr[o, g] corr[g, g]^-1 corr[g, o] shared by all of them."""
    rows, n = lower.shape
    others = [i for i in range(n) if i not in given]
    if not others:
        return numpy.ones(rows), numpy.zeros(rows)
    cross = corr[numpy.ix_(others, given)]
    weights = numpy.linalg.solve(corr[numpy.ix_(given, given)], cross.T).T
    mean = values @ weights.T
    covariance = corr[numpy.ix_(others, others)] - weights @ cross.T
    covariance = 0.5 * (covariance + covariance.T)
    diagonal = numpy.arange(len(others))
    covariance[diagonal, diagonal] = numpy.maximum(covariance[diagonal, diagonal], 0.0)
    result = mvn_cdf(lower[:, others] - mean, upper[:, others] - mean, cov=covariance,
                     **options)
    return numpy.asarray(result.value, float), numpy.asarray(result.error, float)


def mvn_cdf_gradient(lower, upper, corr, abseps=1e-6, releps=0.0, seed=None,
                     max_points=None, threads=None):
    """P(lower < X < upper) for a zero-mean normal vector X with correlation matrix corr,
    and its derivatives by every bound and every correlation, for one rectangle or a
    batch of rectangles (rows of lower and upper) sharing corr.

    By conditioning: dP/d upper[k] = phi(upper[k]) P(the other variables in their bounds
    | X_k = upper[k]), the lower bound with the opposite sign; dP/d r_jk sums
    s_j s_k phi2(x_j, x_k; r_jk) P(the others in their bounds | X_j = x_j, X_k = x_k) over
    the four corners x_j in {lower[j], upper[j]}, x_k in {lower[k], upper[k]} (s = +1 at
    an upper bound, -1 at a lower one; infinite corners add 0), Plackett's identity. The
    conditional probabilities are rectangle probabilities of n - 1 and n - 2 variables
    with covariance matrices shared by the whole batch, computed by mvn_cdf in one batch
    per variable and per pair (n + n (n - 1) / 2 + 1 batches). abseps, releps, seed,
    max_points and threads are mvn_cdf's, for every one of them.

    lower, upper: as for mvn_cdf (n bounds, or rows of them); corr: an n x n correlation
    matrix or a number (the exchangeable one). Returns MvnGradient of numpy arrays
    (numpy is needed). ValueError as mvn_cdf's, and for corr given per rectangle or a
    correlation of +-1 (the derivative by it does not exist)."""
    numpy = _numpy()
    if _depth(corr) == 3:
        raise ValueError("corr: mvn_cdf_gradient takes one correlation matrix for every "
                         "rectangle")
    options = dict(abseps=abseps, releps=releps, seed=seed, max_points=max_points,
                   threads=threads)
    count, n, a, b, batch = _flat_rectangles(lower, upper)
    lower_rows = numpy.array(a, float).reshape(count, n)
    upper_rows = numpy.array(b, float).reshape(count, n)
    whole = mvn_cdf(lower_rows, upper_rows, corr, **options)
    r = numpy.array(_matrices("corr", corr, count, n)[0], float).reshape(n, n)
    value = numpy.asarray(whole.value, float)
    error = numpy.asarray(whole.error, float)
    for j in range(n):
        for k in range(j):
            if abs(r[j, k]) >= 1.0:
                raise ValueError("corr[%d][%d] = %r: the derivative by a correlation of +-1 "
                                 "does not exist" % (j, k, r[j, k]))

    gradients = {side: (numpy.zeros((count, n)), numpy.zeros((count, n)))
                 for side in ("upper", "lower")}
    for k in range(n):
        for side, sign, bound in (("upper", 1.0, upper_rows), ("lower", -1.0, lower_rows)):
            x = bound[:, k]
            finite = numpy.isfinite(x)
            if not finite.any():
                continue
            p, p_error = _conditional_probabilities(
                numpy, lower_rows[finite], upper_rows[finite], r, [k], x[finite, None],
                options)
            density = numpy.exp(-0.5 * x[finite] ** 2) / math.sqrt(2 * math.pi)
            gradients[side][0][finite, k] = sign * density * p
            gradients[side][1][finite, k] = density * p_error

    corr_gradient = numpy.zeros((count, n, n))
    corr_error = numpy.zeros((count, n, n))
    for j in range(n):
        for k in range(j):
            rho = r[j, k]
            scale = 1.0 / (2 * math.pi * math.sqrt(1 - rho * rho))
            for sign_j, xj_rows in ((1.0, upper_rows), (-1.0, lower_rows)):
                for sign_k, xk_rows in ((1.0, upper_rows), (-1.0, lower_rows)):
                    xj, xk = xj_rows[:, j], xk_rows[:, k]
                    finite = numpy.isfinite(xj) & numpy.isfinite(xk)
                    if not finite.any():
                        continue
                    values = numpy.column_stack((xj[finite], xk[finite]))
                    p, p_error = _conditional_probabilities(
                        numpy, lower_rows[finite], upper_rows[finite], r, [j, k], values,
                        options)
                    quadratic = (xj[finite] ** 2 - 2 * rho * xj[finite] * xk[finite]
                                 + xk[finite] ** 2) / (1 - rho * rho)
                    density = scale * numpy.exp(-0.5 * quadratic)
                    corr_gradient[finite, j, k] += sign_j * sign_k * density * p
                    corr_error[finite, j, k] += density * p_error
            corr_gradient[:, k, j] = corr_gradient[:, j, k]
            corr_error[:, k, j] = corr_error[:, j, k]

    fields = (value, error, gradients["upper"][0], gradients["upper"][1],
              gradients["lower"][0], gradients["lower"][1], corr_gradient, corr_error)
    if not batch:
        fields = tuple(field[0] for field in fields)
    return MvnGradient(*fields)
