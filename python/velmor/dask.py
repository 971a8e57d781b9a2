"""Multivariate probit fits of data held on a Dask cluster: the call and the result of
velmor.mvprobit, with the likelihood evaluated where the data are.

    import distributed, velmor.dask
    client = distributed.Client("tcp://scheduler:8786")     # or Client(LocalCluster())
    result = velmor.dask.mvprobit("y ~ x1 + C(x2)", data=["part-000.csv", ...],
                                  groups="id", position="time", structure="ar1")
    print(result.summary())

The negative log-likelihood is a sum over clusters, so it is a sum over partitions of the
data that keep every cluster whole. The data (a Dask DataFrame, a pandas DataFrame, or CSV
files read with dask.dataframe.read_csv, one partition per file) are persisted on the
workers; a data frame whose clusters are split across partitions is first shuffled by
cluster id (ClusterShuffleWarning says so), rows keeping their order within each cluster.
The formula's design (patsy) is built once on the driver from the first rows and the
distinct rows of its categorical variables over all partitions, so categorical levels are
global; every worker rebuilds the same design from the same rows and forms its partitions'
response, covariate, cluster, position and weight arrays.

Each worker keeps one engine model per partition in its memory (a cache keyed by the fit
and the partition, the engine finding the partition's patterns once), built on the first
request that reaches it and rebuilt from the persisted partition after a miss (a
restarted or new worker), replaying the refinements of the likelihood's rules made so far,
so that it answers as the lost one would. The driver runs the engine's own fit
(velmor_partitioned_fit_run): its start from the partitions' summed statistics, its checks
of the whole data (categories, the covariates' rank), its minimiser, refinement and
standard errors; each of its requests sends only the parameter vector to the workers and
gathers the partitions' nll, gradient and, at the estimates, the score outer products,
which are added in partition order, so that the fit is deterministic and equals the
single-process fit of the same data up to the order of the floating-point sums. A worker
lost during a fit costs only time: Dask recomputes its partitions from the graph and re-runs
its tasks. Progress (iteration, nll, largest gradient) is reported on the driver.

Limits: formulas with stateful transforms (center, standardize, spline bases), which
learn from every row, are refused (compute such columns beforehand); the intercept (or the
cut-points) is always in the model; the in-sample rows of predict() are in the order of
the partitions (after a shuffle, not the order of the input).

Importing velmor.dask needs dask (with dask.dataframe), distributed, numpy, pandas and
patsy; import velmor alone imports none of them.
"""

try:
    import dask
    import dask.dataframe as dd
    import distributed
except ImportError as error:
    raise ImportError("velmor.dask needs Dask: the packages dask (with dask.dataframe) and "
                      "distributed (Debian: python3-dask python3-distributed; pip: "
                      "'dask[dataframe]' distributed). %s" % error) from error

import ast
import math
import sys
import threading
import uuid
import warnings

import numpy
import pandas
import patsy

from . import _engine
from . import _partition
from . import fitting
from . import formula as formula_module
from ._library import VelmorError
from .results import MvprobitResults

__all__ = ["mvprobit", "ClusterShuffleWarning"]

HEAD_ROWS = 1000  # rows of the first partition the design is first built from
STRUCTURES = tuple(_engine.STRUCTURES)
LIKELIHOODS = tuple(_engine.LIKELIHOODS)
MISSING = ("drop", "raise")
# Fault codes that are about the data or the arguments (ValueError), not the engine.
_VALUE_CODES = tuple(range(1, 10)) + (_partition.E_RANK, _engine.E_START)


class ClusterShuffleWarning(UserWarning):
    """The data's clusters were split across partitions: they were shuffled by cluster id."""


# ---- the formula ----

def _right_side(rhs):
    """The right-hand side's ModelDesc, with the intercept always in it (the engine's
    intercept or cut-points stand for it; its column is dropped)."""
    desc = patsy.ModelDesc.from_formula(rhs)
    terms = list(desc.rhs_termlist)
    if patsy.INTERCEPT not in terms:
        terms.insert(0, patsy.INTERCEPT)
    return patsy.ModelDesc([], terms)


