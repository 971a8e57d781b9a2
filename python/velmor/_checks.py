"""Argument checks shared by the probability and fitting functions.

Everything a caller passes is turned into plain Python lists of float or int here (or,
for the columns of a data set, arrays of float, checked quickly when they hold plain
finite numbers), so numpy arrays (or any sequence) are accepted without numpy being
needed. Each failure is a ValueError that names the argument."""

import array
import math

INT_MAX = 2 ** 31 - 1


def _plain(value):
    """A numpy array becomes nested lists; other values pass unchanged."""
    tolist = getattr(value, "tolist", None)
    if tolist is not None and not isinstance(value, (str, bytes)):
        return tolist()
    return value


def is_sequence(value):
    value = _plain(value)
    return not isinstance(value, (str, bytes, dict)) and hasattr(value, "__len__") and \
        hasattr(value, "__iter__")


def number(name, value, allow_infinite=False):
    """One real number: a finite one, or +-inf when allowed; never NaN, text or bool-like
    containers."""
    value = _plain(value)
    if isinstance(value, (str, bytes)) or is_sequence(value):
        raise ValueError("%s must be a number, not %r" % (name, value))
    try:
        result = float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError("%s must be a number, not %r" % (name, value)) from None
    if math.isnan(result):
        raise ValueError("%s must not be NaN" % name)
    if math.isinf(result) and not allow_infinite:
        raise ValueError("%s must be finite, not %r" % (name, result))
    return result


def integer(name, value, low=None, high=None):
    """An integral number (an int, or a float with an integral value) within [low, high]."""
    value = _plain(value)
    if isinstance(value, bool) or not isinstance(value, (int, float)) and \
            not hasattr(value, "__index__"):
        raise ValueError("%s must be an integer, not %r" % (name, value))
    if isinstance(value, float):
        if not value.is_integer():
            raise ValueError("%s must be an integer, not %r" % (name, value))
        value = int(value)
    value = int(value)
    if (low is not None and value < low) or (high is not None and value > high):
        if high is None:
            raise ValueError("%s must be at least %d, not %d" % (name, low, value))
        raise ValueError("%s must lie in %d..%d, not %d" % (name, low, high, value))
    return value


def vector(name, values, length=None, allow_infinite=False):
    """A one-dimensional sequence of numbers as a list of float."""
    values = _plain(values)
    if not is_sequence(values):
        raise ValueError("%s must be a sequence of numbers, not %r" % (name, values))
    result = []
    for i, value in enumerate(values):
        if is_sequence(value):
            raise ValueError("%s must be one-dimensional (element %d is a sequence)" % (name, i))
        result.append(number("%s[%d]" % (name, i), value, allow_infinite))
    if length is not None and len(result) != length:
        raise ValueError("%s must have %d elements, not %d" % (name, length, len(result)))
    return result


def _plain_numbers(values):
    """The values as an array of float when they are all int or float and finite (the
    common case, checked quickly), else None."""
    if not all(type(v) is float or type(v) is int for v in values):
        return None
    try:
        result = array.array("d", values)
    except OverflowError:
        return None
    return result if all(map(math.isfinite, result)) else None


def long_vector(name, values, length):
    """vector() for data columns: an array of float, quickly when it holds plain finite
    numbers; otherwise vector() says what is wrong."""
    values = _plain(values)
    if type(values) in (list, tuple) and len(values) == length:
        result = _plain_numbers(values)
        if result is not None:
            return result
    return array.array("d", vector(name, values, length))


def long_matrix(name, rows):
    """matrix() for data: (number of rows, number of columns, the entries row by row as an
    array of float), quickly when the rows are lists or tuples of plain finite numbers;
    otherwise matrix() says what is wrong."""
    rows = _plain(rows)
    if type(rows) in (list, tuple) and rows and \
            all(type(row) is list or type(row) is tuple for row in rows):
        widths = set(map(len, rows))
        if len(widths) == 1:
            entries = _plain_numbers([v for row in rows for v in row])
            if entries is not None:
                return len(rows), widths.pop(), entries
    checked = matrix(name, rows)
    width = len(checked[0]) if checked else 0
    return len(checked), width, array.array("d", [v for row in checked for v in row])


