"""Maximum-likelihood fits of multivariate probit models to clustered responses, by the
fitting engine (libvelmor_engine.so).

Observation i of a cluster has a latent standard normal variable; a binary response is 1
when it falls below the linear predictor (P(y = 1) = Phi(eta), eta = intercept + x'b), an
ordinal response c in 1..K when it falls between the cut-points (P(y <= c) =
Phi(cut_c + x'b), no intercept). The latent variables of a cluster are independent,
exchangeable (one rho in [0, 1)), AR(1) (rho^|t - u| by the positions t, u of the
observations) or unstructured (one correlation per pair of distinct positions).

The engine maximises the likelihood by BFGS on parameters that keep the model admissible,
from a start taken from the data, and reports the estimates with model-based standard
errors (inverse observed information) and cluster-robust ones (sandwich), both on the
natural scale. The likelihood is "exact" by default, the model's own cluster probabilities,
with an estimate of the numerical error of the log-likelihood (loglik_error); "approx" is
the likelihood of libvelmor.so's fitting drivers: exact for independence and exchangeable,
the first-order approximation for AR(1) and unstructured (whose error against the model
is not estimated, loglik_error NaN). Rows may come
in any order: they are grouped by cluster id, clusters in the order their ids first appear,
rows within a cluster in the given order or by position. Messages of the engine count rows
from 1.
"""

import math
import re
import statistics
import sys
import warnings

from . import _checks
from . import _engine
from ._library import VelmorError

STRUCTURES = ("independence", "exchangeable", "ar1", "unstructured")
# Short names accepted for the structures; a result's model attribute is the short name.
_SHORT = {"independence": "indep", "exchangeable": "exch", "ar1": "ar1", "unstructured": "unstr"}
_BY_NAME = dict([(name, name) for name in STRUCTURES] +
                [(short, name) for name, short in _SHORT.items()])
MODELS = tuple(_BY_NAME)
_WORDS = {"independence": "independent latent variables",
          "exchangeable": "exchangeable latent correlation", "ar1": "AR(1) latent correlation",
          "unstructured": "unstructured latent correlation"}
LIKELIHOODS = ("exact", "approx")
LEVEL = 0.05  # the engine's Wald limits are 95 %
END_CANCELLED = 6

# The argument a fault code of the data, the structure or the start is about.
_ARGUMENT_OF_CODE = {_engine.E_EMPTY: "X", _engine.E_RESPONSE: "y", _engine.E_CATEGORIES: "y",
                     _engine.E_CLUSTER_SIZE: "cluster",
                     _engine.E_DUPLICATE_POSITION: "position", _engine.E_WEIGHT: "weights",
                     _engine.E_START: "start"}
_START_CODES = (_engine.E_PARAMETER_LENGTH, _engine.E_PARAMETER_NOT_FINITE,
                _engine.E_INADMISSIBLE, _engine.E_START)
_VALUE_CODES = tuple(range(1, 10)) + (_engine.E_START,)


class ConvergenceWarning(UserWarning):
    """The minimiser stopped before the likelihood's optimum was found."""


class StandardErrorWarning(UserWarning):
    """The observed information is not positive definite: no standard errors."""


def _normal_quantile(probability):
    return statistics.NormalDist().inv_cdf(probability)


def _likelihood_text(likelihood, error):
    """ "exact (numerical error of the log-likelihood below 3.1e-09)", the error rounded up
    to two significant digits; for an error not estimated (NaN) what the likelihood is."""
    if math.isnan(error):
        if likelihood == "approx":
            return "approx (first-order approximation; error against the model not estimated)"
        return "%s (numerical error not estimated)" % likelihood
    if error == 0:
        return "%s (numerical error of the log-likelihood at rounding level)" % likelihood
    unit = 10.0 ** (math.floor(math.log10(error)) - 1)
    return "%s (numerical error of the log-likelihood below %.2g)" % (
        likelihood, math.ceil(error / unit) * unit)