def _factor_names(factor):
    """Names a factor's code reads: plain names, and the strings of Q("...")."""
    names = set()
    for node in ast.walk(ast.parse(factor.code.strip(), mode="eval")):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and
              node.func.id == "Q" and node.args and isinstance(node.args[0], ast.Constant)):
            names.add(node.args[0].value)
    return names


def _environment(namespace):
    """The evaluation environment of the formula: the caller's names it uses and patsy's
    builtins (C, Q, I, ...)."""
    builtins = dict((name, getattr(patsy.builtins, name)) for name in patsy.builtins.__all__)
    return patsy.EvalEnvironment([namespace, builtins])


def _design(rhs, chunks, namespace):
    """patsy's DesignInfo of the right-hand side learnt from the chunks (data frames)."""
    return patsy.incr_dbuilder(_right_side(rhs), lambda: iter(chunks), _environment(namespace),
                               NA_action="drop")


def _response_series(frame, endog, namespace):
    if endog in frame.columns:
        return frame[endog]
    try:
        values = _environment(namespace).eval(endog, inner_namespace=frame)
    except Exception as error:
        raise ValueError("formula: the response %r cannot be evaluated: %s" %
                         (endog, error)) from None
    return pandas.Series(values, index=frame.index)


# ---- worker side ----

_cache_lock = threading.Lock()
_models = {}  # (fit token, partition index) -> PartitionModel, in each worker process


def _distinct(frame, column):
    return pandas.unique(frame[column].to_numpy())


def _categorical_rows(frame, columns, used):
    frame = frame.loc[~_missing_mask(frame, used, "drop")[0]]
    return frame.drop_duplicates(subset=columns)


def _head(frame, rows):
    return frame.head(rows)


def _tag_rows(frame, partition, column):
    """The frame with its rows' input order as a column (partition, row)."""
    frame = frame.copy()
    frame[column] = numpy.arange(len(frame), dtype=numpy.int64) + (partition << 40)
    return frame


def _restore_order(frame, column):
    return frame.sort_values(column, kind="stable").drop(columns=[column])


def _missing_mask(frame, columns, missing):
    """(rows with a missing value in one of the columns, {column: count}); for
    missing="raise" a ValueError naming the first such column."""
    mask = numpy.zeros(len(frame), dtype=bool)
    counts = {}
    for column in columns:
        where = frame[column].isna().to_numpy()
        count = int(where.sum())
        if count == 0:
            continue
        if missing == "raise":
            raise ValueError("%s has %d missing value%s in a partition (the first at index "
                             "%r); use missing='drop' to fit the complete rows" %
                             (column, count, "" if count == 1 else "s",
                              frame.index[int(where.argmax())]))
        counts[column] = count
        mask |= where
    return mask, counts


def _prepare(frame, plan):
    """A partition's arrays for the engine: response, covariates (the design's columns
    without the intercept), cluster codes (first appearance), the clusters' ids,
    positions, weights, and the rows dropped for missing values."""
    rows_in = len(frame)
    drop, counts = _missing_mask(frame, plan["used"], plan["missing"])
    frame = frame.loc[~drop].reset_index(drop=True)
    design = _design(plan["rhs"], plan["chunks"], plan["namespace"])
    if len(frame):
        try:
            (matrix,) = patsy.build_design_matrices([design], frame, NA_action="raise",
                                                    return_type="dataframe")
        except patsy.PatsyError as error:
            raise ValueError("formula: %s" % error) from None
        covariates = numpy.ascontiguousarray(matrix.to_numpy(dtype=float)[:, plan["keep"]])
    else:
        covariates = numpy.zeros((0, len(plan["keep"])))
    response = _response_series(frame, plan["response"], plan["namespace"])
    if plan["labels"] is not None:  # a Categorical: its codes (1..K ordinal, 0/1 binary)
        codes = pandas.Categorical(response, categories=plan["labels"]).codes
        response = codes.astype(float) + (1 if plan["ordinal"] else 0)
    else:
        response = response.to_numpy(dtype=float)
    if plan["groups"] is None:
        codes = numpy.arange(len(frame), dtype=numpy.int64)
        ids = numpy.flatnonzero(~drop) + plan["row_offset"]
    else:
        codes, ids = pandas.factorize(frame[plan["groups"]], sort=False)
        codes = codes.astype(numpy.int64)
        ids = numpy.asarray(ids)
    sizes = numpy.bincount(codes) if len(codes) else numpy.zeros(0, dtype=int)
    column = lambda name: None if name is None else frame[name].to_numpy(dtype=float)
    return {"response": numpy.ascontiguousarray(response), "covariates": covariates,
            "cluster": codes, "ids": ids, "position": column(plan["position"]),
            "weight": column(plan["weights"]), "dropped": rows_in - len(frame),
            "missing": counts, "largest": int(sizes.max()) if len(sizes) else 0}


