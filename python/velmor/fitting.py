"""Maximum-likelihood fits of multivariate probit models to clustered responses, by the
fitting engine (libvelmor_engine.so): the array interface fit(X, y, ...), which
velmor.mvprobit's formula interface also runs through.

Observation i of a cluster has a latent standard normal variable; a binary response is 1
when it falls below the linear predictor (P(y = 1) = Phi(eta), eta = intercept + x'b), an
ordinal response c in 1..K when it falls between the cut-points (P(y <= c) =
Phi(cut_c + x'b), no intercept). The latent variables of a cluster are independent,
exchangeable (one rho in [0, 1)), AR(1) (rho^|t - u| by the positions t, u of the
observations) or unstructured (one correlation per pair of distinct positions).

The engine checks that the covariates, with the intercept or the cut-points, have full
rank, maximises the likelihood by BFGS on parameters that keep the model admissible, from
a start taken from the data, and reports the estimates with model-based standard errors
(inverse observed information) and cluster-robust ones (sandwich), both on the natural
scale, withheld when the responses are separated or a correlation lies on its boundary.
The likelihood is "exact" by default, the model's own cluster probabilities, with an
estimate of the numerical error of the log-likelihood (loglik_error); "approx" is the
likelihood of libvelmor.so's fitting drivers: exact for independence and exchangeable, the
first-order approximation for AR(1) and unstructured (whose error against the model is not
estimated, loglik_error NaN). Rows may come in any order: they are grouped by cluster id,
clusters in the order their ids first appear, rows within a cluster in the given order or
by position. Messages of the engine count rows from 1.

X may be a list of rows, a 2-D numpy array or a pandas DataFrame (its column names become
the parameter names, its index that of in-sample predictions); y, cluster, position and
weights sequences, arrays or Series. The result is a results.MvprobitResults with pandas
Series and DataFrames for a DataFrame X; for other X a FitResult, the same class with lists
and the older summary table and predict() default.
"""

import math
import re
import sys

from . import _checks
from . import _engine
from ._library import VelmorError
from .results import (MvprobitResults, STRUCTURE_WORDS, SHORT_NAMES, likelihood_text,
                      p_text)
# The warnings of a fit, importable from here as before.
from .results import ConvergenceWarning, StandardErrorWarning  # noqa: F401

STRUCTURES = ("independence", "exchangeable", "ar1", "unstructured")
_SHORT = SHORT_NAMES
_BY_NAME = dict([(name, name) for name in STRUCTURES] +
                [(short, name) for name, short in _SHORT.items()])
MODELS = tuple(_BY_NAME)
_WORDS = STRUCTURE_WORDS
LIKELIHOODS = ("exact", "approx")
END_CANCELLED = 6
E_RANK = 11  # covariates linearly dependent, with the intercept or the cut-points
_p_text = p_text
_likelihood_text = likelihood_text

# The argument a fault code of the data, the structure or the start is about.
_ARGUMENT_OF_CODE = {_engine.E_EMPTY: "X", _engine.E_RESPONSE: "y", _engine.E_CATEGORIES: "y",
                     _engine.E_CLUSTER_SIZE: "cluster",
                     _engine.E_DUPLICATE_POSITION: "position", _engine.E_WEIGHT: "weights",
                     _engine.E_START: "start", E_RANK: "X"}
_START_CODES = (_engine.E_PARAMETER_LENGTH, _engine.E_PARAMETER_NOT_FINITE,
                _engine.E_INADMISSIBLE, _engine.E_START)
_VALUE_CODES = tuple(range(1, 10)) + (E_RANK, _engine.E_START)