def _p_text(p):
    """A p-value of the table: 4 decimals, 2 digits below 1e-4, <2e-16 below that."""
    if p < 2e-16:
        return "<2e-16"
    return "%.1e" % p if p < 1e-4 else "%.4f" % p


class FitResult:
    """A fitted model, with the attribute names usual in Python's statistics packages.

    Lists in parameter order (param_names): params, bse (model-based standard errors, the
    inverse observed information), bse_robust (cluster-robust sandwich), tvalues and
    pvalues (z = estimate / se and its two-sided normal p-value; _robust for the
    sandwich), gradient (of the nll at the estimates). Methods: conf_int(robust, alpha),
    cov_params(robust), summary(robust), predict(which). Numbers: nll (minimised negative
    log-likelihood), llf (log-likelihood), aic, bic, nobs, n_clusters, n_patterns,
    n_params, categories, largest_cluster, iterations, evaluations (of the likelihood with
    its gradient), seconds, threads, gradient_norm. State: converged, end_code and message
    (the minimiser's), has_std_errors, messages (the end message when not converged and why
    standard errors are missing), structure, model (its short name), likelihood (the one
    maximised, "exact" or "approx"), loglik_error (the estimated numerical error of llf;
    NaN where it is not estimated, the approx of AR(1) and unstructured), ordinal,
    cluster_ids (the caller's ids in order of first appearance), output (the trace).
    Older names: names, estimates, std_errors, cov, nllk, n_obs, z_values, p_values."""

    def __init__(self, fit, structure, ordinal, cluster_ids, largest, output):
        self._fit = fit  # the engine's result, kept for the predictions
        p = fit.integer("parameters")
        self.n_params = p
        self.param_names = fit.parameter_names(p)
        self.params = fit.array("estimates", p)[1]
        self.gradient = fit.array("gradient", p)[1]
        self._cov = {}
        self._wald = {}
        for robust in (False, True):
            self._cov[robust] = fit.array("covariance", p * p, 1 if robust else 0)[1]
            self._wald[robust] = fit.wald(robust, p)[1:]
        self.bse, self.tvalues, self.pvalues = self._wald[False][:3]
        self.bse_robust, self.tvalues_robust, self.pvalues_robust = self._wald[True][:3]
        self.has_std_errors = fit.integer("has_std_errors") == 1
        self.nll = fit.real("nll")
        self.llf = fit.real("loglik")
        self.aic = fit.real("aic")
        self.bic = fit.real("bic")
        self.gradient_norm = fit.real("gradient_norm")
        self.seconds = fit.real("seconds")
        self.nobs = fit.integer("observations")
        self.n_clusters = fit.integer("clusters")
        self.n_patterns = fit.integer("patterns")
        self.categories = fit.integer("categories")
        self.converged = fit.integer("converged") == 1
        self.end_code = fit.integer("end_code")
        self.iterations = fit.integer("iterations")
        self.evaluations = fit.integer("evaluations")
        self.threads = fit.integer("threads")
        self.message = fit.end_message()
        self.messages = [] if self.converged else [self.message]
        if not self.has_std_errors and fit.message():
            self.messages.append(fit.message())
        self.structure = structure
        self.model = _SHORT[structure]
        self.likelihood = _engine.likelihood_name(fit.integer("likelihood"))
        self.loglik_error = fit.real("nll_error")
        self.ordinal = ordinal
        self.cluster_ids = cluster_ids
        self.largest_cluster = largest
        self.output = output

    # Older names of the same figures.
    names = property(lambda self: self.param_names)
    estimates = property(lambda self: self.params)
    std_errors = property(lambda self: self.bse)
    cov = property(lambda self: self.cov_params())
    nllk = property(lambda self: self.nll)
    n_obs = property(lambda self: self.nobs)
    z_values = property(lambda self: self.tvalues)
    p_values = property(lambda self: self.pvalues)

    def cov_params(self, robust=False):
        """The covariance matrix of the estimates (rows of lists): model-based, or the
        cluster-robust sandwich; NaN without standard errors."""
        values, p = self._cov[bool(robust)], self.n_params
        return [values[i * p:(i + 1) * p] for i in range(p)]

    def conf_int(self, robust=False, alpha=LEVEL):
        """[lower, upper] Wald limits of level 1 - alpha for each parameter."""
        alpha = _checks.number("alpha", alpha)
        if not 0 < alpha < 1:
            raise ValueError("alpha must lie in (0, 1), not %r" % alpha)
        se, _, _, lower, upper = self._wald[bool(robust)]
        if alpha == LEVEL:
            return [[lo, up] for lo, up in zip(lower, upper)]
        q = _normal_quantile(1 - alpha / 2)
        return [[e - q * s, e + q * s] for e, s in zip(self.params, se)]

    def predict(self, which="marginal"):
        """Predictions at the estimates. which = "marginal": per row (in the caller's
        order) the probability of each category (binary: P(y = 0), P(y = 1)); "linear":
        the linear predictor per row (with the intercept for binary models); "cluster":
        per cluster, in the order of cluster_ids, the joint probability of its observed
        responses under the fitted likelihood."""
        fit = self._fit
        if which == "marginal":
            k = self.categories
            code, values = fit.array("marginal_probabilities", self.nobs * k)
            rows = [values[i * k:(i + 1) * k] for i in range(self.nobs)]
            result = rows
        elif which == "linear":
            code, result = fit.array("linear_predictor", self.nobs)
        elif which == "cluster":
            code, result = fit.array("cluster_probabilities", self.n_clusters)
        else:
            raise ValueError("which must be 'marginal', 'linear' or 'cluster', not %r" %
                             (which,))
        if code != 0:
            raise VelmorError("the engine gave no predictions (fault %d): %s" %
                              (code, fit.message()))
        return result

    def summary(self, robust=False):
        """The fit as a text table: estimate, standard error, z, P>|z| and 95 % limits,
        model-based or (robust=True) cluster-robust."""
        se, z, p, lower, upper = self._wald[bool(robust)]
        kind = "Ordinal" if self.ordinal else "Binary"
        lines = ["%s probit model, %s, likelihood %s" %
                 (kind, _WORDS[self.structure], self.likelihood),
                 "observations: %d, clusters: %d (largest %d), patterns: %d%s" %
                 (self.nobs, self.n_clusters, self.largest_cluster, self.n_patterns,
                  ", categories: 1..%d" % self.categories if self.ordinal else ""),
                 "log-likelihood: %.4f, AIC: %.4f, BIC: %.4f" % (self.llf, self.aic, self.bic),
                 "likelihood: " + _likelihood_text(self.likelihood, self.loglik_error),
                 "%s (end code %d); %d iterations, %d evaluations, %.3f s" %
                 (self.message, self.end_code, self.iterations, self.evaluations, self.seconds),
                 ""]
        width = max([9] + [len(name) for name in self.param_names])
        lines.append("%-*s %10s %10s %8s %8s %10s %10s" % (width, "parameter", "estimate",
                                                          "std err", "z", "P>|z|", "[0.025",
                                                          "0.975]"))
        for row in zip(self.param_names, self.params, se, z, p, lower, upper):
            name, e, s, zv, pv, lo, up = row
            shown = _p_text(pv)
            lines.append("%-*s %10.4f %10.4f %8.2f %8s %10.4f %10.4f" %
                         (width, name, e, s, zv, shown, lo, up))
        lines.append("")
        lines.append("standard errors: " + ("cluster-robust (sandwich)" if robust else
                                            "model-based (inverse observed information)"))
        for message in self.messages:
            lines.append("note: " + message)
        return "\n".join(lines)

    def __str__(self):
        return self.summary()

    def __repr__(self):
        return "<FitResult %s%s: nll %.4f, end code %d>" % (
            "ordinal " if self.ordinal else "", self.structure, self.nll, self.end_code)