def _summary(prepared):
    """What the driver needs of a prepared partition: counts, ids, positions, responses."""
    position = prepared["position"]
    return {"rows": len(prepared["response"]), "dropped": prepared["dropped"],
            "missing": prepared["missing"],
            "ids": prepared["ids"], "largest": prepared["largest"],
            "positions": None if position is None else numpy.unique(position),
            "responses": numpy.unique(prepared["response"])}


def _first_cluster(prepared):
    """The prepared arrays of the partition's first cluster (the driver's shape model)."""
    keep = prepared["cluster"] == 0
    pick = lambda values: None if values is None else values[keep]
    return {"response": prepared["response"][keep], "covariates": prepared["covariates"][keep],
            "cluster": prepared["cluster"][keep], "position": pick(prepared["position"]),
            "weight": pick(prepared["weight"])}


def _covariates(prepared):
    return prepared["covariates"]


def _new_model(arrays, setup):
    """(code, message, PartitionModel set up as every partition's, holding the arrays)."""
    model = _partition.PartitionModel()
    steps = [lambda: model.set_partition(setup["positions"]),
             lambda: model.set_arrays(setup["kind"], setup["categories"], arrays["response"],
                                      arrays["covariates"], setup["names"], arrays["cluster"],
                                      arrays["position"], arrays["weight"]),
             lambda: model.set_structure(setup["structure"]),
             lambda: model.set_likelihood(setup["likelihood"]),
             lambda: model.set_threads(setup["threads"])]
    for step in steps:
        code = step()
        if code:
            return code, model.message(), None
    return 0, "", model


def _cached_model(prepared, index, setup, refinements):
    """The worker's model of partition index, built (and its refinements replayed) on a
    miss. (code, message, model)."""
    key = (setup["token"], index)
    with _cache_lock:
        model = _models.get(key)
    if model is not None:
        return 0, "", model
    code, message, model = _new_model(prepared, setup)
    if code:
        return code, message, None
    for parameters, target in refinements:
        result = model.evaluate(_partition.REFINE, parameters, target)
        if result[0]:
            return result[0], result[1], None
    with _cache_lock:
        model = _models.setdefault(key, model)
    return 0, "", model


def _partition_statistics(prepared, index, setup):
    code, message, model = _cached_model(prepared, index, setup, [])
    if code:
        return code, message, None
    code, values = model.statistics()
    return code, model.message() if code else "", values


def _partition_part(prepared, index, setup, refinements, request, parameters, target):
    code, message, model = _cached_model(prepared, index, setup, refinements)
    if code:
        return (code, message, math.nan, None, None, math.nan, math.nan, 0)
    return model.evaluate(request, parameters, target)


def _forget(token):
    """Frees a fit's models in this worker."""
    with _cache_lock:
        for key in [key for key in _models if key[0] == token]:
            del _models[key]


# ---- driver side ----

def _client(client):
    if client is not None:
        return client
    try:
        return distributed.default_client()
    except ValueError:
        raise ValueError("no Dask client is running: start one (distributed.Client(...), e.g. "
                         "Client(LocalCluster()) or Client('tcp://scheduler:8786')) or pass "
                         "client=") from None


