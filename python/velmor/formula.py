"""The formula interface: mvprobit("resp ~ age + C(smoke)", data=df, groups="id", ...), a
multivariate probit fit of a data frame through patsy's formulas, with patsy's column names
("Intercept", "C(smoke)[T.1]", "age:smoke").

The right-hand side is built by patsy with its intercept, so that factors get treatment
contrasts (one column per level but the first); the binary model's intercept is the
engine's own (the design's Intercept column is not passed as a covariate, and the estimate
is named "Intercept"); a binary formula without an intercept ("- 1", "0 +") is refused,
since the engine always fits one. Ordinal models have no intercept (the cut-points act as
one), so the Intercept column is left out there too, with or without "0 +".

The response is binary (0/1 or True/False, or a factor of two levels, the second meaning
1) or ordinal: an ordered pandas Categorical (categories in their order, each used) or,
with ordinal=True, integers 1..K. The cut-points are named as statsmodels' OrderedModel
names its thresholds, by the neighbouring categories: "1/2", "2/3" (or "low/mid", ...);
the engine's model is P(y <= c) = Phi(cut_c + x'b), so a positive coefficient moves
responses towards the lower categories.

Missing values: the response, the variables the right-hand side names and the groups,
position and weights columns are checked; missing="drop" drops every row with a missing
value in one of them (a MissingDataWarning says how many and in which columns),
missing="raise" raises ValueError naming the first such column. Values patsy computes
from complete rows (log of a negative number, say) are not caught here: NaN covariates are
refused by the engine.
"""

import re
import warnings

from . import fitting
from .results import MvprobitResults

try:
    import numpy
    import pandas
except ImportError:
    numpy = pandas = None

MISSING = ("drop", "raise")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
_QUOTED = re.compile(r"""Q\(\s*(['"])(.*?)\1\s*\)""")
# Argument names of velmor.fit's messages and their names in mvprobit's.
_ARGUMENTS = {"X": "formula", "cluster": "groups", "model": "structure"}


class MissingDataWarning(UserWarning):
    """Rows with missing values were dropped before the fit (missing="drop")."""


def _patsy():
    try:
        import patsy
    except ImportError:
        raise ImportError("velmor.mvprobit needs patsy (python3-patsy) and pandas") from None
    if pandas is None:
        raise ImportError("velmor.mvprobit needs pandas (python3-pandas)")
    return patsy


def _variables(code, columns):
    """The data columns a patsy factor's code names: its identifiers and Q("...") names
    that are columns of the data."""
    names = [match.group(2) for match in _QUOTED.finditer(code)]
    names += _IDENTIFIER.findall(_QUOTED.sub("", code))
    return [name for name in names if name in columns]


def _column(data, name, value, n):
    """A groups, position or weights argument as a Series on data's index: a column name
    or a sequence of n values (None passes)."""
    if value is None:
        return None
    if isinstance(value, str):
        if value not in data.columns:
            raise ValueError("%s: data has no column %r" % (name, value))
        return data[value]
    values = list(value.tolist() if hasattr(value, "tolist") else value)
    if len(values) != n:
        raise ValueError("%s must be a column name or %d values (one per row of data), "
                         "not %d" % (name, n, len(values)))
    return pandas.Series(values, index=data.index)


def _missing_rows(data, used, extra, missing):
    """The mask of rows to keep, after missing="raise" has raised or "drop" has warned."""
    keep = numpy.ones(len(data), dtype=bool)
    counts = []
    for name, series in [(column, data[column]) for column in used] + extra:
        absent = series.isna().to_numpy()
        count = int(absent.sum())
        if count == 0:
            continue
        if missing == "raise":
            first = data.index[absent.argmax()]
            raise ValueError("%s has %d missing value%s (the first at index %r); use "
                             "missing='drop' to fit the complete rows" %
                             (name, count, "" if count == 1 else "s", first))
        counts.append("%s %d" % (name, count))
        keep &= ~absent
    dropped = int((~keep).sum())
    if dropped:
        warnings.warn("%d of %d rows dropped for missing values (%s)" %
                      (dropped, len(keep), ", ".join(counts)), MissingDataWarning,
                      stacklevel=3)
    return keep


