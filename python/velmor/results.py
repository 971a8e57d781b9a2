"""The result of a multivariate probit fit, in the manner of statsmodels' results classes:
estimates, standard errors, Wald tests and limits, covariance matrices, information
criteria, the minimiser's report, a summary table, predictions and a plain-data export.

Every figure is read from the engine's fit object (velmor._engine.Fit) once, when the
result is made; the fit object is kept for the in-sample predictions. Standard errors are
those of the engine: model-based (inverse observed information) or cluster-robust
(sandwich); where the engine withholds them (an information matrix that is not positive
definite, separated responses, a correlation on the edge of its range) every standard
error, z, p-value, limit and covariance is NaN, never a number. Wald limits at other levels
than 95 % use the normal quantile of the requested level.

Pandas objects (Series indexed by the parameter names, DataFrames) are returned when the
result is made with use_pandas true, or None while pandas is importable; lists otherwise.
Predictions of new rows use the engine's stateless prediction entry, through the formula's
design information for data frames.
"""

import json
import math
import statistics
import textwrap
import warnings

from . import _engine
from ._library import VelmorError

try:
    import pandas
except ImportError:  # the package works without pandas, with lists
    pandas = None

LEVEL = 0.05  # the engine's Wald limits are 95 %
END_CANCELLED = 6
STRUCTURE_NAMES = {code: name for name, code in _engine.STRUCTURES.items()}
SHORT_NAMES = {"independence": "indep", "exchangeable": "exch", "ar1": "ar1",
               "unstructured": "unstr"}
STRUCTURE_WORDS = {"independence": "independent latent variables",
                   "exchangeable": "exchangeable latent correlation",
                   "ar1": "AR(1) latent correlation",
                   "unstructured": "unstructured latent correlation"}
# Names of the covariance kinds: the engine's two, with statsmodels' words accepted too.
COV_TYPES = {"model": False, "nonrobust": False, "robust": True, "cluster": True}
WHICH = ("mean", "linear", "prob", "marginal", "cluster")
WIDTH = 78  # of the summary


class ConvergenceWarning(UserWarning):
    """The minimiser stopped before the likelihood's optimum was found."""


class StandardErrorWarning(UserWarning):
    """The engine withheld the standard errors (see the result's messages)."""


class Summary(str):
    """The summary table as text; as_text() gives it too, as statsmodels' summaries do."""

    def as_text(self):
        return str(self)


def normal_quantile(probability):
    return statistics.NormalDist().inv_cdf(probability)


def likelihood_text(likelihood, error):
    """ "exact (numerical error of the log-likelihood below 3.1e-09)", the error rounded up
    to two significant digits; for an error not estimated (NaN) what the likelihood is."""
    if math.isnan(error):
        if likelihood == "approx":
            return "approx (first-order approximation; error against the model not estimated)"
        return "%s (numerical error not estimated)" % likelihood
    if error == 0:
        return "%s (numerical error of the log-likelihood at rounding level)" % likelihood
    return "%s (numerical error of the log-likelihood below %s)" % (likelihood,
                                                                      error_text(error))


def error_text(error):
    """A positive error rounded up to two significant digits, "1.7e-05"; "nan" for NaN."""
    if math.isnan(error):
        return "nan"
    if error == 0:
        return "0"
    unit = 10.0 ** (math.floor(math.log10(error)) - 1)
    return "%.2g" % (math.ceil(error / unit) * unit)


def p_text(p):
    """A p-value of the table: 4 decimals, 2 digits below 1e-4, <2e-16 below that."""
    if p < 2e-16:
        return "<2e-16"
    return "%.1e" % p if p < 1e-4 else "%.4f" % p


def _cov_is_robust(cov_type, robust=None):
    """True for the sandwich. cov_type: "model" ("nonrobust") or "robust" ("cluster"); the
    older forms, a bool in its place or robust=, are accepted."""
    if robust is not None:
        return bool(robust)
    if isinstance(cov_type, bool):
        return cov_type
    if isinstance(cov_type, str) and cov_type in COV_TYPES:
        return COV_TYPES[cov_type]
    raise ValueError("cov_type must be 'model' or 'robust', not %r" % (cov_type,))


