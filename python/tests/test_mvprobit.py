"""The formula interface velmor.mvprobit and the data-frame input of velmor.fit: patsy's
parameter names and factor expansion, missing values dropped or refused, data frames and
arrays giving the same fit, fits against independent references (statsmodels' Probit for
independence on the Ohio data; exact-likelihood maximum-likelihood fits computed in R,
tests/engine/exact_fit_references.csv), and the faults of bad formulas and data."""

import csv
import math
import os
import warnings

import pytest

import velmor

pandas = pytest.importorskip("pandas")
pytest.importorskip("patsy")
numpy = pytest.importorskip("numpy")

# Agreement with the R references, as the engine's own exact-fit tests measure it.
ESTIMATE_SHARE_OF_SE = 0.01
SE_TOLERANCE = 5e-3
LOGLIK_TOLERANCE = 2e-3


def quiet(function, *arguments, **options):
    """function(...) with every warning recorded: (result, [warning categories])."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(*arguments, **options)
    return result, [w.category for w in caught]


@pytest.fixture(scope="module")
def frames(examples_data, tests_data):
    """The data sets by name, as data frames."""
    def read(folder, name):
        return pandas.read_csv(os.path.join(folder, name + ".csv"))
    result = {name: read(examples_data, name) for name in ("ohio", "koch")}
    for name in ("sim_binary_exch", "sim_binary_ar1", "sim_binary_unstr",
                 "sim_binary_ar1_150x10", "sim_ordinal_exch", "sim_ordinal_ar1"):
        result[name] = read(tests_data, name)
    return result


@pytest.fixture(scope="module")
def ohio(frames):
    return frames["ohio"]


@pytest.fixture(scope="module")
def koch(frames):
    return frames["koch"]


# ---- parameter names and factors ----

NAME_ROWS = [
    # (data, formula, options, parameter names)
    ("ohio", "resp ~ age + smoke", {}, ["Intercept", "age", "smoke", "rho"]),
    ("ohio", "resp ~ age + C(smoke)", {}, ["Intercept", "C(smoke)[T.1]", "age", "rho"]),
    ("ohio", "resp ~ age * C(smoke)", dict(structure="ar1"),
     ["Intercept", "C(smoke)[T.1]", "age", "age:C(smoke)[T.1]", "rho"]),
    ("ohio", "resp ~ C(age)", dict(structure="independence"),
     ["Intercept", "C(age)[T.-1]", "C(age)[T.0]", "C(age)[T.1]"]),
    ("ohio", "resp ~ smoke", dict(structure="unstructured", likelihood="approx"),
     ["Intercept", "smoke", "r12", "r13", "r14", "r23", "r24", "r34"]),
    ("ohio", "I(1 - resp) ~ numpy.square(age)", {},
     ["Intercept", "numpy.square(age)", "rho"]),
    ("koch", "y ~ trt + day", dict(ordinal=True), ["1/2", "2/3", "trt", "day", "rho"]),
    ("koch", "y ~ 0 + C(trt) + day", dict(ordinal=True),
     ["1/2", "2/3", "C(trt)[T.1]", "day", "rho"]),
    ("koch", "grade ~ trt", {}, ["low/mid", "mid/high", "trt", "rho"]),
]


@pytest.mark.parametrize("data, formula, options, names", NAME_ROWS,
                         ids=[row[1] for row in NAME_ROWS])
def test_parameter_names_are_patsys(frames, data, formula, options, names):
    frame = frames[data].copy()
    if data == "koch":
        frame["grade"] = pandas.Categorical.from_codes(frame["y"] - 1, ["low", "mid", "high"],
                                                       ordered=True)
    result, _ = quiet(velmor.mvprobit, formula, frame, groups="id", maxiter=2, **options)
    assert result.param_names == names, formula
    assert list(result.params.index) == names, formula
    head = result.categories - 1 if result.ordinal else 1
    assert result.exog_names == names[head:head + len(result.exog_names)], formula


FACTOR_ROWS = [
    # (formula, the same design as numeric columns of the data frame)
    ("resp ~ C(smoke) + age", ["smoke", "age"]),
    ("resp ~ C(age) + smoke", ["age_m1", "age_0", "age_1", "smoke"]),
    ("resp ~ C(age, Treatment(reference=1)) + smoke", ["age_m2", "age_m1", "age_0", "smoke"]),
    ("resp ~ age:smoke + age", ["age_smoke", "age"]),
]


@pytest.mark.parametrize("formula, columns", FACTOR_ROWS, ids=[row[0] for row in FACTOR_ROWS])
def test_factors_expand_to_treatment_contrasts(ohio, formula, columns):
    frame = ohio.copy()
    for name, level in (("age_m2", -2), ("age_m1", -1), ("age_0", 0), ("age_1", 1)):
        frame[name] = (frame["age"] == level).astype(float)
    frame["age_smoke"] = frame["age"] * frame["smoke"]
    by_formula = velmor.mvprobit(formula, frame, groups="id", structure="independence")
    by_columns = velmor.fit(frame[columns], frame["resp"], frame["id"], model="independence")
    assert by_formula.params.tolist() == by_columns.params.tolist(), formula
    assert by_formula.bse.tolist() == by_columns.bse.tolist(), formula
    assert by_formula.llf == by_columns.llf, formula


# ---- missing values ----

MISSING_ROWS = [
    # (column, rows made missing, missing, rows fitted or the words of the error)
    ("smoke", [3, 10, 11], "drop", 2145),
    ("resp", [0, 1, 2, 3], "drop", 2144),
    ("id", [7], "drop", 2147),
    ("age", [5, 5], "drop", 2147),
    ("smoke", [3, 10, 11], "raise", "smoke has 3 missing values"),
    ("resp", [20], "raise", "resp has 1 missing value"),
    ("id", [7], "raise", "id has 1 missing value"),
]


@pytest.mark.parametrize("column, rows, missing, expected", MISSING_ROWS,
                         ids=["%s %s" % (row[0], row[2]) for row in MISSING_ROWS])
def test_missing_values_dropped_or_refused(ohio, column, rows, missing, expected):
    frame = ohio.copy()
    frame[column] = frame[column].astype(float)
    frame.loc[rows, column] = math.nan
    options = dict(groups="id", position="age", structure="ar1", missing=missing)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            velmor.mvprobit("resp ~ age + C(smoke)", frame, **options)
        return
    with pytest.warns(velmor.MissingDataWarning,
                      match="%d of 2148 rows dropped" % (2148 - expected)):
        result = velmor.mvprobit("resp ~ age + C(smoke)", frame, **options)
    complete = frame.dropna()
    reference = velmor.mvprobit("resp ~ age + C(smoke)", complete, **options)
    assert result.nobs == expected
    assert result.params.tolist() == reference.params.tolist()
    assert list(result.predict().index) == list(complete.index)


def test_missing_values_of_array_arguments(ohio):
    """groups, position and weights given as arrays are checked and subset with the data."""
    frame = ohio.copy()
    weights = numpy.ones(len(frame))
    weights[frame["id"] == 3] = math.nan
    with pytest.warns(velmor.MissingDataWarning, match="4 of 2148 rows dropped"):
        result = velmor.mvprobit("resp ~ age", frame, groups=frame["id"].to_numpy(),
                                 weights=weights)
    reference = velmor.mvprobit("resp ~ age", frame[frame["id"] != 3], groups="id")
    assert result.nobs == 2144
    assert result.params.tolist() == reference.params.tolist()


# ---- data frames, arrays, formulas ----

def test_data_frames_arrays_and_formulas_give_one_fit(ohio):
    X = ohio[["age", "smoke"]]
    by_frame = velmor.fit(X, ohio["resp"], ohio["id"])
    by_array = velmor.fit(X.to_numpy(), ohio["resp"].to_numpy(), ohio["id"].to_numpy())
    by_list = velmor.fit(X.values.tolist(), ohio["resp"].tolist(), ohio["id"].tolist())
    by_formula = velmor.mvprobit("resp ~ age + smoke", ohio, groups="id")
    assert isinstance(by_frame.params, pandas.Series)
    assert isinstance(by_array.params, list) and isinstance(by_list.params, list)
    assert by_frame.param_names == ["intercept", "age", "smoke", "rho"]
    assert by_formula.param_names == ["Intercept", "age", "smoke", "rho"]
    for what, result in (("array", by_array), ("list", by_list),
                         ("formula", by_formula)):
        assert list(result.params) == by_frame.params.tolist(), what
        assert list(result.bse) == by_frame.bse.tolist(), what
        assert result.llf == by_frame.llf, what
    assert by_frame.endog_name == "resp"


def test_data_frame_rows_keep_their_index(ohio):
    frame = ohio.iloc[::-1].set_index(ohio.index[::-1] + 1000)
    result = velmor.fit(frame[["age", "smoke"]], frame["resp"], frame["id"])
    linear = result.predict(which="linear")
    assert list(linear.index) == list(frame.index)
    b = result.params
    expected = b["intercept"] + b["age"] * frame["age"] + b["smoke"] * frame["smoke"]
    assert numpy.allclose(linear.to_numpy(), expected.to_numpy(), rtol=0, atol=1e-12)


# ---- against independent references ----

def test_independence_against_statsmodels_probit(ohio):
    api = pytest.importorskip("statsmodels.api")
    result = velmor.mvprobit("resp ~ age + smoke", ohio, groups="id",
                             structure="independence")
    exog = api.add_constant(ohio[["age", "smoke"]])
    reference = api.Probit(ohio["resp"], exog).fit(disp=0, tol=1e-12, maxiter=100)
    robust = api.Probit(ohio["resp"], exog).fit(
        disp=0, tol=1e-12, maxiter=100, cov_type="cluster",
        cov_kwds={"groups": ohio["id"], "use_correction": False})
    assert result.llf == pytest.approx(reference.llf, abs=1e-8)
    rows = [  # (what, ours, reference, relative tolerance)
        ("estimates", result.params.tolist(), reference.params.tolist(), 1e-6),
        ("model-based se", result.bse.tolist(), reference.bse.tolist(), 1e-4),
        ("robust se", result.bse_robust.tolist(), robust.bse.tolist(), 1e-4)]
    for what, ours, expected, tolerance in rows:
        for name, a, b in zip(result.param_names, ours, expected):
            assert a == pytest.approx(b, rel=tolerance), "%s of %s" % (what, name)


def _references(repository):
    rows = {}
    path = os.path.join(repository, "tests", "engine", "exact_fit_references.csv")
    with open(path, newline="") as source:
        for row in csv.DictReader(source):
            key = (row["example"], row["structure"])
            rows.setdefault(key, []).append(row)
    return rows


REFERENCE_ROWS = [
    # (data, structure, formula, ordinal); positions are the places within a cluster
    ("ohio", "exchangeable", "resp ~ age + smoke", False),
    ("ohio", "ar1", "resp ~ age + smoke", False),
    ("koch", "exchangeable", "y ~ day + trt", True),
    ("koch", "ar1", "y ~ day + trt", True),
    ("sim_binary_exch", "exchangeable", "y ~ x1 + x2", False),
    ("sim_binary_ar1", "ar1", "y ~ x1 + x2", False),
    ("sim_binary_unstr", "unstructured", "y ~ x1 + x2", False),
    ("sim_binary_ar1_150x10", "ar1", "y ~ x1 + x2", False),
    ("sim_ordinal_exch", "exchangeable", "y ~ x1 + x2", True),
    ("sim_ordinal_ar1", "ar1", "y ~ x1 + x2", True),
]


@pytest.mark.parametrize("data, structure, formula, ordinal", REFERENCE_ROWS,
                         ids=["%s %s" % row[:2] for row in REFERENCE_ROWS])
def test_exact_fits_against_r_references(frames, repository, data, structure, formula,
                                         ordinal):
    reference = _references(repository)[(data, structure)]
    result = velmor.mvprobit(formula, frames[data], groups="id", structure=structure,
                             ordinal=ordinal)
    assert result.converged
    # The references use the engine's names for the intercept and the cut-points.
    renamed = {"intercept": "Intercept", "cut-point 1": "1/2", "cut-point 2": "2/3",
               "cut-point 3": "3/4"}
    assert result.llf == pytest.approx(float(reference[0]["loglik"]), abs=LOGLIK_TOLERANCE)
    assert len(reference) == result.n_params
    for row in reference:
        name = renamed.get(row["parameter"], row["parameter"])
        se = float(row["se"])
        assert result.params[name] == pytest.approx(float(row["estimate"]),
                                                    abs=ESTIMATE_SHARE_OF_SE * se), name
        assert result.bse[name] == pytest.approx(se, rel=SE_TOLERANCE), name


# ---- faults ----

FAULT_ROWS = [
    # (formula, options, words of the ValueError)
    ("resp ~ age", dict(missing="keep"), "missing must be 'drop' or 'raise'"),
    ("resp + smoke ~ age", {}, "one response on the left"),
    ("resp ~ age - 1", {}, "always has an intercept"),
    ("resp ~ height", {}, "formula: .*height"),
    ("resp ~ age", dict(structure="toeplitz"), "structure must be one of"),
    ("resp ~ age", dict(groups="child"), "groups: data has no column 'child'"),
    ("resp ~ age", dict(groups=[1, 2, 3]), "groups must be a column name or 2148 values"),
    ("resp ~ age", dict(groups=None), "groups: every cluster has one observation"),
    ("label ~ age", {}, "label must be 0/1"),
    ("grade ~ age", {}, "grade: category 'none' has no rows"),
    ("age ~ smoke", {}, "age: "),
    ("resp ~ age", dict(ordinal=True), "resp: an ordinal response must hold integers 1..K"),
    ("resp ~ age", dict(likelihood="perfect"), "likelihood must be one of"),
    ("resp ~ age", dict(start=[0.0, 1.0]), "start"),
]


@pytest.mark.parametrize("formula, options, words", FAULT_ROWS,
                         ids=["%s %s" % (row[0], sorted(row[1])) for row in FAULT_ROWS])
def test_bad_formulas_and_data_raise_value_errors_naming_them(ohio, formula, options, words):
    frame = ohio.copy()
    frame["one"] = 1.0
    frame["age2"] = 2 * frame["age"] + 1
    frame["label"] = numpy.where(frame["resp"] == 1, "yes", "no")
    frame["grade"] = pandas.Categorical(numpy.where(frame["resp"] == 1, "high", "low"),
                                        categories=["low", "none", "high"], ordered=True)
    arguments = dict(groups="id")
    arguments.update(options)
    with pytest.raises(ValueError, match=words):
        velmor.mvprobit(formula, frame, **arguments)


def test_data_frame_with_a_text_column_names_it(ohio):
    frame = ohio.assign(smoke=numpy.where(ohio["smoke"] == 1, "yes", "no"))
    with pytest.raises(ValueError, match="X: column 'smoke' is not numeric"):
        velmor.fit(frame[["age", "smoke"]], frame["resp"], frame["id"])


RANK_ROWS = [
    # (data, formula, options, words of the engine's message)
    ("ohio", "resp ~ age + one", {}, "formula: covariate 'one' is constant"),
    ("ohio", "resp ~ age + zero", {}, "formula: covariate 'zero' is zero on every row"),
    ("ohio", "resp ~ age + age2", {},
     "formula: covariates are linearly dependent: 'age2' is a combination of 'age'"),
    ("ohio", "resp ~ C(smoke) + smoke", {}, r"'smoke' duplicates 'C\(smoke\)\[T.1\]'"),
    ("koch", "y ~ trt + trt2", dict(ordinal=True), "'trt2' duplicates 'trt'"),
]


@pytest.mark.parametrize("data, formula, options, words", RANK_ROWS,
                         ids=[row[1] for row in RANK_ROWS])
def test_dependent_covariates_are_refused_before_the_fit(frames, data, formula, options,
                                                         words):
    frame = frames[data].copy()
    frame["one"], frame["zero"] = 1.0, 0.0
    if data == "ohio":
        frame["age2"] = 2 * frame["age"] + 1
    else:
        frame["trt2"] = frame["trt"]
    with pytest.raises(ValueError, match=words):
        velmor.mvprobit(formula, frame, groups="id", **options)