class FitResult(MvprobitResults):
    """MvprobitResults as velmor.fit gives it for lists and arrays: the same figures, as
    lists; summary(robust) is the compact table of earlier releases and predict(which)
    takes which first, "marginal" (the default), "prob", "linear" or "cluster"."""

    def __init__(self, fit, param_names=None, **options):
        options.setdefault("use_pandas", False)
        MvprobitResults.__init__(self, fit, param_names, **options)

    def predict(self, which="marginal", exog=None):
        if which not in ("marginal", "prob", "linear", "cluster"):
            raise ValueError("which must be 'marginal', 'linear' or 'cluster', not %r" %
                             (which,))
        return MvprobitResults.predict(self, exog, which)

    def summary(self, robust=False):
        """The fit as a text table: estimate, standard error, z, P>|z| and 95 % limits,
        model-based or (robust=True) cluster-robust."""
        robust = bool(robust)
        se, z, p, lower, upper = self._wald[robust]
        kind = "Ordinal" if self.ordinal else "Binary"
        largest = "" if self.largest_cluster is None else \
            " (largest %d)" % self.largest_cluster
        lines = ["%s probit model, %s, likelihood %s" %
                 (kind, _WORDS[self.structure], self.likelihood),
                 "observations: %d, clusters: %d%s, patterns: %d%s" %
                 (self.nobs, self.n_groups, largest, self.n_patterns,
                  ", categories: 1..%d" % self.categories if self.ordinal else ""),
                 "log-likelihood: %.4f, AIC: %.4f, BIC: %.4f" % (self.llf, self.aic, self.bic),
                 "likelihood: " + likelihood_text(self.likelihood, self.loglik_error),
                 "%s (end code %d); %d iterations, %d evaluations, %.3f s" %
                 (self.message, self.end_code, self.iterations, self.evaluations,
                  self.seconds), ""]
        width = max([9] + [len(name) for name in self.param_names])
        lines.append("%-*s %10s %10s %8s %8s %10s %10s" % (width, "parameter", "estimate",
                                                          "std err", "z", "P>|z|", "[0.025",
                                                          "0.975]"))
        for row in zip(self.param_names, self._params, se, z, p, lower, upper):
            name, e, s, zv, pv, lo, up = row
            lines.append("%-*s %10.4f %10.4f %8.2f %8s %10.4f %10.4f" %
                         (width, name, e, s, zv, p_text(pv), lo, up))
        lines.append("")
        if self.separation:
            lines.append("note: separation: the responses are separated by the covariates")
        if self.boundary:
            lines.append("note: boundary: a correlation estimate lies on the edge of its "
                         "range")
        for message in self.messages:
            lines.append("note: " + message)
        lines.append("standard errors: " + ("cluster-robust (sandwich)" if robust else
                                            "model-based (inverse observed information)"))
        return "\n".join(lines)

    def __str__(self):
        return self.summary()


def _structure(model, argument="model"):
    if isinstance(model, str) and model in _BY_NAME:
        return _BY_NAME[model]
    raise ValueError("%s must be one of %s, not %r" %
                     (argument, ", ".join(repr(name) for name in MODELS), model))


def _cluster_codes(cluster, n):
    """int64 codes of the caller's cluster ids in order of first appearance, and the ids
    in that order. None: every row its own cluster."""
    if cluster is None:
        return list(range(n)), list(range(n))
    cluster = _checks._plain(cluster)
    if not _checks.is_sequence(cluster):
        raise ValueError("cluster must be a sequence of n ids, not %r" % (cluster,))
    ids = list(cluster)
    if len(ids) != n:
        raise ValueError("cluster must have %d elements (one per row of X), not %d" %
                         (n, len(ids)))
    codes, code_of, order = [], {}, []
    for i, ident in enumerate(ids):
        if isinstance(ident, float) and math.isnan(ident):
            raise ValueError("cluster[%d] is NaN" % i)
        try:
            code = code_of.get(ident)
        except TypeError:
            raise ValueError("cluster[%d] = %r cannot serve as an id" % (i, ident)) from None
        if code is None:
            code = code_of[ident] = len(order)
            order.append(ident)
        codes.append(code)
    return codes, order


def _optional_vector(name, values, n):
    return None if values is None else _checks.long_vector(name, values, n)


def _column_names(names, p):
    if names is None:
        return None
    names = _checks._plain(names)
    if isinstance(names, str) or not _checks.is_sequence(names):
        raise ValueError("names must be a sequence of %d covariate names" % p)
    result = [str(name) for name in names]
    if len(result) != p:
        raise ValueError("names must have %d elements (one per column of X), not %d" %
                         (p, len(result)))
    for j, name in enumerate(result):
        if "\0" in name:
            raise ValueError("names[%d] contains a NUL character" % j)
    return result


def _limit(name, value):
    """An iteration or evaluation limit: None for the engine's default (passed as 0)."""
    return 0 if value is None else _checks.integer(name, value, 1, _checks.INT_MAX)


def _argument(code, setter_argument, start):
    """The argument a fault is about: by its code, else that of the call that failed."""
    if code in _START_CODES and start is not None:
        return "start"
    return _ARGUMENT_OF_CODE.get(code, setter_argument)