def _finite_or_none(value):
    return value if isinstance(value, (int, bool)) or math.isfinite(value) else None


def _plain_label(label):
    """A category label as JSON holds it: numbers (numpy's too) and text as they are,
    anything else as its text."""
    label = label.item() if hasattr(label, "item") else label
    return label if isinstance(label, (int, float, str)) else str(label)


def _count_correlations(structure, names):
    """The number of correlation parameters at the end of the engine's names."""
    if structure == "independence":
        return 0
    if structure != "unstructured":
        return 1
    count = 0
    for name in reversed(names):
        digits = name[1:].replace("_", "", 1)
        if not (name.startswith("r") and digits.isdigit()):
            break
        count += 1
    return count


class MvprobitResults:
    """The result of a binary or ordinal multivariate probit fit.

    MvprobitResults(fit, param_names=None, *, exog_names=None, cluster_ids=None,
                    largest_cluster=None, design_info=None, exog=None, row_index=None,
                    endog_name=None, category_labels=None, formula=None, use_pandas=None,
                    output="")

    fit: the engine's fit object (velmor._engine.Fit) of a run that returned 0; the result
        keeps it. Structure, likelihood, response kind, categories, nobs, clusters and
        every figure are read from it.
    param_names: the names shown, one per parameter in the engine's order (intercept or
        cut-points, coefficients, correlations); default the engine's names.
    exog_names: the covariate columns' names in the engine's column order (the design's
        columns without an intercept); default the coefficients' names of param_names.
        predict(exog) needs their number.
    cluster_ids: the caller's cluster ids in the order of the engine's clusters (first
        appearance); default the engine's own ids.
    largest_cluster: rows of the largest cluster, shown in the summary when given.
    design_info: patsy's DesignInfo of the right-hand side (its Intercept column, when
        present, is left out of the covariates), so that predict(exog) takes data frames.
    exog: the fitted covariate rows (rows x columns, nested lists or a 2-D array), needed
        only when the fit holds no rows (partitioned fits): predict() then recomputes the
        in-sample predictions from them.
    row_index: labels of the fitted rows (a pandas index or a sequence), the index of
        in-sample predictions.
    endog_name: the response's name; category_labels: the K category labels of an ordinal
        response (default 1..K; binary: 0, 1), the columns of predict(which="prob").
    formula: the model formula, shown by summary() and to_dict().
    use_pandas: Series and DataFrames (true) or lists (false); None: pandas when importable.
    output: the fit's trace text.

    The constructor does not warn; emit_warnings() issues ConvergenceWarning and
    StandardErrorWarning as the fitting functions do.

    Attributes: params, bse, tvalues, pvalues (model-based) and bse_robust, tvalues_robust,
    pvalues_robust (sandwich); param_names, exog_names; llf, nll, aic, bic, nobs, n_groups
    (clusters; also n_clusters), n_patterns, n_params, categories, ordinal; converged,
    mle_retvals (end code, message, iterations, evaluations, gradient norm, seconds);
    has_std_errors, separation, boundary, messages (the minimiser's message when it did not
    converge and the engine's reason for withheld standard errors); structure, model (its
    short name), likelihood, loglik_error (estimated numerical error of llf, NaN where not
    estimated); cluster_ids, largest_cluster, threads, seconds, gradient, output.
    Methods: conf_int, cov_params, summary, predict, to_dict, to_json, emit_warnings.
    Older names: names, estimates, std_errors, cov, nllk, n_obs, z_values, p_values."""

    def __init__(self, fit, param_names=None, *, exog_names=None, cluster_ids=None,
                 largest_cluster=None, design_info=None, exog=None, row_index=None,
                 endog_name=None, category_labels=None, formula=None, use_pandas=None,
                 output=""):
        self._fit = fit
        p = fit.integer("parameters")
        self.n_params = p
        engine_names = fit.parameter_names(p)
        self.param_names = list(engine_names if param_names is None else param_names)
        if len(self.param_names) != p:
            raise ValueError("param_names must have %d names, not %d" %
                             (p, len(self.param_names)))
        self.structure = STRUCTURE_NAMES.get(fit.integer("structure"), "exchangeable")
        self.model = SHORT_NAMES[self.structure]
        self.likelihood = _engine.likelihood_name(fit.integer("likelihood"))
        self.ordinal = fit.integer("response") == _engine.ORDINAL
        self.categories = fit.integer("categories")
        self._head = self.categories - 1 if self.ordinal else 1
        correlations = _count_correlations(self.structure, engine_names)
        self._columns = p - self._head - correlations
        if exog_names is None:
            exog_names = self.param_names[self._head:self._head + self._columns]
        self.exog_names = [str(name) for name in exog_names]
        if len(self.exog_names) != self._columns:
            raise ValueError("exog_names must have %d names, not %d" %
                             (self._columns, len(self.exog_names)))

        self._pandas = pandas is not None if use_pandas is None else bool(use_pandas)
        if self._pandas and pandas is None:
            raise ImportError("use_pandas=True needs pandas")
        self._params = fit.array("estimates", p)[1]
        self.gradient = fit.array("gradient", p)[1]
        self.has_std_errors = fit.integer("has_std_errors") == 1
        self.separation = fit.integer("separation") == 1
        self.boundary = fit.integer("boundary") == 1
        nan = [math.nan] * p
        self._cov, self._wald = {}, {}
        for robust in (False, True):
            covariance = fit.array("covariance", p * p, 1 if robust else 0)[1]
            wald = fit.wald(robust, p)[1:]
            if not self.has_std_errors:
                covariance, wald = [math.nan] * (p * p), (nan,) * 5
            self._cov[robust] = covariance
            self._wald[robust] = wald

        self.nll = fit.real("nll")
        self.llf = fit.real("loglik")
        self.aic = fit.real("aic")
        self.bic = fit.real("bic")
        self.loglik_error = fit.real("nll_error")
        self.gradient_norm = fit.real("gradient_norm")
        self.seconds = fit.real("seconds")
        self.nobs = fit.integer("observations")
        self.n_groups = fit.integer("clusters")
        self.n_patterns = fit.integer("patterns")
        self.converged = fit.integer("converged") == 1
        self.end_code = fit.integer("end_code")
        self.iterations = fit.integer("iterations")
        self.evaluations = fit.integer("evaluations")
        self.threads = fit.integer("threads")
        self.message = fit.end_message()
        self.mle_retvals = {"converged": self.converged, "end_code": self.end_code,
                            "message": self.message, "iterations": self.iterations,
                            "evaluations": self.evaluations,
                            "gradient_norm": self.gradient_norm, "seconds": self.seconds}
        self.messages = [] if self.converged else [self.message]
        if not self.has_std_errors and fit.message():
            self.messages.append(fit.message())

        if cluster_ids is None:
            cluster_ids = fit.cluster_ids(self.n_groups)[1]
        self.cluster_ids = list(cluster_ids)
        self.largest_cluster = largest_cluster
        self.design_info = design_info
        self._exog = exog
        self._row_index = row_index
        self.endog_name = endog_name
        if category_labels is None:
            category_labels = list(range(1, self.categories + 1)) if self.ordinal else [0, 1]
        self.category_labels = list(category_labels)
        if len(self.category_labels) != self.categories:
            raise ValueError("category_labels must have %d labels, not %d" %
                             (self.categories, len(self.category_labels)))
        self.formula = formula
        self.output = output

    # ---- parameters and their inference ----

    def _vector(self, values):
        if self._pandas:
            return pandas.Series(values, index=self.param_names, dtype=float)
        return list(values)

    params = property(lambda self: self._vector(self._params),
                      doc="Estimates on the natural scale, in parameter order.")
    bse = property(lambda self: self._vector(self._wald[False][0]),
                   doc="Model-based standard errors (inverse observed information).")
    tvalues = property(lambda self: self._vector(self._wald[False][1]),
                       doc="z = params / bse.")
    pvalues = property(lambda self: self._vector(self._wald[False][2]),
                       doc="Two-sided normal p-values of tvalues.")
    bse_robust = property(lambda self: self._vector(self._wald[True][0]),
                          doc="Cluster-robust (sandwich) standard errors.")
    tvalues_robust = property(lambda self: self._vector(self._wald[True][1]))
    pvalues_robust = property(lambda self: self._vector(self._wald[True][2]))
    n_clusters = property(lambda self: self.n_groups)

    # Older names of the same figures, as lists.
    names = property(lambda self: list(self.param_names))
    estimates = property(lambda self: list(self._params))
    std_errors = property(lambda self: list(self._wald[False][0]))
    cov = property(lambda self: self._matrix_rows(False))
    nllk = property(lambda self: self.nll)
    n_obs = property(lambda self: self.nobs)
    z_values = property(lambda self: list(self._wald[False][1]))
    p_values = property(lambda self: list(self._wald[False][2]))

    def _matrix_rows(self, robust):
        values, p = self._cov[robust], self.n_params
        return [values[i * p:(i + 1) * p] for i in range(p)]

    def cov_params(self, cov_type="model", robust=None):
        """The covariance matrix of the estimates: cov_type "model" (inverse observed
        information) or "robust" (cluster-robust sandwich); NaN where standard errors are
        withheld. A DataFrame labelled by the parameter names, or rows of lists."""
        rows = self._matrix_rows(_cov_is_robust(cov_type, robust))
        if self._pandas:
            return pandas.DataFrame(rows, index=self.param_names, columns=self.param_names)
        return rows

    def conf_int(self, alpha=LEVEL, cov_type="model", robust=None):
        """Wald limits of level 1 - alpha: a DataFrame with columns 0 (lower) and 1 (upper)
        by parameter, or [lower, upper] pairs."""
        robust = _cov_is_robust(cov_type, robust)
        if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or \
                not 0 < alpha < 1:
            raise ValueError("alpha must lie in (0, 1), not %r" % (alpha,))
        se, _, _, lower, upper = self._wald[robust]
        if alpha == LEVEL:
            pairs = [[lo, up] for lo, up in zip(lower, upper)]
        else:
            q = normal_quantile(1 - alpha / 2)
            pairs = [[e - q * s, e + q * s] for e, s in zip(self._params, se)]
        if self._pandas:
            return pandas.DataFrame(pairs, index=self.param_names, columns=[0, 1])
        return pairs

    # ---- predictions ----

    def _covariate_rows(self, exog):
        """exog as (rows of covariates as lists of float, the index of the rows or None)."""
        pandas_object = pandas is not None and isinstance(exog, (pandas.DataFrame,
                                                                 pandas.Series))
        index = exog.index if pandas_object else None
        if self.design_info is not None and (hasattr(exog, "columns") or
                                             isinstance(exog, dict)):
            # Rows patsy drops for a missing value predict NaN, in their place.
            import patsy
            frame = pandas.DataFrame(exog)
            index = frame.index
            try:
                matrix = patsy.build_design_matrices(
                    [self.design_info], frame.reset_index(drop=True), NA_action="drop",
                    return_type="dataframe")[0]
            except patsy.PatsyError as error:
                raise ValueError("exog: %s" % error) from None
            names = [name for name in matrix.columns if name != "Intercept"]
            values = [[math.nan] * len(names) for _ in range(len(frame))]
            complete = matrix[names].to_numpy(dtype=float).tolist()
            for place, row in zip(matrix.index, complete):
                values[place] = row
        elif hasattr(exog, "columns"):
            missing = [name for name in self.exog_names if name not in exog.columns]
            if missing:
                raise ValueError("exog has no column %r" % missing[0])
            values = exog[self.exog_names].to_numpy(dtype=float).tolist()
        else:
            tolist = getattr(exog, "tolist", None)
            values = tolist() if tolist is not None else exog
            if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
                raise ValueError("exog must be a data frame or rows of %d covariates, not "
                                 "%r" % (self._columns, exog))
            values = list(values)
            if self._columns == 1:
                values = [value if hasattr(value, "__len__") else [value] for value in values]
        rows = []
        for i, row in enumerate(values):
            if isinstance(row, (str, bytes)) or not hasattr(row, "__len__"):
                raise ValueError("exog must be two-dimensional: row %d is not a sequence of "
                                 "%d covariates" % (i, self._columns))
            if len(row) != self._columns:
                raise ValueError("exog: row %d has %d columns, the model has %d (%s)" %
                                 (i, len(row), self._columns, ", ".join(self.exog_names)))
            try:
                rows.append([float(value) for value in row])
            except (TypeError, ValueError):
                raise ValueError("exog: row %d holds a value that is not a number" % i) \
                    from None
        return rows, index

    def _predict_rows(self, rows):
        """(linear predictor, category probabilities) of covariate rows by the engine;
        NaN for rows with a value that is not finite."""
        k = self.categories
        eta = [math.nan] * len(rows)
        probability = [[math.nan] * k for _ in rows]
        finite = [i for i, row in enumerate(rows) if all(map(math.isfinite, row))]
        if finite:
            kind = _engine.ORDINAL if self.ordinal else _engine.BINARY
            code, message, eta_part, probability_part = _engine.predict(
                kind, k, self._columns, self._params[:self._head + self._columns],
                [rows[i] for i in finite])
            if code != 0:
                raise VelmorError("the engine gave no predictions (fault %d)%s" %
                                  (code, ": " + message if message else ""))
            for j, i in enumerate(finite):
                eta[i] = eta_part[j]
                probability[i] = probability_part[j * k:(j + 1) * k]
        return eta, probability

    def _in_sample(self, which):
        """The in-sample linear predictor or category probabilities, from the fit's rows,
        else from the covariate rows given to the constructor."""
        fit, k = self._fit, self.categories
        if which == "linear":
            code, values = fit.array("linear_predictor", self.nobs)
        else:
            code, flat = fit.array("marginal_probabilities", self.nobs * k)
            values = [flat[i * k:(i + 1) * k] for i in range(self.nobs)]
        if code == _engine.E_ARGUMENT and self._exog is not None:
            eta, probability = self._predict_rows(self._covariate_rows(self._exog)[0])
            return eta if which == "linear" else probability
        if code != 0:
            raise VelmorError("the engine gave no predictions (fault %d): %s" %
                              (code, fit.message()))
        return values

    def predict(self, exog=None, which="mean"):
        """Predictions at the estimates, per row of exog (None: the fitted rows, in the
        caller's order). exog: a DataFrame (or dict) of the formula's variables, through the
        formula's design information, or rows of the covariate columns (exog_names).
        which = "mean": P(y = 1) (binary) or the expected category number 1..K (ordinal);
        "linear": the linear predictor (with the intercept for binary models, without the
        cut-points for ordinal ones); "prob": the probability of each category (binary
        P(y = 0), P(y = 1)) ("marginal" is its older name); "cluster" (fitted rows only):
        per cluster, in the order of cluster_ids, the joint probability of its observed
        responses under the fitted likelihood. Rows with a value that is not finite
        predict NaN. A Series or DataFrame indexed by the rows, or lists."""
        if not isinstance(which, str) or which not in WHICH:
            raise ValueError("which must be one of %s, not %r" %
                             (", ".join(repr(name) for name in WHICH), which))
        kind = "prob" if which == "marginal" else which
        if kind == "cluster":
            if exog is not None:
                raise ValueError("which='cluster' predicts the fitted clusters only: "
                                 "exog must be None")
            code, values = self._fit.array("cluster_probabilities", self.n_groups)
            if code != 0:
                raise VelmorError("the engine gave no predictions (fault %d): %s" %
                                  (code, self._fit.message()))
            if self._pandas:
                return pandas.Series(values, index=self.cluster_ids, dtype=float)
            return values
        if exog is None:
            index = self._row_index
            values = self._in_sample("linear" if kind == "linear" else "prob")
        else:
            rows, index = self._covariate_rows(exog)
            eta, probability = self._predict_rows(rows)
            values = eta if kind == "linear" else probability
        if kind == "mean":
            if self.ordinal:
                values = [sum((c + 1) * q for c, q in enumerate(row)) for row in values]
            else:
                values = [row[1] for row in values]
        if not self._pandas:
            return values
        if index is not None and len(index) != len(values):
            index = None
        if kind == "prob":
            return pandas.DataFrame(values, index=index, columns=self.category_labels)
        return pandas.Series(values, index=index, dtype=float)

    # ---- reports ----

    def _header_pairs(self, robust):
        """The summary's header as (left, right) columns of (label, value) pairs."""
        kind = "ordinal probit" if self.ordinal else "binary probit"
        error = error_text(self.loglik_error)
        left = [("Dep. variable:", self.endog_name or "y"), ("Model:", kind),
                ("Structure:", self.structure), ("Likelihood:", self.likelihood),
                ("Likelihood error:", "not estimated" if error == "nan" else "< " + error),
                ("Method:", "MLE"), ("Converged:", str(self.converged)),
                ("Covariance type:", "robust" if robust else "model")]
        right = [("No. observations:", "%d" % self.nobs),
                 ("No. clusters:", "%d" % self.n_groups),
                 ("Largest cluster:", "%d" % self.largest_cluster
                  if self.largest_cluster is not None else "-"),
                 ("Log-likelihood:", "%.3f" % self.llf), ("AIC:", "%.3f" % self.aic),
                 ("BIC:", "%.3f" % self.bic), ("Iterations:", "%d" % self.iterations),
                 ("Evaluations:", "%d" % self.evaluations)]
        return left, right

    def _notes(self, robust):
        notes = []
        if not self.converged:
            notes.append("The fit did not converge: %s (end code %d); the estimates are "
                         "those of the last iteration." % (self.message, self.end_code))
        flags = [word for flag, word in ((self.separation, "separation"),
                                         (self.boundary, "boundary")) if flag]
        if flags:
            notes.append("Flagged: %s; standard errors withheld." % " and ".join(flags))
        reason = self._fit.message()
        if not self.has_std_errors and reason:
            notes.append(reason[0].upper() + reason[1:] + ("" if reason.endswith(".") else "."))
        notes.append("Standard errors: " + ("cluster-robust (sandwich)." if robust else
                                            "model-based (inverse observed information)."))
        if self.ordinal:
            notes.append("Cut-points: P(y <= c) = Phi(cut_c + x'b).")
        return notes

    def summary(self, alpha=LEVEL, cov_type="model", robust=None):
        """A text table in statsmodels' manner: the header (response, model, structure,
        likelihood and its error figure, nobs, clusters, log-likelihood, AIC, BIC,
        convergence), the table of estimates with standard errors, z, P>|z| and limits at
        level 1 - alpha (coefficients, then the correlation parameters), then notes
        (convergence, separation, boundary, the kind of standard errors)."""
        robust = _cov_is_robust(cov_type, robust)
        limits = self.conf_int(alpha, robust=robust)
        limits = limits.values.tolist() if self._pandas else limits
        se, z, p = self._wald[robust][:3]
        half = WIDTH // 2
        title = "Multivariate probit regression results"
        if not self.converged:
            title += " (NOT CONVERGED)"
        lines = [title.center(WIDTH).rstrip(), "=" * WIDTH]
        left, right = self._header_pairs(robust)
        for (label_a, value_a), (label_b, value_b) in zip(left, right):
            a = label_a + value_a.rjust(half - 2 - len(label_a))
            b = label_b + value_b.rjust(half - len(label_b))
            lines.append(a + "  " + b)
        lines.append("=" * WIDTH)
        width = max([12] + [len(name) for name in self.param_names])
        number = WIDTH - width
        cells = ["coef", "std err", "z", "P>|z|", "[%g" % (alpha / 2), "%g]" % (1 - alpha / 2)]
        column = max(number // len(cells), 9)
        lines.append(" " * width + "".join(cell.rjust(column) for cell in cells))
        lines.append("-" * WIDTH)
        first_correlation = self._head + self._columns
        for i, name in enumerate(self.param_names):
            if i == first_correlation:
                lines.append("-" * WIDTH)
            values = ["%.4f" % self._params[i], "%.4f" % se[i], "%.3f" % z[i],
                      "%.3f" % p[i], "%.4f" % limits[i][0], "%.4f" % limits[i][1]]
            lines.append(name.ljust(width) + "".join(value.rjust(column) for value in values))
        lines.append("=" * WIDTH)
        if self.formula:
            lines.append("Formula: " + self.formula)
        for note in self._notes(robust):
            lines.extend(textwrap.wrap(note, WIDTH, subsequent_indent="  "))
        return Summary("\n".join(lines))

    def __str__(self):
        return str(self.summary())

    def __repr__(self):
        return "<%s %s%s, %s likelihood: llf %.4f, %s>" % (
            type(self).__name__, "ordinal " if self.ordinal else "", self.structure,
            self.likelihood, self.llf, "converged" if self.converged else "not converged")

    def to_dict(self):
        """The fit as plain data (JSON's types; None in place of NaN): the model, the counts,
        the criteria, the minimiser's report, the flags and messages, one record per
        parameter (estimate, both standard errors, z, p-value, 95 % limits) and both
        covariance matrices."""
        def clean(values):
            return [_finite_or_none(value) for value in values]
        parameters = []
        for i, name in enumerate(self.param_names):
            record = {"name": name, "estimate": self._params[i]}
            for robust, suffix in ((False, ""), (True, "_robust")):
                se, z, p, lower, upper = (values[i] for values in self._wald[robust])
                record.update({"std_error" + suffix: se, "z" + suffix: z,
                               "p_value" + suffix: p, "lower" + suffix: lower,
                               "upper" + suffix: upper})
            parameters.append({key: value if key == "name" else _finite_or_none(value)
                               for key, value in record.items()})
        retvals = dict(self.mle_retvals)
        for key in ("gradient_norm", "seconds"):
            retvals[key] = _finite_or_none(retvals[key])
        return {
            "model": "ordinal probit" if self.ordinal else "binary probit",
            "formula": self.formula, "endog_name": self.endog_name,
            "structure": self.structure, "likelihood": self.likelihood,
            "loglik_error": _finite_or_none(self.loglik_error),
            "nobs": self.nobs, "n_groups": self.n_groups, "n_patterns": self.n_patterns,
            "categories": self.categories,
            "category_labels": [_plain_label(label) for label in self.category_labels],
            "exog_names": list(self.exog_names),
            "llf": _finite_or_none(self.llf), "aic": _finite_or_none(self.aic),
            "bic": _finite_or_none(self.bic), "converged": self.converged,
            "mle_retvals": retvals, "has_std_errors": self.has_std_errors,
            "separation": self.separation, "boundary": self.boundary,
            "messages": list(self.messages), "parameters": parameters,
            "cov_params": {"model": [clean(row) for row in self._matrix_rows(False)],
                           "robust": [clean(row) for row in self._matrix_rows(True)]}}

    def to_json(self, **options):
        """to_dict() as JSON text (strict JSON: no NaN); options go to json.dumps."""
        return json.dumps(self.to_dict(), allow_nan=False, **options)

    def emit_warnings(self, stacklevel=2):
        """ConvergenceWarning when the minimiser did not converge (and was not cancelled),
        StandardErrorWarning when the engine withheld the standard errors."""
        stacklevel += 1
        if not self.converged and self.end_code != END_CANCELLED:
            warnings.warn("the fit did not converge: %s (end code %d)" %
                          (self.message, self.end_code), ConvergenceWarning,
                          stacklevel=stacklevel)
        if not self.has_std_errors:
            warnings.warn(self._fit.message() or "no standard errors", StandardErrorWarning,
                          stacklevel=stacklevel)