def _response(name, series, ordinal):
    """(responses as floats, ordinal, category labels) of the response Series."""
    dtype = series.dtype
    if isinstance(dtype, pandas.CategoricalDtype):
        labels = list(dtype.categories)
        used = set(series.cat.codes.tolist())
        unused = [label for code, label in enumerate(labels) if code not in used]
        if unused:
            raise ValueError("%s: category %r has no rows; drop it first "
                             "(Series.cat.remove_unused_categories())" % (name, unused[0]))
        if ordinal is None:
            ordinal = bool(dtype.ordered)
        codes = series.cat.codes.to_numpy()
        if ordinal:
            return [float(code + 1) for code in codes], True, labels
        if len(labels) != 2:
            raise ValueError("%s: a binary response needs two categories, not %d; an "
                             "ordered Categorical gives the ordinal model" %
                             (name, len(labels)))
        return [float(code) for code in codes], False, labels
    if dtype.kind == "b":
        if ordinal:
            raise ValueError("%s: an ordinal response must be an ordered Categorical or "
                             "integers 1..K, not True/False" % name)
        return series.astype(float).tolist(), False, [0, 1]
    if dtype.kind not in "iuf":
        raise ValueError("%s must be 0/1 (binary), an ordered Categorical or integers 1..K "
                         "with ordinal=True, not of dtype %s" % (name, dtype))
    values = series.astype(float).tolist()
    if not ordinal:
        return values, False, [0, 1]
    bad = [v for v in values if not (v >= 1 and float(v).is_integer())]
    if bad:
        raise ValueError("%s: an ordinal response must hold integers 1..K, not %r" %
                         (name, bad[0]))
    top = int(max(values))
    return values, True, list(range(1, top + 1))


def _renamed(error, endog):
    """A ValueError of velmor.fit with its argument named as mvprobit names it."""
    text = str(error)
    head, separator, tail = text.partition(": ")
    if separator and head in _ARGUMENTS:
        return ValueError("%s: %s" % (_ARGUMENTS[head], tail))
    if separator and head == "y":
        return ValueError("%s: %s" % (endog, tail))
    return error


