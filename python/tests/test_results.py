"""The results class MvprobitResults: pandas and list forms, the Wald figures and limits
against their closed forms from the estimates and the covariance, the information
criteria, predictions of new rows against the normal distribution function of the linear
predictor, the warning and report of a fit that did not converge, standard errors
withheld as NaN, the summary table and the JSON export read back."""

import json
import math
import os
import re

import pytest

import velmor
from velmor.results import MvprobitResults

pandas = pytest.importorskip("pandas")
pytest.importorskip("patsy")
numpy = pytest.importorskip("numpy")

SQRT2 = math.sqrt(2.0)
QUANTILES = {0.05: 1.959963984540054, 0.1: 1.6448536269514722, 0.01: 2.5758293035489004}


def Phi(x):
    return 0.5 * math.erfc(-x / SQRT2)


@pytest.fixture(scope="module")
def ohio(examples_data):
    return pandas.read_csv(os.path.join(examples_data, "ohio.csv"))


@pytest.fixture(scope="module")
def koch(examples_data):
    return pandas.read_csv(os.path.join(examples_data, "koch.csv"))


@pytest.fixture(scope="module")
def binary(ohio):
    return velmor.mvprobit("resp ~ age + C(smoke)", ohio, groups="id", position="age",
                           structure="ar1")


@pytest.fixture(scope="module")
def ordinal(koch):
    frame = koch.assign(grade=pandas.Categorical.from_codes(koch["y"] - 1,
                                                            ["low", "mid", "high"],
                                                            ordered=True))
    return velmor.mvprobit("grade ~ day + C(trt)", frame, groups="id")


