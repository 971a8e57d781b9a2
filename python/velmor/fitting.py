"""Maximum-likelihood fits of multivariate probit models to clustered responses.

Observation i of cluster k has a latent standard normal variable; a binary response is 1
when it falls below the linear predictor (P(y = 1) = Phi(eta)), an ordinal response c in
1..K when it falls between the cut-points (P(y <= c) = Phi(cut_c + eta), no intercept).
The latent variables of a cluster are correlated: exchangeable (one rho), AR(1)
(rho^|t-u| by position in the cluster) or unstructured (every pair its own correlation,
all clusters of one size). The library's BFGS minimiser gives the estimates, and its
inverse-Hessian approximation the covariance matrix and standard errors.
"""

import ctypes
import math
import statistics
import sys

from . import _checks
from . import _library as lib

MODELS = ("exch", "ar1", "unstr")
CLUSTER_LIMIT = 19  # largest cluster of the AR(1) and unstructured models
START_RHO = 0.2

_DRIVERS = {("exch", False): "velmorexch", ("ar1", False): "velmorar",
            ("unstr", False): "velmorunstr", ("exch", True): "ordprobitexch",
            ("ar1", True): "ordprobitar", ("unstr", True): "ordprobitunstr"}
_MODEL_WORDS = {"exch": "exchangeable", "ar1": "AR(1)", "unstr": "unstructured"}

# The minimiser's end code, read from the message it prints for codes 1 to 5.
_END_MESSAGES = ((" np out of range", 1), ("qnmin: too many function evaluations", 2),
                 ("**Initial point infeasible", 3), ("qnmin: insufficient storage", 4),
                 ("qnmin: gradient not finite", 5))
END_CODE_WORDS = {
    0: "converged (every parameter moved by less than 1e-5)",
    1: "no parameters to fit",
    2: "stopped at the evaluation limit, not converged (raise maxfn)",
    3: "the start point is infeasible",
    4: "the minimiser had no storage",
    5: "the gradient is not finite, stopped at the last finite point, not converged",
}


def end_code_of(printed):
    """The minimiser's end code from the text the library printed during a fit."""
    lines = printed.splitlines()
    for message, code in _END_MESSAGES:
        if message in lines:
            return code
    return 0


def _normal_tail2(z):
    """Two-sided normal p-value of z."""
    return math.erfc(abs(z) / math.sqrt(2.0))