def _dask_frame(data, client, read_csv_options):
    if isinstance(data, dd.DataFrame):
        return data
    if isinstance(data, pandas.DataFrame):
        workers = max(len(client.scheduler_info().get("workers", {})), 1)
        return dd.from_pandas(data, npartitions=min(workers, max(len(data), 1)), sort=False)
    paths = data if isinstance(data, str) else list(data) if isinstance(data, (list, tuple)) \
        else None
    if paths and all(isinstance(path, str) for path in ([paths] if isinstance(paths, str)
                                                        else paths)):
        options = {"blocksize": None}  # one partition per file
        options.update(read_csv_options or {})
        return dd.read_csv(paths, **options)
    raise ValueError("data must be a Dask DataFrame, a pandas DataFrame, or CSV paths (a "
                     "list, or one path or pattern such as 'data/part-*.csv'), not %r" %
                     type(data).__name__)


def _column_argument(name, value, columns):
    if value is None:
        return None
    if not isinstance(value, str) or value not in columns:
        raise ValueError("%s must name a column of data (one of %s), not %r" %
                         (name, ", ".join(map(str, columns)), value))
    return value


def _choice(name, value, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError("%s must be one of %s, not %r" %
                         (name, ", ".join(repr(c) for c in choices), value))
    return value


def _positive_limit(name, value):
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError("%s must be a positive integer, not %r" % (name, value))
    return value


def _add_in_order(parts, index):
    """The sum of parts[k][index] over k, in partition order (None when absent)."""
    total = None
    for part in parts:
        value = part[index]
        if value is None:
            return None
        total = value.copy() if total is None else total + value
    return total


def mvprobit(formula, data, groups=None, position=None, structure="exchangeable",
             likelihood="exact", weights=None, missing="drop", start=None, ordinal=None,
             threads=1, maxiter=None, maxfn=None, gtol=None, trace=False, callback=None,
             eval_env=0, *, client=None, read_csv=None):
    """Fits a binary or ordinal multivariate probit model to data on a Dask cluster, as
    velmor.mvprobit does on one machine (the same arguments and result).

    formula: "response ~ terms" (patsy; C(x) for categorical covariates); data: a Dask
    DataFrame, a pandas DataFrame (split into one partition per worker) or CSV files, a
    list of paths or one path or pattern ("data/part-*.csv"), read by
    dask.dataframe.read_csv, one partition per file (read_csv: a dict of further options
    for it). groups, position, weights: column names of the cluster id, the
    position (time) of a row within its cluster and its case weight (equal within a
    cluster); groups None: every row its own cluster. structure: "exchangeable", "ar1",
    "unstructured" or "independence" (or "exch", "unstr", "indep"); likelihood: "exact"
    or "approx". missing: "drop" rows with a missing value in a variable of the model (a
    MissingDataWarning says how many) or "raise". ordinal: None (an ordered Categorical
    response gives the ordinal model), True (integers 1..K or an ordered Categorical) or
    False (0/1, True/False, or a Categorical of two levels, the second meaning 1). start:
    start values in parameter order. threads: the engine's threads per partition model
    (default 1: one task per worker thread). maxiter, maxfn, gtol: the minimiser's limits
    (None: the engine's). trace: prints the iterations on sys.stdout (and keeps them in
    the result's output); callback(iteration, nll, gradient_norm) is called before the
    first iteration and after each, and cancels the fit by returning true. eval_env: the
    frame, counted from the caller, in which the formula's names that are not columns are
    looked up. client: the distributed.Client (default: the current one).

    Returns velmor.results.MvprobitResults, named by patsy's columns as velmor.mvprobit's;
    warns with ConvergenceWarning when the fit did not converge. Raises ValueError for bad
    data or arguments (a fault of the engine's checks of the whole data included),
    VelmorError for other faults."""
    if isinstance(eval_env, int):
        environment = patsy.EvalEnvironment.capture(eval_env, reference=1)
    else:
        environment = eval_env
    structure = fitting._structure(structure, "structure")
    likelihood = _choice("likelihood", likelihood, LIKELIHOODS)
    missing = _choice("missing", missing, MISSING)
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
        raise ValueError("threads must be a non-negative integer, not %r" % (threads,))
    iterations, evaluations = _positive_limit("maxiter", maxiter), _positive_limit("maxfn", maxfn)
    tolerance = 0.0 if gtol is None else float(gtol)
    if not tolerance >= 0 or not math.isfinite(tolerance):
        raise ValueError("gtol must be positive, not %r" % (gtol,))
    if callback is not None and not callable(callback):
        raise ValueError("callback must be callable, not %r" % (callback,))
    if not isinstance(formula, str):
        raise ValueError("formula must be a string such as 'resp ~ age + C(smoke)', not %r" %
                         (formula,))
    description = patsy.ModelDesc.from_formula(formula)
    if len(description.lhs_termlist) != 1 or len(description.lhs_termlist[0].factors) != 1:
        raise ValueError("formula must have one response on the left of '~', as in "
                         "'resp ~ age', not %r" % formula)
    endog_factor = description.lhs_termlist[0].factors[0]
    endog = endog_factor.code
    has_intercept = patsy.INTERCEPT in description.rhs_termlist
    rhs = formula.split("~", 1)[1].strip() or "1"
    client = _client(client)
    frame = _dask_frame(data, client, read_csv)
    columns = list(frame.columns)
    groups = _column_argument("groups", groups, columns)
    position = _column_argument("position", position, columns)
    weights = _column_argument("weights", weights, columns)

    # The columns the model reads, and the caller's names the formula uses (functions,
    # modules), which the workers' designs are evaluated with.
    factors = [factor for term in _right_side(rhs).rhs_termlist for factor in term.factors]
    names = set().union(_factor_names(endog_factor), *[_factor_names(f) for f in factors])
    namespace = {}
    for name in sorted(names - set(columns)):
        try:
            namespace[name] = environment.namespace[name]
        except KeyError:
            pass
    for factor in factors:
        if factor.memorize_passes_needed({}, _environment(namespace)) > 0:
            raise ValueError("formula: %s learns from every row (a stateful transform), which "
                             "velmor.dask does not do; compute the column beforehand" %
                             factor.code)
    if endog not in columns and not _factor_names(endog_factor) & set(columns):
        raise ValueError("formula: the response %r is not a column of data" % endog)
    extra_columns = [c for c in (groups, position, weights) if c is not None]
    used = [c for c in columns if c in names or c in extra_columns]
    frame = client.persist(frame[used])

    parts = frame.to_delayed()
    if groups is not None:
        id_lists = client.gather(client.compute([dask.delayed(_distinct)(part, groups)
                                                 for part in parts]))
        all_ids = pandas.Series(numpy.concatenate(id_lists)) if id_lists else pandas.Series([])
        split = all_ids[all_ids.duplicated()].nunique()
        if split:
            warnings.warn("%d clusters of %r are split across the %d partitions: the data are "
                          "shuffled by %r so that each cluster lies in one partition" %
                          (split, groups, len(parts), groups), ClusterShuffleWarning,
                          stacklevel=2)
            order = "__velmor_row__"
            meta = frame._meta.assign(**{order: numpy.int64(0)})
            tagged = dd.from_delayed([dask.delayed(_tag_rows)(part, k, order)
                                      for k, part in enumerate(parts)], meta=meta)
            shuffled = tagged.shuffle(on=groups, npartitions=len(parts))
            frame = client.persist(shuffled.map_partitions(_restore_order, order,
                                                           meta=frame._meta))
            parts = frame.to_delayed()

    # The design: learnt from the first rows and the distinct rows of the categorical
    # variables of every partition, the same on the driver and on each worker.
    head = client.compute(dask.delayed(_head)(parts[0], HEAD_ROWS)).result()
    head = head.loc[~_missing_mask(head, used, "drop")[0]]
    if len(head) == 0:
        raise ValueError("data: the first rows of the first partition have missing values; "
                         "give a partition of complete rows first")
    chunks = [head]
    first_design = _design(rhs, chunks, namespace)
    categorical = sorted(set().union(*[_factor_names(f) & set(used) for f, info in
                                       first_design.factor_infos.items()
                                       if info.type == "categorical"]))
    if categorical:
        distinct = client.gather(client.compute(
            [dask.delayed(_categorical_rows)(part, categorical, used) for part in parts]))
        chunks.append(pandas.concat(distinct, ignore_index=True).drop_duplicates(
            subset=categorical))
    design = _design(rhs, chunks, namespace) if categorical else first_design
    keep = [k for k, name in enumerate(design.column_names) if name != "Intercept"]
    exog_names = [design.column_names[k] for k in keep]

    head_response = _response_series(head, endog, namespace)
    labels, ordinal = _response_kind(endog, head_response.dtype, ordinal)
    if not ordinal and not has_intercept:
        raise ValueError("formula: the binary model always has an intercept; remove "
                         "'- 1' or '0 +' from %r" % formula)
    plan = {"rhs": rhs, "chunks": chunks, "namespace": namespace, "keep": keep,
            "response": endog, "used": used, "groups": groups, "position": position,
            "weights": weights, "missing": missing, "ordinal": ordinal, "labels": labels,
            "row_offset": 0}
    if groups is None:  # each row its own cluster: ids are row numbers over all partitions
        lengths = client.gather(client.compute([dask.delayed(len)(part) for part in parts]))
        offsets = numpy.concatenate([[0], numpy.cumsum(lengths)[:-1]]).astype(int)
        prepared_parts = [dask.delayed(_prepare)(part, dict(plan, row_offset=int(offset)))
                          for part, offset in zip(parts, offsets)]
    else:
        prepared_parts = [dask.delayed(_prepare)(part, plan) for part in parts]
    prepared = client.compute(prepared_parts)
    summaries = client.gather([client.submit(_summary, item, pure=False) for item in prepared])
    del frame, parts, prepared_parts  # the raw rows: recomputed from the graph if needed
    rows = sum(summary["rows"] + summary["dropped"] for summary in summaries)
    dropped = sum(summary["dropped"] for summary in summaries)
    if dropped:
        counts = {}
        for summary in summaries:
            for column, count in summary["missing"].items():
                counts[column] = counts.get(column, 0) + count
        warnings.warn("%d of %d rows dropped for missing values (%s)" %
                      (dropped, rows, ", ".join("%s %d" % (column, counts[column])
                                                for column in used if column in counts)),
                      formula_module.MissingDataWarning, stacklevel=2)
    live = [k for k, summary in enumerate(summaries) if summary["rows"] > 0]
    if not live:
        raise ValueError("data: no rows left to fit")
    prepared = [prepared[k] for k in live]
    summaries = [summaries[k] for k in live]
    largest = max(summary["largest"] for summary in summaries)
    if position is None:
        positions = largest
    else:
        positions = numpy.unique(numpy.concatenate([s["positions"] for s in summaries]))
    categories = 0
    if ordinal:
        responses = numpy.unique(numpy.concatenate([s["responses"] for s in summaries]))
        if labels is None:
            bad = responses[~((responses >= 1) & (responses == numpy.floor(responses)))]
            if len(bad):
                raise ValueError("%s: an ordinal response must hold integers 1..K, not %r" %
                                 (endog, float(bad[0])))
            labels = list(range(1, int(responses.max()) + 1))
        categories = len(labels)
    token = uuid.uuid4().hex
    setup = {"token": token, "positions": positions,
             "kind": _engine.ORDINAL if ordinal else _engine.BINARY, "categories": categories,
             "names": exog_names, "structure": _engine.STRUCTURES[structure],
             "likelihood": _engine.LIKELIHOODS[likelihood], "threads": threads}
    try:
        return _run(client, prepared, summaries, setup, design, formula, endog, labels,
                    start, (iterations, evaluations, tolerance), trace, callback, largest)
    finally:
        try:
            client.run(_forget, token)
        except Exception:  # a worker gone at the end: its models went with it
            pass


def _response_kind(endog, dtype, ordinal):
    """(category labels or None, ordinal) of a response of this dtype."""
    if isinstance(dtype, pandas.CategoricalDtype):
        labels = list(dtype.categories)
        if "__UNKNOWN_CATEGORIES__" in labels:
            raise ValueError("%s: the categorical response's categories are not known "
                             "(use Dask's categorize(), or astype with the categories)" %
                             endog)
        if ordinal is None:
            ordinal = bool(dtype.ordered)
        if not ordinal and len(labels) != 2:
            raise ValueError("%s: a binary response needs two categories, not %d; an "
                             "ordered Categorical gives the ordinal model" %
                             (endog, len(labels)))
        return labels, bool(ordinal)
    if dtype.kind == "b":
        if ordinal:
            raise ValueError("%s: an ordinal response must be an ordered Categorical or "
                             "integers 1..K, not True/False" % endog)
        return None, False
    if dtype.kind not in "iuf":
        raise ValueError("%s must be 0/1 (binary), an ordered Categorical or integers 1..K "
                         "with ordinal=True, not of dtype %s" % (endog, dtype))
    return None, bool(ordinal)


def _engine_error(code, message):
    if code in _VALUE_CODES:
        return ValueError(message)
    return VelmorError("%s (fault %d)" % (message, code))


def _run(client, prepared, summaries, setup, design, formula, response, labels, start,
         limits, trace, callback, largest):
    statistics = client.gather([client.submit(_partition_statistics, item, index, setup,
                                              pure=False)
                                for index, item in enumerate(prepared)])
    for code, message, _ in statistics:
        if code:
            raise _engine_error(code, message)
    summed = _add_in_order([(values,) for _, _, values in statistics], 0)

    first = client.submit(_first_cluster, prepared[0], pure=False).result()
    code, message, shape = _new_model(first, setup)
    if code:
        raise _engine_error(code, message)
    code = shape.set_limits(*limits)
    if code:
        raise ValueError("maxiter, maxfn, gtol: " + shape.message())
    if start is not None:
        values = [float(value) for value in start]
        code = shape.set_start(values)
        if code:
            raise ValueError("start: " + shape.message())

    progress, trace_lines, failures = fitting.progress_reporter(trace, callback)

    shape.set_progress(progress)
    refinements = []
    counter = [0]

    def evaluate(request, parameters, target):
        counter[0] += 1
        futures = [client.submit(_partition_part, item, index, setup, list(refinements),
                                 request, parameters, target,
                                 key="velmor-part-%s-%d-%d" % (setup["token"], counter[0], index))
                   for index, item in enumerate(prepared)]
        parts = client.gather(futures)
        del futures
        for index, part in enumerate(parts):
            if part[0]:
                return (part[0], "partition %d: %s" % (index + 1, part[1])) + (None,) * 6
        nll = 0.0
        for part in parts:
            nll += part[2]
        linear = squares = 0.0
        for part in parts:
            linear += part[5]
            squares += part[6]
        changed = any(part[7] for part in parts)
        if request == _partition.REFINE:
            refinements.append((parameters, target))
        return (0, "", nll, _add_in_order(parts, 3), _add_in_order(parts, 4), linear, squares,
                changed)

    code, fit = _partition.fit_partitioned(shape, summed, evaluate)
    if failures:
        raise failures[0]
    if fit is None:
        raise MemoryError("the fitting engine could not store a result")
    if code:
        raise _engine_error(code, fit.message())

    ids = numpy.concatenate([summary["ids"] for summary in summaries])
    exog = numpy.concatenate(client.gather([client.submit(_covariates, item, pure=False)
                                            for item in prepared]))
    head = ["%s/%s" % (labels[c], labels[c + 1]) for c in range(len(labels) - 1)] \
        if setup["kind"] == _engine.ORDINAL else ["Intercept"]
    engine_names = fit.parameter_names(fit.integer("parameters"))
    names = head + setup["names"] + engine_names[len(head) + len(setup["names"]):]
    if setup["kind"] == _engine.BINARY and labels is None:
        labels = [0, 1]
    result = MvprobitResults(fit, names, exog_names=setup["names"], cluster_ids=list(ids),
                             largest_cluster=largest, design_info=design, exog=exog,
                             endog_name=response, category_labels=labels, formula=formula,
                             use_pandas=True,
                             output="\n".join(trace_lines) + ("\n" if trace_lines else ""))
    result.emit_warnings(stacklevel=3)
    return result