def _structure(model):
    if isinstance(model, str) and model in _BY_NAME:
        return _BY_NAME[model]
    raise ValueError("model must be one of %s, not %r" %
                     (", ".join(repr(name) for name in MODELS), model))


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


def fit(X, y, cluster=None, model="exchangeable", ordinal=False, names=None, start=None,
        maxfn=None, *, position=None, weights=None, threads=0, likelihood="exact",
        maxiter=None, gtol=None, trace=False, callback=None):
    """Fits a binary (or, with ordinal=True, ordinal) multivariate probit model.

    X: n rows of p covariates (a list of rows or a 2-D array; rows of length 0 for none);
    y: n responses, 0/1 or categories 1..K (K the largest, each category present);
    cluster: n ids of any hashable type (integers, strings), rows of one id forming a
    cluster in any order (None: every row its own cluster). model: "exchangeable"
    ("exch"), "ar1", "unstructured" ("unstr") or "independence" ("indep"). names: the p
    covariate names (default x1, x2, ...). start: start values in the order of the
    parameter names (default: intercept or cut-points from the marginal shares,
    coefficients 0, correlations estimated from the data). maxfn: limit on evaluations of
    the likelihood with its gradient; maxiter: limit on iterations; gtol: largest
    gradient component deemed converged (None: the engine's defaults 5000, 500, 1e-6).
    position: n positions (times) ordering the rows of a cluster and indexing the AR(1)
    and unstructured correlations (default: the place in the cluster). weights: n case
    weights, > 0 and equal within a cluster. threads: threads of the fit (0: all cores;
    the result does not depend on it). likelihood: "exact" (the model's own cluster
    probabilities) or "approx" (libvelmor.so's: the first-order approximation for AR(1)
    and unstructured; clusters of at most 19 there, 50 with "exact"). trace=True prints the
    progress of each iteration on sys.stdout; callback(iteration, nll, gradient_norm)
    is called before the first iteration and after each, and cancels the fit by
    returning true.

    Returns a FitResult (see summary()); warns with ConvergenceWarning when the minimiser
    did not converge and with StandardErrorWarning when there are no standard errors.
    Raises ValueError naming the argument for bad data or arguments, VelmorError for
    other faults of the engine."""
    structure = _structure(model)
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
                         "identified; give cluster ids, or use model='independence'" %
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
    check(engine_model.set_structure(_engine.STRUCTURES[structure]), "model")
    check(engine_model.set_likelihood(_engine.LIKELIHOODS[likelihood]), "likelihood")
    check(engine_model.set_threads(threads), "threads")
    check(engine_model.set_limits(iterations, evaluations, tolerance), "maxfn, maxiter, gtol")
    if start is not None:
        parameter_names = engine_model.parameter_names()
        values = _checks.vector("start", start, len(parameter_names))
        check(engine_model.set_start(values), "start")

    trace_lines = []
    failures = []

    def progress(iteration, nll, gradient_norm):
        # Runs inside the engine's call: an exception (KeyboardInterrupt too) cancels the
        # fit and is raised once the engine has returned.
        try:
            if trace:
                line = "iteration %4d: nll %.6f, largest gradient %.3g" % (
                    iteration, nll, gradient_norm)
                trace_lines.append(line)
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            if callback is not None and callback(iteration, nll, gradient_norm):
                return True
        except BaseException as error:
            failures.append(error)
            return True
        return False

    check(engine_model.set_progress(progress), None)
    code, engine_fit = engine_model.fit()
    if failures:
        raise failures[0]
    if engine_fit is None:
        raise MemoryError("the fitting engine could not store a result")
    if code != 0:
        raise _error(code, engine_fit.message(), _argument(code, None, start), cluster_ids)
    result = FitResult(engine_fit, structure, ordinal, cluster_ids, largest,
                       "\n".join(trace_lines) + ("\n" if trace_lines else ""))
    if not result.converged and result.end_code != END_CANCELLED:
        warnings.warn("the fit did not converge: %s (end code %d)" %
                      (result.message, result.end_code), ConvergenceWarning, stacklevel=2)
    if not result.has_std_errors:
        warnings.warn(engine_fit.message() or "no standard errors", StandardErrorWarning,
                      stacklevel=2)
    return result