def progress_reporter(trace, callback):
    """The engine's progress callback of a fit: prints the iteration, nll and largest
    gradient component on sys.stdout when trace is on (keeping the lines), and calls
    callback(iteration, nll, gradient_norm), whose true return cancels the fit. Runs inside
    the engine's call: an exception (KeyboardInterrupt too) cancels the fit and is kept,
    for the caller to raise once the engine has returned. Returns (progress, lines,
    failures)."""
    lines, failures = [], []

    def progress(iteration, nll, gradient_norm):
        try:
            if trace:
                line = "iteration %4d: nll %.6f, largest gradient %.3g" % (
                    iteration, nll, gradient_norm)
                lines.append(line)
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            if callback is not None and callback(iteration, nll, gradient_norm):
                return True
        except BaseException as error:
            failures.append(error)
            return True
        return False

    return progress, lines, failures


def _error(code, message, argument, cluster_ids):
    """The exception for an engine fault: ValueError for bad data or arguments (prefixed
    with the argument it is about), VelmorError for anything else. Cluster codes in the
    message are replaced by the caller's ids."""
    def caller_id(match):
        code_value = int(match.group(1))
        if 0 <= code_value < len(cluster_ids):
            return "cluster %r" % (cluster_ids[code_value],)
        return match.group(0)
    message = re.sub(r"\b(?:cluster with id|cluster id|id) (-?\d+)", caller_id, message)
    if code not in _VALUE_CODES and argument != "start":
        return VelmorError("%s (fault %d)" % (message, code))
    if argument and not message.startswith(argument + ":"):
        message = "%s: %s" % (argument, message)
    return ValueError(message)


def _is_frame(value):
    return hasattr(value, "columns") and hasattr(value, "to_numpy")


def _frame_matrix(X):
    """A DataFrame's values as (rows of floats, column names); a column that is not numeric
    is a ValueError naming it."""
    names = [str(name) for name in X.columns]
    for name, dtype in zip(names, X.dtypes):
        if getattr(dtype, "kind", "O") not in "biuf":
            raise ValueError("X: column %r is not numeric (dtype %s); code it as numbers, "
                             "or use velmor.mvprobit with C(%s) for a categorical "
                             "covariate" % (name, dtype, name))
    return X.to_numpy(dtype=float).tolist(), names


def _series_values(value):
    """A pandas Series or Index as a list; other values pass unchanged."""
    if hasattr(value, "to_numpy") and not _is_frame(value):
        return value.to_numpy().tolist()
    return value


def run(X, y, cluster=None, structure="exchangeable", ordinal=False, names=None,
        start=None, maxfn=None, position=None, weights=None, threads=0,
        likelihood="exact", maxiter=None, gtol=None, trace=False, callback=None,
        structure_argument="structure"):
    """Checks the arguments, fits by the engine and returns (engine fit, the caller's
    cluster ids in order of first appearance, rows of the largest cluster, the trace
    text); arguments as fit()'s, X a list of rows or an array, names a list or None.
    Raises as fit() does; structure_argument is the structure's name in messages."""
    structure = _structure(structure, structure_argument)
    if not isinstance(likelihood, str) or likelihood not in _engine.LIKELIHOODS:
        raise ValueError("likelihood must be one of %s, not %r" %
                         (", ".join(repr(name) for name in LIKELIHOODS), likelihood))
    ordinal = bool(ordinal)
    n, p, covariates = _checks.long_matrix("X", X)
    if n == 0:
        raise ValueError("X must have at least one row")
    if n > _checks.INT_MAX:
        raise ValueError("X has too many rows (%d)" % n)
    responses = _checks.long_vector("y", y, n)
    codes, cluster_ids = _cluster_codes(cluster, n)
    sizes = [0] * len(cluster_ids)
    for code in codes:
        sizes[code] += 1
    largest = max(sizes)
    if structure != "independence" and structure != "unstructured" and largest < 2:
        raise ValueError("cluster: every cluster has one observation, so the %s is not "
                         "identified; give cluster ids, or use structure='independence'" %
                         _WORDS[structure])
    positions = _optional_vector("position", position, n)
    case_weights = _optional_vector("weights", weights, n)
    column_names = _column_names(names, p)
    threads = _checks.integer("threads", threads, 0, _checks.INT_MAX)
    evaluations = _limit("maxfn", maxfn)
    iterations = _limit("maxiter", maxiter)
    tolerance = 0.0
    if gtol is not None:
        tolerance = _checks.number("gtol", gtol)
        if not tolerance > 0:
            raise ValueError("gtol must be positive, not %r" % tolerance)
    if callback is not None and not callable(callback):
        raise ValueError("callback must be callable, not %r" % (callback,))

    engine_model = _engine.Model()

    def check(code, argument):
        if code != 0:
            raise _error(code, engine_model.message(), _argument(code, argument, start),
                         cluster_ids)

    kind = _engine.ORDINAL if ordinal else _engine.BINARY
    check(engine_model.set_data(kind, n, p, responses, covariates, column_names, codes,
                                positions, case_weights), None)
    check(engine_model.set_structure(_engine.STRUCTURES[structure]), structure_argument)
    check(engine_model.set_likelihood(_engine.LIKELIHOODS[likelihood]), "likelihood")
    check(engine_model.set_threads(threads), "threads")
    check(engine_model.set_limits(iterations, evaluations, tolerance), "maxfn, maxiter, gtol")
    if start is not None:
        parameter_names = engine_model.parameter_names()
        values = _checks.vector("start", _series_values(start), len(parameter_names))
        check(engine_model.set_start(values), "start")

    progress, trace_lines, failures = progress_reporter(trace, callback)
    check(engine_model.set_progress(progress), None)
    code, engine_fit = engine_model.fit()
    if failures:
        raise failures[0]
    if engine_fit is None:
        raise MemoryError("the fitting engine could not store a result")
    if code != 0:
        raise _error(code, engine_fit.message(), _argument(code, None, start), cluster_ids)
    output = "\n".join(trace_lines) + ("\n" if trace_lines else "")
    return engine_fit, cluster_ids, largest, output