def _separated():
    """Responses a covariate separates: y = 1 exactly when x > 0."""
    x = [round(-2 + 4 * i / 59, 4) for i in range(60)]
    return pandas.DataFrame({"x": x, "y": [1 if v > 0 else 0 for v in x],
                             "g": [i // 2 for i in range(60)]})


def _opposed():
    """Pairs whose two responses always differ: the exchangeable correlation, at least 0,
    runs to its bound."""
    x = [round(-1 + 2 * i / 79, 4) for i in range(80)]
    return pandas.DataFrame({"x": x, "y": [i % 2 for i in range(80)],
                             "g": [i // 2 for i in range(80)]})


WITHHELD_ROWS = [("separated", _separated), ("correlation on its bound", _opposed)]


def test_pandas_and_list_forms(ohio, binary):
    listed = velmor.fit(ohio[["age", "smoke"]].values.tolist(), ohio["resp"].tolist(),
                        ohio["id"].tolist(), position=ohio["age"].tolist(), model="ar1")
    names = ["Intercept", "C(smoke)[T.1]", "age", "rho"]
    rows = [  # (what, pandas form, its labels, list form)
        ("params", binary.params, names, listed.params),
        ("bse", binary.bse, names, listed.bse),
        ("tvalues", binary.tvalues, names, listed.tvalues),
        ("pvalues", binary.pvalues, names, listed.pvalues),
        ("bse_robust", binary.bse_robust, names, listed.bse_robust)]
    for what, series, labels, values in rows:
        assert isinstance(series, pandas.Series), what
        assert list(series.index) == labels, what
        assert isinstance(values, list) and len(values) == len(labels), what
    for cov_type in ("model", "robust"):
        frame = binary.cov_params(cov_type=cov_type)
        assert isinstance(frame, pandas.DataFrame), cov_type
        assert list(frame.index) == names and list(frame.columns) == names, cov_type
        assert isinstance(listed.cov_params(cov_type=cov_type), list), cov_type
        limits = binary.conf_int(cov_type=cov_type)
        assert list(limits.columns) == [0, 1] and list(limits.index) == names, cov_type
    assert isinstance(listed, velmor.FitResult) and isinstance(listed, MvprobitResults)


@pytest.mark.parametrize("cov_type", ["model", "robust", "nonrobust", "cluster"])
@pytest.mark.parametrize("alpha", sorted(QUANTILES))
def test_wald_figures_from_the_covariance(binary, ordinal, cov_type, alpha):
    robust = cov_type in ("robust", "cluster")
    for result in (binary, ordinal):
        cov = result.cov_params(cov_type=cov_type)
        se = result.bse_robust if robust else result.bse
        z = result.tvalues_robust if robust else result.tvalues
        p = result.pvalues_robust if robust else result.pvalues
        limits = result.conf_int(alpha=alpha, cov_type=cov_type)
        q = QUANTILES[alpha]
        assert numpy.allclose(cov.to_numpy(), cov.to_numpy().T, rtol=0, atol=1e-15)
        for name in result.param_names:
            e, s = result.params[name], se[name]
            tag = "%s %s alpha %g" % (name, cov_type, alpha)
            assert s == pytest.approx(math.sqrt(cov.loc[name, name]), rel=1e-12), tag
            assert z[name] == pytest.approx(e / s, rel=1e-12), tag
            assert p[name] == pytest.approx(math.erfc(abs(e / s) / SQRT2), rel=1e-9,
                                            abs=1e-300), tag
            assert limits.loc[name, 0] == pytest.approx(e - q * s, rel=1e-12, abs=1e-14), tag
            assert limits.loc[name, 1] == pytest.approx(e + q * s, rel=1e-12, abs=1e-14), tag
    differences = (binary.bse_robust - binary.bse).abs() / binary.bse
    assert differences.max() > 0.01  # robust and model-based differ


def test_counts_and_information_criteria(binary, ordinal):
    rows = [  # (result, nobs, clusters, parameters, categories)
        (binary, 2148, 537, 4, 2), (ordinal, 288, 72, 5, 3)]
    for result, n, clusters, k, categories in rows:
        tag = result.formula
        assert (result.nobs, result.n_groups, result.n_params, result.categories) == \
            (n, clusters, k, categories), tag
        assert result.aic == pytest.approx(-2 * result.llf + 2 * k, rel=1e-14), tag
        assert result.bic == pytest.approx(-2 * result.llf + k * math.log(n), rel=1e-14), tag
        assert result.converged and result.mle_retvals["converged"], tag
        assert result.mle_retvals["end_code"] in (0, 1), tag
        assert set(result.mle_retvals) == {"converged", "end_code", "message", "iterations",
                                           "evaluations", "gradient_norm", "seconds"}, tag


def _binary_rows(b):
    """(new rows, which, expected values) of the binary Ohio AR(1) fit."""
    def eta(age, smoke):
        return b["Intercept"] + b["age"] * age + b["C(smoke)[T.1]"] * smoke
    ages, smokes = [-2, 0, 1, 3.5], [0, 1, 1, 0]
    frame = pandas.DataFrame({"age": ages, "smoke": smokes}, index=list("abcd"))
    etas = [eta(a, s) for a, s in zip(ages, smokes)]
    return [
        ("data frame, mean", frame, "mean", [Phi(e) for e in etas]),
        ("data frame, linear", frame, "linear", etas),
        ("data frame, prob", frame, "prob", [[1 - Phi(e), Phi(e)] for e in etas]),
        ("dict, mean", {"age": [0.5], "smoke": [1]}, "mean", [Phi(eta(0.5, 1))]),
        ("array, mean", numpy.array([[1.0, 2.0], [0.0, -1.0]]), "mean",
         [Phi(eta(2.0, 1.0)), Phi(eta(-1.0, 0.0))]),
        ("missing value", pandas.DataFrame({"age": [1.0, math.nan], "smoke": [0, 1]}),
         "mean", [Phi(eta(1.0, 0)), math.nan]),
    ]


def _ordinal_rows(b):
    """(new rows, which, expected values) of the ordinal Koch fit, P(y <= c) =
    Phi(cut_c + x'b)."""
    def probabilities(day, trt):
        xb = b["day"] * day + b["C(trt)[T.1]"] * trt
        cumulative = [Phi(b["low/mid"] + xb), Phi(b["mid/high"] + xb), 1.0]
        return [cumulative[0], cumulative[1] - cumulative[0], cumulative[2] - cumulative[1]]
    days, trts = [3, 10, 14, 30], [0, 1, 0, 1]
    frame = pandas.DataFrame({"day": days, "trt": trts})
    expected = [probabilities(d, t) for d, t in zip(days, trts)]
    return [
        ("prob", frame, "prob", expected),
        ("mean", frame, "mean", [sum((c + 1) * q for c, q in enumerate(row))
                                 for row in expected]),
        ("linear", frame, "linear", [b["day"] * d + b["C(trt)[T.1]"] * t
                                     for d, t in zip(days, trts)]),
    ]


def test_predictions_of_new_rows_against_closed_forms(binary, ordinal):
    rows = [("binary " + what, binary, exog, which, expected)
            for what, exog, which, expected in _binary_rows(binary.params)]
    rows += [("ordinal " + what, ordinal, exog, which, expected)
             for what, exog, which, expected in _ordinal_rows(ordinal.params)]
    for what, result, exog, which, expected in rows:
        predicted = result.predict(exog, which=which)
        values = numpy.asarray(predicted, dtype=float)
        assert values.shape == numpy.asarray(expected).shape, what
        assert numpy.allclose(values, expected, rtol=0, atol=1e-14, equal_nan=True), what
        if isinstance(exog, pandas.DataFrame):
            assert list(predicted.index) == list(exog.index), what
    new_row = pandas.DataFrame({"day": [3], "trt": [1], "age": [0], "smoke": [1]})
    assert list(ordinal.predict(new_row, which="prob").columns) == ["low", "mid", "high"]
    assert list(binary.predict(new_row, which="prob").columns) == [0, 1]


def test_in_sample_predictions_are_the_fitted_rows(ohio, binary):
    new = binary.predict(ohio, which="prob")
    fitted = binary.predict(which="prob")
    assert numpy.array_equal(new.to_numpy(), fitted.to_numpy())
    assert numpy.array_equal(binary.predict().to_numpy(), fitted[1].to_numpy())
    joint = binary.predict(which="cluster")
    assert list(joint.index) == list(dict.fromkeys(ohio["id"]))
    assert ((joint > 0) & (joint < 1)).all()


def test_prediction_arguments_are_checked(binary):
    rows = [  # (exog, which, words)
        (None, "odds", "which must be one of"),
        (numpy.zeros((2, 3)), "mean", "row 0 has 3 columns, the model has 2"),
        ([1.0, 2.0], "mean", "row 0 is not a sequence of 2 covariates"),
        (3.0, "linear", "exog must be a data frame or rows of 2 covariates"),
        ([[1.0, "many"]], "prob", "row 0 holds a value that is not a number"),
        (pandas.DataFrame({"age": [1]}), "mean", "smoke"),
        (pandas.DataFrame({"age": [1]}), "cluster", "exog must be None")]
    for exog, which, words in rows:
        with pytest.raises(ValueError, match=words):
            binary.predict(exog, which=which)
    with pytest.raises(ValueError, match="cov_type must be 'model' or 'robust'"):
        binary.cov_params(cov_type="sandwich")
    with pytest.raises(ValueError, match="alpha must lie in"):
        binary.conf_int(alpha=1.5)


def test_a_fit_that_did_not_converge_warns_and_says_so(ohio):
    assert issubclass(velmor.ConvergenceWarning, UserWarning)
    with pytest.warns(velmor.ConvergenceWarning, match="did not converge"):
        result = velmor.mvprobit("resp ~ age + smoke", ohio, groups="id", maxiter=1)
    rows = [("converged", result.converged, False),
            ("end code", result.mle_retvals["end_code"], 2),
            ("iterations", result.mle_retvals["iterations"], 1),
            ("converged in to_dict", result.to_dict()["converged"], False)]
    for what, value, expected in rows:
        assert value == expected, what
    text = result.summary()
    assert "NOT CONVERGED" in text.splitlines()[0]
    assert "did not converge" in text


@pytest.mark.parametrize("what, data", WITHHELD_ROWS, ids=[row[0] for row in WITHHELD_ROWS])
def test_withheld_standard_errors_are_nan(what, data):
    with pytest.warns(velmor.StandardErrorWarning):
        result = velmor.mvprobit("y ~ x", data(), groups="g")
    assert not result.has_std_errors
    for name, values in (("bse", result.bse), ("tvalues", result.tvalues),
                         ("pvalues", result.pvalues), ("bse_robust", result.bse_robust),
                         ("cov_params", result.cov_params().to_numpy().ravel()),
                         ("conf_int", result.conf_int().to_numpy().ravel())):
        assert all(math.isnan(v) for v in values), name
    table = result.summary().splitlines()
    start = next(i for i, line in enumerate(table) if line.startswith("Intercept"))
    for line, name in zip(table[start:], ["Intercept", "x"]):
        assert line.split()[0] == name and line.split()[2:] == ["nan"] * 5, line
    flags = [word for flag, word in ((result.separation, "separation"),
                                     (result.boundary, "boundary")) if flag]
    flagged = [line for line in table if line.startswith("Flagged:")]
    assert flagged == (["Flagged: %s; standard errors withheld." % " and ".join(flags)]
                       if flags else []), what
    record = result.to_dict()["parameters"][0]
    assert record["std_error"] is None and record["p_value_robust"] is None
    assert json.loads(result.to_json()) == result.to_dict()


def test_summary_shows_the_fit(binary):
    text = binary.summary()
    lines = text.splitlines()
    header = {  # label: value, as the header shows it
        "Dep. variable:": "resp", "Model:": "binary probit", "Structure:": "ar1",
        "Likelihood:": "exact", "Converged:": "True", "Covariance type:": "model",
        "No. observations:": "2148", "No. clusters:": "537", "Largest cluster:": "4",
        "Log-likelihood:": "%.3f" % binary.llf, "AIC:": "%.3f" % binary.aic,
        "BIC:": "%.3f" % binary.bic, "Iterations:": "%d" % binary.iterations}
    for label, value in header.items():
        pattern = r"(^|  )%s +%s(  |$)" % (re.escape(label), re.escape(value))
        assert any(re.search(pattern, line) for line in lines[2:10]), label
    assert "Likelihood error:" in text and "Formula: resp ~ age + C(smoke)" in text
    for robust in (False, True):
        table = binary.summary(cov_type="robust" if robust else "model").splitlines()
        se = binary.bse_robust if robust else binary.bse
        limits = binary.conf_int(cov_type="robust" if robust else "model")
        for name in binary.param_names:
            fields = next(line for line in table if line.startswith(name + " ")).split()
            e = binary.params[name]
            expected = [name, "%.4f" % e, "%.4f" % se[name], "%.3f" % (e / se[name]),
                        "%.3f" % math.erfc(abs(e / se[name]) / SQRT2),
                        "%.4f" % limits.loc[name, 0], "%.4f" % limits.loc[name, 1]]
            assert fields == expected, "robust=%s %s" % (robust, name)
        assert ("cluster-robust" if robust else "model-based") in table[-1]
    assert binary.summary().as_text() == text


def test_json_export_reads_back(binary, ordinal):
    for result in (binary, ordinal):
        data = json.loads(result.to_json())
        assert data == result.to_dict(), result.formula
        rows = [("names", [p["name"] for p in data["parameters"]], result.param_names),
                ("estimates", [p["estimate"] for p in data["parameters"]],
                 result.params.tolist()),
                ("std errors", [p["std_error"] for p in data["parameters"]],
                 result.bse.tolist()),
                ("robust", [p["std_error_robust"] for p in data["parameters"]],
                 result.bse_robust.tolist()),
                ("covariance", data["cov_params"]["model"],
                 result.cov_params().to_numpy().tolist()),
                ("scalars", [data["llf"], data["aic"], data["bic"], data["nobs"],
                             data["n_groups"], data["structure"], data["likelihood"]],
                 [result.llf, result.aic, result.bic, result.nobs, result.n_groups,
                  result.structure, result.likelihood])]
        for what, value, expected in rows:
            assert value == expected, "%s %s" % (result.formula, what)


def test_older_names_keep_working(ohio):
    result = velmor.fit(ohio[["age", "smoke"]].values.tolist(), ohio["resp"].tolist(),
                        ohio["id"].tolist())
    rows = [("names", result.names, result.param_names),
            ("estimates", result.estimates, result.params),
            ("std_errors", result.std_errors, result.bse),
            ("cov", result.cov, result.cov_params()), ("nllk", result.nllk, result.nll),
            ("n_obs", result.n_obs, result.nobs),
            ("z_values", result.z_values, result.tvalues),
            ("p_values", result.p_values, result.pvalues),
            ("cov_params(True)", result.cov_params(True), result.cov_params("robust")),
            ("conf_int(robust=True)", result.conf_int(robust=True),
             result.conf_int(cov_type="robust")),
            ("predict()", result.predict(), result.predict(which="prob"))]
    for what, value, expected in rows:
        assert value == expected, what


def test_results_made_from_an_engine_fit(binary):
    """The constructor other fitting paths use, over the engine's fit object."""
    names = ["b0", "smoker", "age", "rho"]
    made = MvprobitResults(binary._fit, names, exog_names=["smoker", "age"], use_pandas=False,
                           cluster_ids=binary.cluster_ids, endog_name="wheeze")
    assert made.param_names == names and made.exog_names == ["smoker", "age"]
    assert made.params == binary.params.tolist() and made.bse == binary.bse.tolist()
    assert made.predict([[1, 0.0]]) == binary.predict(pandas.DataFrame(
        {"smoke": [1], "age": [0.0]})).tolist()
    with pytest.raises(ValueError, match="param_names must have 4 names"):
        MvprobitResults(binary._fit, names[:3])