def mvprobit(formula, data, groups=None, position=None, structure="exchangeable",
             likelihood="exact", weights=None, missing="drop", start=None, ordinal=None,
             threads=0, maxiter=None, maxfn=None, gtol=None, trace=False, callback=None,
             eval_env=0):
    """Fits a multivariate probit model given by a patsy formula on a data frame.

    formula: "response ~ terms", e.g. "resp ~ age + C(smoke)" or "y ~ trt * day"; data: a
    pandas DataFrame (or a dict of columns). groups: the cluster ids, a column name or n
    values (None: every row its own cluster, for structure="independence"); position: the
    positions (times) ordering a cluster's rows and indexing the AR(1) and unstructured
    correlations, a column name or n values (default the place in the cluster); weights:
    case weights, equal within a cluster, a column name or n values. structure:
    "exchangeable", "ar1", "unstructured" or "independence" (or "exch", "unstr", "indep");
    likelihood: "exact" or "approx". missing: "drop" or "raise" (see the module). start:
    start values in parameter order; ordinal: None (an ordered Categorical response gives
    the ordinal model), True (integers 1..K or a Categorical) or False. threads, maxiter,
    maxfn, gtol, trace, callback: as velmor.fit's. eval_env: the frame, counted from the
    caller, in which the formula's names that are not columns are looked up (patsy's).

    Returns an MvprobitResults named by patsy's columns, whose predict(exog) takes data
    frames; warns with ConvergenceWarning when the fit did not converge. Raises ValueError
    naming the argument or column for bad data or arguments (a constant or collinear
    covariate among them)."""
    patsy = _patsy()
    if missing not in MISSING:
        raise ValueError("missing must be 'drop' or 'raise', not %r" % (missing,))
    if not isinstance(formula, str):
        raise ValueError("formula must be a string such as 'resp ~ age + C(smoke)', not %r" %
                         (formula,))
    if not isinstance(data, pandas.DataFrame):
        data = pandas.DataFrame(data)
    if isinstance(eval_env, int):
        environment = patsy.EvalEnvironment.capture(eval_env, reference=1)
    else:
        environment = eval_env
    description = patsy.ModelDesc.from_formula(formula)
    if len(description.lhs_termlist) != 1 or len(description.lhs_termlist[0].factors) != 1:
        raise ValueError("formula must have one response on the left of '~', as in "
                         "'resp ~ age', not %r" % formula)
    endog = description.lhs_termlist[0].factors[0].code
    terms = list(description.rhs_termlist)
    has_intercept = patsy.INTERCEPT in terms
    n = len(data)

    # Rows with a missing value in any variable the model uses.
    used = _variables(endog, data.columns)
    for term in terms:
        for factor in term.factors:
            used += _variables(factor.code, data.columns)
    used = list(dict.fromkeys(used))
    extras = {name: _column(data, name, value, n) for name, value in
              (("groups", groups), ("position", position), ("weights", weights))}
    labelled = [(name if not isinstance(value, str) else value, extras[name])
                for name, value in (("groups", groups), ("position", position),
                                    ("weights", weights))
                if extras[name] is not None and not (isinstance(value, str) and value in used)]
    keep = _missing_rows(data, used, labelled, missing)
    if not keep.all():
        data = data[keep]
        extras = {name: None if series is None else series[keep]
                  for name, series in extras.items()}
    if len(data) == 0:
        raise ValueError("data: no rows left to fit")

    # The response and the design of the right-hand side.
    namespace = dict((name, getattr(patsy.builtins, name)) for name in patsy.builtins.__all__)
    environment = environment.with_outer_namespace(namespace)
    if endog in data.columns:
        response = data[endog]
    else:
        try:
            response = environment.eval(endog, inner_namespace=data)
        except Exception as error:
            raise ValueError("formula: the response %r cannot be evaluated: %s" %
                             (endog, error)) from None
        response = pandas.Series(response, index=data.index)
    values, is_ordinal, labels = _response(endog, response, ordinal)
    if not is_ordinal and not has_intercept:
        raise ValueError("formula: the binary model always has an intercept; remove "
                         "'- 1' or '0 +' from %r" % formula)
    if not has_intercept:
        terms.insert(0, patsy.INTERCEPT)  # so that factors get treatment contrasts
    try:
        design = patsy.dmatrix(patsy.ModelDesc([], terms), data, eval_env=environment,
                               NA_action="raise", return_type="dataframe")
    except patsy.PatsyError as error:
        raise ValueError("formula: %s" % error) from None
    exog_names = [name for name in design.columns if name != "Intercept"]
    covariates = design[exog_names].to_numpy(dtype=float).tolist()
    if len(exog_names) == 0:
        covariates = [[] for _ in range(len(design))]
    series_values = {name: None if series is None else series.tolist()
                     for name, series in extras.items()}

    try:
        engine_fit, cluster_ids, largest, output = fitting.run(
            covariates, values, series_values["groups"], structure, is_ordinal, exog_names,
            start, maxfn, series_values["position"], series_values["weights"], threads,
            likelihood, maxiter, gtol, trace, callback)
    except ValueError as error:
        raise _renamed(error, endog) from None
    head = ["%s/%s" % (labels[c], labels[c + 1]) for c in range(len(labels) - 1)] \
        if is_ordinal else ["Intercept"]
    engine_names = engine_fit.parameter_names(engine_fit.integer("parameters"))
    names = head + exog_names + engine_names[len(head) + len(exog_names):]
    result = MvprobitResults(engine_fit, names, exog_names=exog_names,
                             cluster_ids=cluster_ids, largest_cluster=largest,
                             design_info=design.design_info, row_index=data.index,
                             endog_name=endog, category_labels=labels,
                             formula=formula, use_pandas=True, output=output)
    result.emit_warnings(stacklevel=2)
    return result