def fit(X, y, cluster=None, model="exchangeable", ordinal=False, names=None, start=None,
        maxfn=None, *, position=None, weights=None, threads=0, likelihood="exact",
        maxiter=None, gtol=None, trace=False, callback=None, structure=None):
    """Fits a binary (or, with ordinal=True, ordinal) multivariate probit model.

    X: n rows of p covariates (a list of rows, a 2-D array or a pandas DataFrame, whose
    column names are the default names; rows of length 0 for none); y: n responses, 0/1
    or categories 1..K (K the largest, each category present); cluster: n ids of any
    hashable type (integers, strings), rows of one id forming a cluster in any order
    (None: every row its own cluster). model (or structure): "exchangeable" ("exch"),
    "ar1", "unstructured" ("unstr") or "independence" ("indep"). names: the p covariate
    names (default the DataFrame's columns, else x1, x2, ...). start: start values in the
    order of the parameter names (default: intercept or cut-points from the marginal
    shares, coefficients 0, correlations estimated from the data). maxfn: limit on
    evaluations of the likelihood with its gradient; maxiter: limit on iterations; gtol:
    largest gradient component deemed converged (None: the engine's defaults 5000, 500,
    1e-6). position: n positions (times) ordering the rows of a cluster and indexing the
    AR(1) and unstructured correlations (default: the place in the cluster). weights: n
    case weights, > 0 and equal within a cluster. threads: threads of the fit (0: all
    cores; the result does not depend on it). likelihood: "exact" (the model's own
    cluster probabilities) or "approx" (libvelmor.so's: the first-order approximation for
    AR(1) and unstructured; clusters of at most 19 there, 50 with "exact"). trace=True
    prints the progress of each iteration on sys.stdout; callback(iteration, nll,
    gradient_norm) is called before the first iteration and after each, and cancels the
    fit by returning true.

    Returns an MvprobitResults with pandas objects for a DataFrame X, else a FitResult
    (lists; see summary()); warns with ConvergenceWarning when the minimiser did not
    converge and with StandardErrorWarning when there are no standard errors. Raises
    ValueError naming the argument for bad data or arguments (linearly dependent columns
    of X among them), VelmorError for other faults of the engine."""
    row_index = None
    endog_name = getattr(y, "name", None)
    frame = _is_frame(X)
    if frame:
        row_index = X.index
        X, frame_names = _frame_matrix(X)
        if names is None:
            names = frame_names
    y, cluster, position, weights = (_series_values(value) for value in
                                     (y, cluster, position, weights))
    engine_fit, cluster_ids, largest, output = run(
        X, y, cluster, structure if structure is not None else model, ordinal, names,
        start, maxfn, position, weights, threads, likelihood, maxiter, gtol, trace, callback,
        "structure" if structure is not None else "model")
    if frame:
        result = MvprobitResults(engine_fit, cluster_ids=cluster_ids, largest_cluster=largest,
                                 row_index=row_index, output=output,
                                 endog_name=None if endog_name is None else str(endog_name))
    else:
        result = FitResult(engine_fit, cluster_ids=cluster_ids, largest_cluster=largest,
                           output=output)
    result.emit_warnings(stacklevel=2)
    return result