class FitResult:
    """A fitted model. Attributes: names, estimates, std_errors, cov (list of rows),
    nllk (minimised negative log-likelihood), end_code, converged (end code 0), model,
    ordinal, categories, n_obs, n_clusters, largest_cluster, messages (lines the library
    printed besides its report) and output (everything it printed, with trace=True)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    @property
    def z_values(self):
        return [e / s if s > 0 else math.nan for e, s in zip(self.estimates, self.std_errors)]

    @property
    def p_values(self):
        return [_normal_tail2(z) if not math.isnan(z) else math.nan for z in self.z_values]

    def summary(self):
        """The fit as a text table: estimate, standard error, z value, p-value."""
        kind = "Ordinal" if self.ordinal else "Binary"
        lines = ["%s probit model, %s latent correlation" % (kind, _MODEL_WORDS[self.model]),
                 "observations: %d, clusters: %d (largest %d)%s" %
                 (self.n_obs, self.n_clusters, self.largest_cluster,
                  ", categories: 1..%d" % self.categories if self.ordinal else ""), ""]
        width = max([9] + [len(name) for name in self.names])
        lines.append("%-*s %10s %10s %9s %10s" %
                     (width, "parameter", "estimate", "std.error", "z value", "p-value"))
        for name, e, s, z, p in zip(self.names, self.estimates, self.std_errors,
                                    self.z_values, self.p_values):
            pv = "<2e-16" if p < 2e-16 else "%.4g" % p
            lines.append("%-*s %10.4f %10.4f %9.2f %10s" % (width, name, e, s, z, pv))
        lines += ["", "negative log-likelihood: %.4f" % self.nllk,
                  "end code %d: %s" % (self.end_code, END_CODE_WORDS.get(self.end_code, "?"))]
        return "\n".join(lines)

    def __str__(self):
        return self.summary()

    def __repr__(self):
        return "<FitResult %s%s: nllk %.4f, end code %d>" % (
            "ordinal " if self.ordinal else "", self.model, self.nllk, self.end_code)


def _responses(y, n, ordinal):
    values = _checks.vector("y", y, n)
    responses = []
    for i, v in enumerate(values):
        if v != math.floor(v):
            raise ValueError("y[%d] = %r is not %s" %
                             (i, v, "a category 1..K" if ordinal else "0 or 1"))
        responses.append(int(v))
    if ordinal:
        for i, c in enumerate(responses):
            if c < 1 or c > n:
                raise ValueError("y[%d] = %d is not an ordinal category 1..K" % (i, c))
        top = max(responses)
        if top < 2:
            raise ValueError("y takes the single category 1; an ordinal fit needs two or more")
        present = set(responses)
        missing = [c for c in range(1, top + 1) if c not in present]
        if missing:
            raise ValueError("y: category %d does not occur; the categories must be 1..%d, "
                             "each present" % (missing[0], top))
        return responses, top
    for i, c in enumerate(responses):
        if c not in (0, 1):
            raise ValueError("y[%d] = %r is not a binary response 0 or 1" % (i, values[i]))
    if len(set(responses)) < 2:
        raise ValueError("y takes the single value %d only; a binary fit needs both 0 and 1"
                         % responses[0])
    return responses, 2


def _clusters(cluster, n):
    """Cluster numbers 1..ncl (runs of equal ids, each id one run) and the sizes."""
    if cluster is None:
        return list(range(1, n + 1)), [1] * n
    cluster = _checks._plain(cluster)
    if not _checks.is_sequence(cluster):
        raise ValueError("cluster must be a sequence of n ids, not %r" % (cluster,))
    ids = list(cluster)
    if len(ids) != n:
        raise ValueError("cluster must have %d elements (one per row of X), not %d" %
                         (n, len(ids)))
    numbers, sizes, first_row = [], [], {}
    for i, ident in enumerate(ids):
        if isinstance(ident, float) and math.isnan(ident):
            raise ValueError("cluster[%d] is NaN" % i)
        try:
            hash(ident)
        except TypeError:
            raise ValueError("cluster[%d] = %r cannot serve as an id" % (i, ident)) from None
        if i == 0 or ident != ids[i - 1]:
            if ident in first_row:
                raise ValueError("cluster: the rows of cluster %r are not contiguous (rows %d "
                                 "and %d); sort the rows by cluster" %
                                 (ident, first_row[ident], i))
            first_row[ident] = i
            sizes.append(0)
        sizes[-1] += 1
        numbers.append(len(sizes))
    return numbers, sizes


def _names(names, p, categories, ordinal, model, size):
    if names is None:
        covariates = ["x%d" % (j + 1) for j in range(p)]
    else:
        names = _checks._plain(names)
        if isinstance(names, str) or not _checks.is_sequence(names):
            raise ValueError("names must be a sequence of %d covariate names" % p)
        covariates = [str(name) for name in names]
        if len(covariates) != p:
            raise ValueError("names must have %d elements (one per column of X), not %d" %
                             (p, len(covariates)))
    head = ["cut-point %d" % c for c in range(1, categories)] if ordinal else ["intercept"]
    if model == "unstr":  # r12, r13, ...; with ten or more positions r1_2, ..., r1_10, ...
        separator = "_" if size >= 10 else ""
        tail = ["r%d%s%d" % (i, separator, j) for i in range(1, size + 1)
                for j in range(i + 1, size + 1)]
    else:
        tail = ["rho"]
    return head + covariates + tail


def _default_start(responses, categories, ordinal, p, correlations):
    n = len(responses)
    normal = statistics.NormalDist()
    if ordinal:
        head, cumulative = [], 0
        for c in range(1, categories):
            cumulative += sum(1 for v in responses if v == c)
            head.append(normal.inv_cdf(cumulative / n))
    else:
        head = [normal.inv_cdf(sum(responses) / n)]
    return head + [0.0] * p + [START_RHO] * correlations


def _check_start(start, names, model, ordinal, categories, size):
    values = _checks.vector("start", start, len(names))
    if ordinal:
        for c in range(1, categories - 1):
            if not values[c] > values[c - 1]:
                raise ValueError("start: the cut-points must increase (cut-point %d = %r, "
                                 "cut-point %d = %r)" % (c, values[c - 1], c + 1, values[c]))
    if model == "unstr":
        count = size * (size - 1) // 2
        rhos = values[len(values) - count:] if count else []
        for name, r in zip(names[len(names) - count:], rhos):
            if not -1.0 < r < 1.0:
                raise ValueError("start: %s = %r must lie in (-1, 1)" % (name, r))
        matrix = [[1.0] * size for _ in range(size)]
        position = 0
        for i in range(size):
            for j in range(i + 1, size):
                matrix[i][j] = matrix[j][i] = rhos[position]
                position += 1
        if not _checks.cholesky_ok(matrix):
            raise ValueError("start: the correlations do not form a positive definite matrix")
    else:
        rho = values[-1]
        low_open = model == "ar1" and not ordinal  # binary AR(1) admits -1 < rho < 1
        if not ((-1.0 < rho if low_open else 0.0 <= rho) and rho < 1.0):
            raise ValueError("start: rho = %r must lie in %s" %
                             (rho, "(-1, 1)" if low_open else "[0, 1)"))
    return values


def fit(X, y, cluster=None, model="exch", ordinal=False, names=None, start=None, maxfn=1000,
        step=1e-4, trace=False):
    """Fits a binary (or, with ordinal=True, ordinal) multivariate probit model.

    X: n rows of p covariates (a list of rows or a 2-D array); y: n responses, 0/1 or
    categories 1..K (K from the data, each present); cluster: n ids, equal ids in
    contiguous rows forming a cluster (None: every row its own cluster, which only the
    unstructured model, as plain probit regression, admits). model: "exch", "ar1" (clusters
    of at most 19) or "unstr" (all clusters of one size d <= 19). names: the p covariate
    names. start: start values in the order of the parameter names (default: intercept or
    cut-points from the marginal frequencies, zero coefficients, correlations 0.2).
    maxfn: limit on likelihood evaluations; step: forward-difference step of the gradient.
    trace=True prints the library's trace and report on sys.stdout.
    Returns a FitResult; see its summary()."""
    if model not in MODELS:
        raise ValueError("model must be one of %s, not %r" % (", ".join(map(repr, MODELS)),
                                                              model))
    ordinal = bool(ordinal)
    rows = _checks.matrix("X", X)
    n = len(rows)
    if n == 0:
        raise ValueError("X must have at least one row")
    if n > _checks.INT_MAX // 2:
        raise ValueError("X has too many rows (%d)" % n)
    p = len(rows[0])
    responses, categories = _responses(y, n, ordinal)
    numbers, sizes = _clusters(cluster, n)
    largest = max(sizes)
    if model in ("ar1", "unstr") and largest > CLUSTER_LIMIT:
        raise ValueError("cluster: the %s model takes clusters of at most %d observations; "
                         "cluster %d has %d" % (_MODEL_WORDS[model], CLUSTER_LIMIT,
                                                sizes.index(largest) + 1, largest))
    size = largest
    if model == "unstr" and any(s != size for s in sizes):
        k = next(i for i, s in enumerate(sizes) if s != size)
        raise ValueError("cluster: the unstructured model needs clusters of one size; cluster "
                         "1 has %d observations, cluster %d has %d" % (sizes[0], k + 1, sizes[k]))
    if model != "unstr" and largest < 2:
        raise ValueError("cluster: every cluster has one observation, so the %s correlation "
                         "is not identified; give cluster ids, or use model='unstr' for "
                         "independent observations" % _MODEL_WORDS[model])
    correlations = size * (size - 1) // 2 if model == "unstr" else 1
    full_names = _names(names, p, categories, ordinal, model, size)
    np_ = len(full_names)
    if start is None:
        start = _default_start(responses, categories, ordinal, p, correlations)
    parameters = _check_start(start, full_names, model, ordinal, categories, size)
    maxfn = _checks.integer("maxfn", maxfn, 1, _checks.INT_MAX)
    step = _checks.number("step", step)
    if not step > 0:
        raise ValueError("step must be positive, not %r" % step)

    covariates = lib.doubles([rows[i][j] for j in range(p) for i in range(n)])  # column-major
    parameter_array = lib.doubles(parameters)
    covariance = lib.doubles([0.0] * (np_ * np_))
    nllk = ctypes.c_double(math.nan)
    counts = [lib.by_ref_int(n), lib.by_ref_int(p)]
    if ordinal:
        counts.append(lib.by_ref_int(categories))
    counts.append(lib.by_ref_int(size if model == "unstr" else len(sizes)))
    driver = lib.entry(_DRIVERS[(model, ordinal)])
    with lib.lock, lib.capture_stdout() as printed:
        driver(covariates, lib.ints(responses), lib.ints(numbers), *counts,
               lib.by_ref_int(maxfn), lib.by_ref_int(1 if trace else 0),
               lib.by_ref_double(step), parameter_array, ctypes.byref(nllk), covariance)
    text = printed.text
    if trace and text:
        sys.stdout.write(text)
        sys.stdout.flush()
    errors = [line for line in text.splitlines() if line.startswith("Error")]
    if errors:
        raise lib.VelmorError("the fit did not run: " + "; ".join(errors))
    cov = [[covariance[i + j * np_] for j in range(np_)] for i in range(np_)]
    std_errors = [math.sqrt(cov[i][i]) if cov[i][i] >= 0 else math.nan for i in range(np_)]
    # Without the trace everything printed is a message; with it, the messages are picked
    # out of the trace and report by their known forms.
    end_messages = [message for message, _ in _END_MESSAGES]
    messages = [line for line in text.splitlines() if line.strip() and (
        not trace or line in end_messages or line.startswith(("pa[", "error in mulnor")))]
    code = end_code_of(text)
    return FitResult(names=full_names, estimates=list(parameter_array)[:np_],
                     std_errors=std_errors, cov=cov, nllk=nllk.value, end_code=code,
                     converged=code == 0, model=model, ordinal=ordinal, categories=categories,
                     n_obs=n, n_clusters=len(sizes), largest_cluster=largest,
                     messages=messages, output=text if trace else "")