def matrix(name, rows, nrow=None, ncol=None):
    """A two-dimensional sequence (rows of equal length) of finite numbers as lists of
    float; nrow and ncol, when given, are the required shape."""
    rows = _plain(rows)
    if not is_sequence(rows):
        raise ValueError("%s must be a two-dimensional sequence (rows), not %r" % (name, rows))
    result = []
    for i, row in enumerate(rows):
        row = _plain(row)
        if not is_sequence(row):
            raise ValueError("%s must be two-dimensional: row %d is not a sequence" % (name, i))
        result.append([number("%s[%d][%d]" % (name, i, j), v) for j, v in enumerate(row)])
    if nrow is not None and len(result) != nrow:
        raise ValueError("%s must have %d rows, not %d" % (name, nrow, len(result)))
    width = len(result[0]) if result else (ncol or 0)
    for i, row in enumerate(result):
        if len(row) != width:
            raise ValueError("%s: row %d has %d elements, row 0 has %d" %
                             (name, i, len(row), width))
    if ncol is not None and width != ncol:
        raise ValueError("%s must have %d columns, not %d" % (name, ncol, width))
    return result


def cholesky_ok(r, threshold=1e-10):
    """True when the symmetric matrix r (lists) is positive definite: every pivot of its
    Cholesky factorisation above threshold."""
    m = len(r)
    factor = [[0.0] * m for _ in range(m)]
    for i in range(m):
        for j in range(i + 1):
            s = r[i][j] - sum(factor[i][k] * factor[j][k] for k in range(j))
            if i == j:
                if not s > threshold:
                    return False
                factor[i][i] = math.sqrt(s)
            else:
                factor[i][j] = s / factor[j][j]
    return True


def correlation(name, corr, m):
    """An m x m correlation matrix: symmetric (to 1e-12, then made exactly symmetric),
    unit diagonal, entries in [-1, 1], positive definite. A single number rho stands for
    the exchangeable matrix with rho off the diagonal."""
    if not is_sequence(corr):
        rho = number(name, corr)
        corr = [[1.0 if i == j else rho for j in range(m)] for i in range(m)]
    r = matrix(name, corr, m, m)
    for i in range(m):
        if abs(r[i][i] - 1.0) > 1e-12:
            raise ValueError("%s must have a unit diagonal: %s[%d][%d] = %r" %
                             (name, name, i, i, r[i][i]))
        r[i][i] = 1.0
        for j in range(i):
            if abs(r[i][j] - r[j][i]) > 1e-12:
                raise ValueError("%s must be symmetric: %s[%d][%d] = %r but %s[%d][%d] = %r" %
                                 (name, name, i, j, r[i][j], name, j, i, r[j][i]))
            if not -1.0 <= r[i][j] <= 1.0:
                raise ValueError("%s: the correlation %s[%d][%d] = %r lies outside [-1, 1]" %
                                 (name, name, i, j, r[i][j]))
            r[i][j] = r[j][i] = (r[i][j] + r[j][i]) / 2
    if not cholesky_ok(r):
        raise ValueError("%s is not positive definite" % name)
    return r


def bounds(lower, upper):
    """Lower and upper bounds of a rectangle: equal lengths, +-inf allowed, no NaN,
    lower <= upper elementwise."""
    a = vector("lower", lower, allow_infinite=True)
    b = vector("upper", upper, len(a), allow_infinite=True)
    if not a:
        raise ValueError("lower and upper must have at least one element")
    for i, (lo, up) in enumerate(zip(a, b)):
        if lo > up:
            raise ValueError("lower[%d] = %r lies above upper[%d] = %r" % (i, lo, i, up))
    return a, b
