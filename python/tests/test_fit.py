"""Fits through the engine against independent computations: the Ohio exchangeable fit
against the optimum of libvelmor.so's own driver, its model-based standard errors against
a central-difference Hessian of libvelmor.so's nllkexch, its robust ones against a
sandwich of cluster scores differenced from Simpson's rule; plain probit regression by
Newton's method (estimates, both covariances); the exchangeable likelihood integrated in
Python, which must be a minimum at the estimates; identities between models (clusters of
two, two categories, weights as repeated clusters, positions as row order, row order and
id types, thread counts, concurrent fits); predictions against Phi of the linear
predictor and the integrated cluster probabilities; the summary table; the quiet standard
output and the trace; the likelihood named and its error figure (bounding the distance
from the closed-form and Simpson's-rule nll); exact fits against independent
exact-likelihood references; the checks of the arguments."""

import collections
import contextlib
import csv
import io
import math
import os
import random
import tempfile
import threading
import unittest
import warnings

import velmor
from velmor import _library

import conftest
import references as ref

Z975 = 1.959963984540054  # the normal 0.975 quantile


def relative(a, b):
    return abs(a - b) / abs(b)


def quiet_fit(*arguments, **options):
    """velmor.fit with its warnings recorded: (result, [warning categories])."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = velmor.fit(*arguments, **options)
    return result, [w.category for w in caught]


class OhioExchangeable(unittest.TestCase):
    """The binary exchangeable fit of wheeze on age and smoking (537 children, 32
    patterns), each figure against a reference computed another way."""

    @classmethod
    def setUpClass(cls):
        cls.X, cls.y, cls.ids = ref.ohio()
        # Under the approx likelihood, that of libvelmor.so's driver and nllkexch, which
        # it is checked against.
        cls.fit = velmor.fit(cls.X, cls.y, cls.ids, names=["age", "smoke"], likelihood="approx")
        share = sum(cls.y) / len(cls.y)
        start = [ref.statistics_quantile(share), 0.0, 0.0, 0.2]
        cls.driver = _library.driver_fit(cls.X, cls.y, cls.ids, "exch", False, start,
                                         maxfn=2000)
        # The library's likelihood integrates to a tolerance, adaptively, so that its
        # differences jump by up to about 1e-3 of the Hessian; the likelihood by Simpson's
        # rule is smooth and gives a second, sharper reference.
        cls.library_nll = ref.LibraryExchangeable(cls.X, cls.y, cls.ids)
        library_hessian = ref.hessian(cls.library_nll, cls.fit.params, [2e-3] * 4)
        cls.library_covariance = ref.inverse(library_hessian)
        cls.simpson_nll = ref.ExchangeablePatterns(cls.X, cls.y, cls.ids)
        cls.covariance = ref.inverse(ref.hessian(cls.simpson_nll, cls.fit.params, [2e-3] * 4))
        cls.sandwich = cls.simpson_nll.sandwich(cls.fit.params, cls.covariance)

    def test_reaches_the_optimum_of_the_library_driver(self):
        self.assertEqual(self.driver.end_code, 0)
        self.assertLessEqual(self.fit.nll, self.driver.nllk + 1e-6)
        self.assertAlmostEqual(self.fit.nll, self.driver.nllk, delta=1e-3)
        # The engine's likelihood is the library's: the same value at the estimates.
        self.assertAlmostEqual(self.library_nll(self.fit.params), self.fit.nll, delta=1e-8)
        for name, estimate, reference in zip(self.fit.param_names, self.fit.params,
                                             self.driver.estimates):
            self.assertAlmostEqual(estimate, reference, delta=1e-3, msg=name)

    def test_standard_errors_against_a_hessian_and_a_sandwich(self):
        rows = [  # (kind, robust, reference covariance, relative tolerance)
            ("model-based, Hessian of nllkexch", False, self.library_covariance, 0.02),
            ("model-based, Hessian by Simpson's rule", False, self.covariance, 1e-4),
            ("robust, sandwich by Simpson's rule", True, self.sandwich, 1e-4)]
        for kind, robust, covariance, tolerance in rows:
            se = self.fit.bse_robust if robust else self.fit.bse
            cov = self.fit.cov_params(robust)
            for i, name in enumerate(self.fit.param_names):
                reference = math.sqrt(covariance[i][i])
                self.assertLess(relative(se[i], reference), tolerance,
                                "%s: se of %s %r, reference %r" % (kind, name, se[i], reference))
                for j in range(4):
                    self.assertAlmostEqual(cov[i][j], covariance[i][j],
                                           delta=tolerance * se[i] * se[j],
                                           msg="%s: covariance (%d, %d)" % (kind, i, j))
        self.assertTrue(self.fit.has_std_errors)
        differences = [relative(a, b) for a, b in zip(self.fit.bse_robust, self.fit.bse)]
        self.assertGreater(max(differences), 0.01, "robust and model-based se coincide")

    def test_figures_of_the_result(self):
        fit, n, p = self.fit, 2148, 4
        rows = [("llf", fit.llf, -fit.nll), ("aic", fit.aic, 2 * fit.nll + 2 * p),
                ("bic", fit.bic, 2 * fit.nll + p * math.log(n)),
                ("nobs", fit.nobs, n), ("n_clusters", fit.n_clusters, 537),
                ("n_patterns", fit.n_patterns, 32), ("categories", fit.categories, 2),
                ("largest_cluster", fit.largest_cluster, 4), ("n_params", fit.n_params, p)]
        for robust in (False, True):
            se = fit.bse_robust if robust else fit.bse
            z = fit.tvalues_robust if robust else fit.tvalues
            pv = fit.pvalues_robust if robust else fit.pvalues
            limits = fit.conf_int(robust=robust)
            limits90 = fit.conf_int(robust=robust, alpha=0.1)
            for i, (name, e) in enumerate(zip(fit.param_names, fit.params)):
                tag = "%s robust=%s" % (name, robust)
                rows += [("z " + tag, z[i], e / se[i]),
                         ("p " + tag, pv[i], math.erfc(abs(e / se[i]) / ref.SQRT2)),
                         ("lower " + tag, limits[i][0], e - Z975 * se[i]),
                         ("upper " + tag, limits[i][1], e + Z975 * se[i]),
                         ("upper 90 " + tag, limits90[i][1], e + 1.6448536269514722 * se[i])]
        for name, value, reference in rows:
            self.assertAlmostEqual(value, reference, delta=1e-9 * max(1.0, abs(reference)),
                                   msg=name)
        self.assertTrue(fit.converged)
        self.assertIn(fit.end_code, (0, 1))
        self.assertEqual(fit.messages, [])
        self.assertEqual((fit.structure, fit.model, fit.likelihood), ("exchangeable", "exch",
                                                                      "approx"))
        self.assertEqual(fit.param_names, ["intercept", "age", "smoke", "rho"])
        self.assertEqual(fit.cluster_ids, list(range(537)))
        self.assertGreater(fit.iterations, 0)
        self.assertGreaterEqual(fit.evaluations, fit.iterations)
        self.assertGreaterEqual(fit.seconds, 0)
        self.assertLess(fit.gradient_norm, 1e-3)
        # The names the package used before.
        aliases = [("names", fit.names, fit.param_names), ("estimates", fit.estimates, fit.params),
                   ("std_errors", fit.std_errors, fit.bse), ("cov", fit.cov, fit.cov_params()),
                   ("nllk", fit.nllk, fit.nll), ("n_obs", fit.n_obs, fit.nobs),
                   ("z_values", fit.z_values, fit.tvalues), ("p_values", fit.p_values,
                                                             fit.pvalues)]
        for name, value, reference in aliases:
            self.assertEqual(value, reference, name)

    def test_summary_tables(self):
        for robust, se in ((False, self.fit.bse), (True, self.fit.bse_robust)):
            lines = self.fit.summary(robust=robust).splitlines()
            header = next(i for i, line in enumerate(lines) if line.startswith("parameter"))
            self.assertEqual(lines[header].split(), ["parameter", "estimate", "std", "err", "z",
                                                     "P>|z|", "[0.025", "0.975]"])
            limits = self.fit.conf_int(robust=robust)
            for i, name in enumerate(self.fit.param_names):
                fields = lines[header + 1 + i].split()
                e, z = self.fit.params[i], self.fit.params[i] / se[i]
                p = math.erfc(abs(z) / ref.SQRT2)
                expected = [name, "%.4f" % e, "%.4f" % se[i], "%.2f" % z,
                            "<2e-16" if p < 2e-16 else "%.1e" % p if p < 1e-4 else "%.4f" % p,
                            "%.4f" % limits[i][0],
                            "%.4f" % limits[i][1]]
                self.assertEqual(fields, expected, "robust=%s %s" % (robust, name))
            self.assertIn("cluster-robust" if robust else "model-based", lines[-1])
        self.assertIn("observations: 2148, clusters: 537 (largest 4), patterns: 32",
                      self.fit.summary())

    def test_p_values_as_the_table_shows_them(self):
        rows = [(0.5, "0.5000"), (1e-4, "0.0001"), (9.54e-5, "9.5e-05"), (2e-16, "2.0e-16"),
                (1.9e-16, "<2e-16"), (0.0, "<2e-16"), (math.nan, "nan")]
        for p, text in rows:
            self.assertEqual(velmor.fitting._p_text(p), text, p)


class Fits(unittest.TestCase):
    def test_independent_observations_are_probit_regression(self):
        X, y, ids = ref.simulate(75, 2, 0.0, (-0.3, 0.8, 0.5), seed=7)
        rows = [  # (what, model, cluster ids, tolerance of the nll)
            ("independence, clusters", "independence", ids, 1e-8),
            ("independence, rows", "indep", None, 1e-8),
            # Its probabilities come from an integration to 1e-6.
            ("unstructured, clusters of one", "unstr", None, 1e-6)]
        for what, model, cluster, tolerance in rows:
            b, nll, model_cov, robust_cov = ref.probit_newton(X, y, cluster)
            result = velmor.fit(X, y, cluster, model=model, names=["x1", "x2"])
            self.assertEqual(result.param_names, ["intercept", "x1", "x2"], what)
            self.assertAlmostEqual(result.nll, nll, delta=tolerance, msg=what)
            for i, name in enumerate(result.param_names):
                tag = "%s: %s" % (what, name)
                se, robust = math.sqrt(model_cov[i][i]), math.sqrt(robust_cov[i][i])
                self.assertAlmostEqual(result.params[i], b[i], delta=1e-4 * se, msg=tag)
                self.assertLess(relative(result.bse[i], se), 1e-4, tag)
                self.assertLess(relative(result.bse_robust[i], robust), 1e-4, tag)

    def test_the_likelihood_and_its_error_are_reported(self):
        X, y, ids = ref.simulate(40, 3, 0.5, (-0.2, 0.7, -0.4), seed=11)
        target = 1e-3  # the exact likelihood's largest error
        rows = [  # (options, likelihood maximised, largest error or None: not estimated)
            ({}, "exact", target),
            (dict(model="independence"), "exact", 1e-9),
            (dict(model="ar1"), "exact", target),
            (dict(model="unstr"), "exact", target),  # clusters of three
            (dict(likelihood="approx"), "approx", 1e-2),
            (dict(likelihood="approx", model="independence"), "approx", 1e-9),
            (dict(likelihood="approx", model="ar1"), "approx", None),
            (dict(likelihood="approx", model="unstr"), "approx", None)]
        for options, likelihood, largest in rows:
            result = velmor.fit(X, y, ids, **options)
            shown = result.summary().splitlines()
            self.assertEqual(result.likelihood, likelihood, options)
            if largest is None:
                self.assertTrue(math.isnan(result.loglik_error), options)
                self.assertIn("likelihood: approx (first-order approximation; error against "
                              "the model not estimated)", shown, options)
                continue
            self.assertGreaterEqual(result.loglik_error, 0, options)
            self.assertLessEqual(result.loglik_error, largest, options)
            line = next(line for line in shown if line.startswith("likelihood: "))
            head = "likelihood: %s (numerical error of the log-likelihood " % likelihood
            self.assertTrue(line.startswith(head), line)
            if result.loglik_error == 0:
                self.assertEqual(line, head + "at rounding level)")
                continue
            printed = float(line[len(head) + len("below "):-1])
            self.assertGreaterEqual(printed, result.loglik_error, line)
            self.assertLessEqual(printed, 1.1 * result.loglik_error, line)
        # The error figure bounds the distance from the nll computed here: in closed form
        # for independence, by Simpson's rule (to about 1e-8 in all) for exchangeable.
        independent = velmor.fit(X, y, ids, model="independence")
        b = independent.params
        closed_form = -sum(math.log(ref.Phi((2 * yi - 1) * (b[0] + b[1] * row[0] + b[2] * row[1])))
                           for row, yi in zip(X, y))
        self.assertLessEqual(abs(independent.nll - closed_form), independent.loglik_error + 1e-10)
        exchangeable = velmor.fit(X, y, ids)
        simpson = ref.exchangeable_nll(X, y, ids, exchangeable.params)
        self.assertLessEqual(abs(exchangeable.nll - simpson), exchangeable.loglik_error + 1e-7)

    def test_exact_fits_against_independent_references(self):
        """Exact fits against exact-likelihood fits computed independently by accurate
        quadrature (tests/engine/exact_fit_references.csv): estimates within 0.2 standard
        errors, log-likelihoods within 0.05."""
        path = os.path.join(conftest.source_dir(), "tests", "engine",
                            "exact_fit_references.csv")
        if not os.path.exists(path):
            self.skipTest("no exact fit references")
        with open(path, newline="") as source:
            references = list(csv.DictReader(source))
        X, y, ids = ref.ohio()
        for structure in ("ar1", "exchangeable"):
            reference = [row for row in references
                         if row["example"] == "ohio" and row["structure"] == structure]
            result = velmor.fit(X, y, ids, model=structure, names=["age", "smoke"])
            self.assertEqual(result.likelihood, "exact", structure)
            self.assertEqual(len(reference), result.n_params, structure)
            self.assertAlmostEqual(result.llf, float(reference[0]["loglik"]), delta=0.05,
                                   msg=structure)
            for name, estimate, row in zip(result.param_names, result.params, reference):
                self.assertAlmostEqual(estimate, float(row["estimate"]),
                                       delta=0.2 * float(row["se"]),
                                       msg="%s: %s" % (structure, name))

    def test_exchangeable_fit_is_a_minimum_of_the_likelihood(self):
        X, y, ids = ref.simulate(40, 3, 0.5, (-0.2, 0.7, -0.4), seed=11)
        result = velmor.fit(X, y, ids)
        self.assertTrue(result.converged)
        b = result.params
        at_estimate = ref.exchangeable_nll(X, y, ids, b)
        self.assertAlmostEqual(result.nll, at_estimate, delta=1e-6)
        for i in range(len(b)):
            for shift in (-0.01, 0.01):
                moved = list(b)
                moved[i] += shift
                self.assertGreater(ref.exchangeable_nll(X, y, ids, moved), at_estimate,
                                   "%s moved by %g" % (result.param_names[i], shift))

    def test_identities_between_fits(self):
        """Pairs of fits that must agree: (what, fit a, fit b, tolerance, nll factor)."""
        X, y, ids = ref.simulate(60, 2, 0.4, (0.1, -0.6, 0.5), seed=3)
        Xo, yo, io_ = ref.simulate(60, 2, 0.4, (0.0, -0.6, 0.5), seed=5, cuts=(-0.5, 0.6))
        X3, y3, ids3 = ref.simulate(50, 3, 0.3, (0.2, 0.5, -0.5), seed=9)
        fit = velmor.fit
        # Rows shuffled, ids of other types.
        order = list(range(len(X3)))
        random.Random(4).shuffle(order)
        shuffled = ([X3[i] for i in order], [y3[i] for i in order], [ids3[i] for i in order])
        numbered = [int(i[1:]) for i in ids3]
        tupled = [(i, "x") for i in ids3]
        # Cluster 0 twice, as two clusters or as one of weight 2.
        first = [i for i, c in enumerate(ids3) if c == ids3[0]]
        doubled = (X3 + [X3[i] for i in first], y3 + [y3[i] for i in first],
                   ids3 + ["again"] * len(first))
        weights = [2.0 if c == ids3[0] else 1.0 for c in ids3]
        # AR(1) rows reversed within clusters, their positions restoring the order.
        reverse = [k * 3 + 2 - t for k in range(50) for t in range(3)]
        positions = [10.0 + 2 - t for k in range(50) for t in range(3)]
        shuffled_fit = fit(*shuffled)
        rows = [
            ("ar1 = exch, clusters of two", fit(X, y, ids, model="ar1"), fit(X, y, ids), 2e-4, 1),
            ("unstr = exch, clusters of two", fit(X, y, ids, model="unstructured"),
             fit(X, y, ids, model="exchangeable"), 2e-4, 1),
            ("ordinal ar1 = ordinal exch", fit(Xo, yo, io_, model="ar1", ordinal=True),
             fit(Xo, yo, io_, ordinal=True), 2e-4, 1),
            ("two categories = binary", fit(X3, [2 - v for v in y3], ids3, "ar1", True),
             fit(X3, y3, ids3, "ar1"), 1e-6, 1),
            ("shuffled rows", shuffled_fit, fit(X3, y3, ids3), 1e-6, 1),
            ("integer ids", fit(X3, y3, numbered), fit(X3, y3, ids3), 0, 1),
            ("tuples and other sequences", fit(tuple(map(tuple, X3)), collections.deque(y3),
                                               tuple(ids3)), fit(X3, y3, ids3), 0, 1),
            ("booleans as numbers", fit([[row[0], bool(row[1])] for row in X3],
                                        [bool(v) for v in y3], ids3),
             fit(X3, y3, ids3), 0, 1),
            ("tuple ids", fit(X3, y3, tupled), fit(X3, y3, ids3), 0, 1),
            ("weight 2 = cluster twice", fit(X3, y3, ids3, weights=weights), fit(*doubled),
             1e-6, 1),
            ("weights 3 = nll times 3", fit(X3, y3, ids3, weights=[3] * len(y3)),
             fit(X3, y3, ids3), 1e-6, 3),
            ("positions order the rows", fit([X3[i] for i in reverse], [y3[i] for i in reverse],
                                             [ids3[i] for i in reverse], "ar1",
                                             position=positions),
             fit(X3, y3, ids3, "ar1"), 1e-6, 1),
        ]
        for what, a, b, tolerance, factor in rows:
            self.assertTrue(a.converged and b.converged, what)
            self.assertEqual(len(a.params), len(b.params), what)
            for name, u, v, s in zip(b.param_names, a.params, b.params, b.bse):
                self.assertAlmostEqual(u, v, delta=tolerance * max(s, 1.0),
                                       msg="%s: %s" % (what, name))
            self.assertAlmostEqual(a.nll, factor * b.nll, delta=max(tolerance, 1e-12) * 10,
                                   msg=what)
        # Clusters are reported in the order their ids first appear.
        self.assertEqual(shuffled_fit.cluster_ids, list(dict.fromkeys(shuffled[2])))

    def test_threads_do_not_change_a_bit(self):
        X, y, ids = ref.simulate(80, 4, 0.4, (0.1, -0.6, 0.5), seed=13)
        rows = [("exchangeable", "exact"), ("ar1", "exact"), ("ar1", "approx"),
                ("unstructured", "approx")]
        for model, likelihood in rows:
            one = velmor.fit(X, y, ids, model=model, threads=1, likelihood=likelihood)
            three = velmor.fit(X, y, ids, model=model, threads=3, likelihood=likelihood)
            self.assertEqual((one.threads, three.threads), (1, 3), model)
            for attribute in ("params", "bse", "bse_robust", "nll", "iterations", "evaluations"):
                self.assertEqual(getattr(one, attribute), getattr(three, attribute),
                                 "%s %s" % (model, attribute))

    def test_concurrent_fits_give_the_sequential_results(self):
        X, y, ids = ref.simulate(60, 3, 0.5, (0.0, 0.5, 0.0), seed=1)
        models = [("exchangeable", "exact"), ("ar1", "exact"), ("unstructured", "approx"),
                  ("exchangeable", "exact")]
        alone = [velmor.fit(X, y, ids, model=m, likelihood=k).params for m, k in models]
        results = [None] * len(models)

        def run(k):
            model, likelihood = models[k]
            results[k] = velmor.fit(X, y, ids, model=model, threads=2,
                                    likelihood=likelihood).params

        threads = [threading.Thread(target=run, args=(k,)) for k in range(len(models))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, alone)

    def test_predictions(self):
        X, y, ids = ref.simulate(30, 3, 0.5, (-0.2, 0.7, -0.4), seed=2)
        Xo, yo, io_ = ref.simulate(30, 3, 0.3, (0.0, -0.6, 0.5), seed=6, cuts=(-0.5, 0.6))
        binary = velmor.fit(X, y, ids)
        independent = velmor.fit(X, y, ids, model="independence")
        ordinal, _ = quiet_fit(Xo, yo, io_, ordinal=True)  # predictions need no optimum
        clusters = {}
        for i, c in enumerate(ids):
            clusters.setdefault(c, []).append(i)
        for what, result, rows, responses in (("binary", binary, X, y),
                                              ("independence", independent, X, y),
                                              ("ordinal", ordinal, Xo, yo)):
            marginal = result.predict()
            linear = result.predict("linear")
            k = result.categories
            self.assertEqual((len(marginal), {len(r) for r in marginal}), (len(rows), {k}), what)
            b = result.params
            head = 1 if not result.ordinal else k - 1
            for i, row in enumerate(rows):
                xb = sum(c * v for c, v in zip(b[head:head + 2], row))
                eta = xb + (b[0] if not result.ordinal else 0.0)
                self.assertAlmostEqual(linear[i], eta, delta=1e-12, msg="%s row %d" % (what, i))
                if not result.ordinal:
                    expected = [1 - ref.Phi(eta), ref.Phi(eta)]
                else:
                    cumulative = [ref.Phi(c + xb) for c in b[:k - 1]] + [1.0]
                    expected = [cumulative[0]] + [cumulative[c] - cumulative[c - 1]
                                                  for c in range(1, k)]
                for c in range(k):
                    self.assertAlmostEqual(marginal[i][c], expected[c], delta=1e-12,
                                           msg="%s row %d category %d" % (what, i, c))
        # Joint probabilities of the observed responses of each cluster.
        for what, result in (("binary", binary), ("independence", independent)):
            joint = result.predict("cluster")
            marginal = result.predict()
            self.assertEqual(result.cluster_ids, list(clusters), what)
            for ident, value in zip(result.cluster_ids, joint):
                members = clusters[ident]
                if what == "independence":
                    expected = math.prod(marginal[i][y[i]] for i in members)
                else:
                    expected = ref.exchangeable_cluster_probability(
                        [result.predict("linear")[i] for i in members], [y[i] for i in members],
                        result.params[-1])
                self.assertAlmostEqual(value, expected, delta=1e-8 * expected,
                                       msg="%s cluster %s" % (what, ident))
        with self.assertRaises(ValueError):
            binary.predict("mean")

    def test_no_standard_errors_and_the_warnings(self):
        X, y, ids = ref.simulate(20, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        # x2 = +1 where y = 1, -1 where y = 0: the responses are separated by it.
        separated = [[row[0], 1.0 if response else -1.0] for row, response in zip(X, y)]
        rows = [
            # (what, arguments, options, converged, has se, warnings, the message's words)
            ("regular", (X, y, ids), {}, True, True, [], None),
            ("separated", (separated, y, ids), dict(model="independence"), True, False,
             [velmor.StandardErrorWarning], "separated by the covariate (x2)"),
            ("iteration limit", (X, y, ids), dict(maxiter=1), False, True,
             [velmor.ConvergenceWarning], None),
            ("cancelled", (X, y, ids), dict(callback=lambda *a: True), False, True, [], None),
        ]
        for what, arguments, options, converged, has_se, expected, words in rows:
            result, caught = quiet_fit(*arguments, **options)
            self.assertEqual(result.converged, converged, what)
            self.assertEqual(result.has_std_errors, has_se, what)
            self.assertEqual(caught, expected, what)
            self.assertEqual(all(math.isfinite(s) for s in result.bse + result.bse_robust),
                             has_se, what)
            if not has_se:
                self.assertIn(words, result.messages[-1], what)
                self.assertIn("note: ", result.summary(), what)

    def test_standard_output_stays_quiet_and_trace_prints_progress(self):
        X, y, ids = ref.simulate(30, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        with tempfile.TemporaryFile() as sink:
            saved = os.dup(1)
            os.dup2(sink.fileno(), 1)
            try:
                result, _ = quiet_fit(X, y, ids, maxiter=2)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            sink.seek(0)
            self.assertEqual(sink.read(), b"", "the engine wrote on standard output")
        self.assertEqual(result.end_code, 2)
        self.assertEqual(result.messages, [result.message])
        self.assertIn("(end code 2)", result.summary())
        seen = []
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            traced = velmor.fit(X, y, ids, trace=True,
                                callback=lambda i, nll, g: seen.append((i, nll, g)))
        lines = shown.getvalue().splitlines()
        self.assertEqual(len(lines), traced.iterations + 1)
        self.assertEqual(traced.output, shown.getvalue())
        self.assertEqual([i for i, _, _ in seen], list(range(traced.iterations + 1)))
        self.assertEqual(lines[-1], "iteration %4d: nll %.6f, largest gradient %.3g" % seen[-1])
        self.assertAlmostEqual(seen[-1][1], traced.nll, delta=1e-12)

    def test_an_exception_in_the_callback_cancels_and_is_raised(self):
        X, y, ids = ref.simulate(20, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        with self.assertRaises(ZeroDivisionError):
            velmor.fit(X, y, ids, callback=lambda *a: 1 / 0)

    def test_bad_arguments_raise_value_errors_naming_them(self):
        X, y, ids = ref.simulate(10, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        y[0], y[1] = 0, 1
        fit = velmor.fit
        long_ids = ["a"] * 20 + ["b"] * 2
        long_X = [[0.1 * i, i % 3] for i in range(22)]  # full rank: the cluster is at fault
        long_y = [0, 1] * 11
        longer_ids = ["a"] * 51 + ["b"] * 2
        longer_X = [[0.1 * i, i % 3] for i in range(53)]
        longer_y = [0, 1] * 26 + [1]
        rows = [  # (call, words its message holds)
            (lambda: fit([[0, 1], [1]] + X[2:], y, ids), "X: row 1"),
            (lambda: fit([0.5] * 20, y, ids), "X"),
            (lambda: fit([], [], []), "X must have at least one row"),
            (lambda: fit([[0, math.nan]] + X[1:], y, ids), "X[0][1]"),
            (lambda: fit([["0", 1]] + X[1:], y, ids), "X[0][0] must be a number"),
            (lambda: fit([[0, 10 ** 400]] + X[1:], y, ids), "X[0][1] must be a number"),
            # Covariates the data cannot tell apart, refused before fitting.
            (lambda: fit([[row[0], 0.0] for row in X], y, ids),
             ("X: ", "'x2' is zero on every row")),
            (lambda: fit([[row[0], 3.0] for row in X], y, ids),
             ("X: ", "'x2' is constant", "collinear with the intercept")),
            (lambda: fit([[row[0], 2 * row[0] - 1] for row in X], y, ids),
             ("X: ", "'x2' is a combination of 'x1' and the intercept")),
            (lambda: fit(X, [math.inf] + y[1:], ids), "y[0] must be finite"),
            (lambda: fit(X, y[:-1], ids), "y must have 20"),
            (lambda: fit(X, [2] + y[1:], ids), ("y: row 1", "2")),
            (lambda: fit(X, [0.5] + y[1:], ids), ("y: row 1", "0.5")),
            (lambda: fit(X, [0] * 20, ids), ("y: ", "1")),
            (lambda: fit(X, [1] * 10 + [3] * 10, ids, ordinal=True), ("y: ", "2")),
            (lambda: fit(X, [0] * 10 + [1] * 10, ids, ordinal=True), "y: row 1"),
            (lambda: fit(X, y, ids[:-1]), "cluster must have 20"),
            (lambda: fit(X, y, [[1]] * 20), "cluster[0] = [1] cannot serve as an id"),
            (lambda: fit(X, y, [math.nan] * 20), "cluster[0] is NaN"),
            (lambda: fit(X, y), "not identified"),
            (lambda: fit(long_X, long_y, long_ids, model="ar1", likelihood="approx"),
             ("cluster: ", "'a'", "20", "19", "approx")),
            (lambda: fit(long_X, long_y, long_ids, model="unstr", likelihood="approx"),
             ("cluster: ", "'a'", "19")),
            (lambda: fit(longer_X, longer_y, longer_ids, model="ar1"),
             ("cluster: ", "'a'", "51", "50", "exact")),
            (lambda: fit(longer_X, longer_y, longer_ids, model="unstr"), ("cluster: ", "'a'", "50")),
            (lambda: fit(X, y, ids, model="toeplitz"), "model must be one of"),
            (lambda: fit(X, y, ids, likelihood="simpson"),
             "likelihood must be one of 'exact', 'approx', not 'simpson'"),
            (lambda: fit(X, y, ids, likelihood=None), "likelihood must be one of"),
            (lambda: fit(X, y, ids, names=["a"]), "names must have 2"),
            (lambda: fit(X, y, ids, names="ab"), "names"),
            (lambda: fit(X, y, ids, position=[1.0] * 19), "position must have 20"),
            (lambda: fit(X, y, ids, model="ar1", position=[1.0] * 20),
             ("position: ", "row 1", "row 2", "'c0'")),
            (lambda: fit(X, y, ids, weights=[0.0] * 20), ("weights: ", "row 1")),
            (lambda: fit(X, y, ids, weights=list(range(1, 21))), ("weights: ", "'c0'")),
            (lambda: fit(X, y, ids, weights=[math.inf] * 20), "weights[0] must be finite"),
            (lambda: fit(X, y, ids, threads=-1), "threads"),
            (lambda: fit(X, y, ids, threads=1.5), "threads"),
            (lambda: fit(X, y, ids, maxfn=0), "maxfn"),
            (lambda: fit(X, y, ids, maxiter=0), "maxiter"),
            (lambda: fit(X, y, ids, gtol=0), "gtol"),
            (lambda: fit(X, y, ids, callback=3), "callback"),
            (lambda: fit(X, y, ids, start=[0, 0, 0]), "start must have 4"),
            (lambda: fit(X, y, ids, start=[0, 0, 0, 1.0]), "start: "),
            (lambda: fit(X, y, ids, model="ar1", start=[0, 0, 0, -1.0]), "start: "),
            (lambda: fit(X, [1, 2, 3] * 6 + [1, 2], ids, ordinal=True,
                         start=[0.5, 0.1, 0, 0, 0.2]), "start: "),
            (lambda: fit(X[:6], [0, 1] * 3, ["a"] * 3 + ["b"] * 3, model="unstr",
                         start=[0, 0, 0, 0.9, 0.9, -0.9]), "start: "),
        ]
        for call, words in rows:
            # Messages of the engine: the argument, the caller's row (from 1) and ids.
            words = words if isinstance(words, tuple) else (words,)
            with self.assertRaises(ValueError, msg=words) as caught:
                call()
            for word in words:
                self.assertIn(word, str(caught.exception), words)


if __name__ == "__main__":
    unittest.main()
