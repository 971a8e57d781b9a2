"""Fits against independent computations and identities between the six drivers:
plain probit regression by Newton's method in Python (the unstructured model with
clusters of one); the exchangeable likelihood integrated in Python at the estimates,
which must be a minimum there; clusters of two, where the AR(1), unstructured and
exchangeable models are the same model; a two-category ordinal fit, the binary fit with
the intercept as cut-point. Also the end code, the quiet standard output, the report
with trace=True, and the checks of the arguments."""

import io
import contextlib
import math
import os
import random
import tempfile
import threading
import unittest

import velmor

SQRT2 = math.sqrt(2.0)


def Phi(x):
    return 0.5 * math.erfc(-x / SQRT2)


def phi(x):
    return math.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def simulate(clusters, size, rho, beta, seed, cuts=None):
    """Clustered probit data, latent z = sqrt(rho) t + sqrt(1 - rho) e; binary y = 1 when
    z < eta = beta0 + beta1 x1 + beta2 x2; ordinal (cuts given) y = 1 + #{cuts below z - eta}
    with eta without beta0."""
    rng = random.Random(seed)
    X, y, ids = [], [], []
    for k in range(clusters):
        t = rng.gauss(0, 1)
        x2 = float(k % 2)
        for _ in range(size):
            x1 = round(rng.gauss(0, 1), 3)
            z = math.sqrt(rho) * t + math.sqrt(1 - rho) * rng.gauss(0, 1)
            if cuts is None:
                y.append(1 if z < beta[0] + beta[1] * x1 + beta[2] * x2 else 0)
            else:
                eta = beta[1] * x1 + beta[2] * x2
                y.append(1 + sum(1 for c in cuts if z > c + eta))
            X.append([x1, x2])
            ids.append("c%d" % k)
    return X, y, ids


def probit_newton(X, y):
    """Maximum-likelihood probit regression with an intercept, by Newton's method."""
    p = len(X[0]) + 1
    rows = [[1.0] + row for row in X]
    b = [0.0] * p
    for _ in range(50):
        g = [0.0] * p
        h = [[0.0] * p for _ in range(p)]
        for row, yi in zip(rows, y):
            eta = sum(bj * xj for bj, xj in zip(b, row))
            s = 1.0 if yi == 1 else -1.0  # P(y) = Phi(s eta)
            q = s * eta
            lam = phi(q) / Phi(q)
            w = lam * (lam + q)
            for i in range(p):
                g[i] += s * lam * row[i]
                for j in range(p):
                    h[i][j] += w * row[i] * row[j]
        step = solve(h, g)
        b = [bi + si for bi, si in zip(b, step)]
        if max(abs(si) for si in step) < 1e-12:
            break
    nllk = -sum(math.log(Phi(sum(bj * xj for bj, xj in zip(b, row)) * (1 if yi == 1 else -1)))
                for row, yi in zip(rows, y))
    return b, nllk


def solve(a, v):
    n = len(v)
    m = [row[:] + [v[i]] for i, row in enumerate(a)]
    for c in range(n):
        pivot = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[pivot] = m[pivot], m[c]
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            m[r] = [x - f * z for x, z in zip(m[r], m[c])]
    out = [0.0] * n
    for r in range(n - 1, -1, -1):
        out[r] = (m[r][n] - sum(m[r][k] * out[k] for k in range(r + 1, n))) / m[r][r]
    return out


def exchangeable_nllk(X, y, ids, b, points=400):
    """The binary exchangeable likelihood as the library defines it (open ends at -+6),
    with the common factor integrated by Simpson's rule over [-6, 6]."""
    rho = b[-1]
    rs, r1 = math.sqrt(rho), math.sqrt(1 - rho)
    h = 12.0 / points
    nodes = [(-6 + i * h, h / 3 * (1 if i in (0, points) else 4 if i % 2 else 2))
             for i in range(points + 1)]
    clusters = {}
    for row, yi, ident in zip(X, y, ids):
        eta = b[0] + sum(bj * xj for bj, xj in zip(b[1:-1], row))
        clusters.setdefault(ident, []).append((-6.0, eta) if yi == 1 else (eta, 6.0))
    total = 0.0
    for bounds in clusters.values():
        integral = 0.0
        for t, w in nodes:
            product = phi(t)
            for lo, up in bounds:
                product *= Phi((up - rs * t) / r1) - Phi((lo - rs * t) / r1)
            integral += w * product
        total -= math.log(integral)
    return total


class Fits(unittest.TestCase):
    def test_independent_observations_are_probit_regression(self):
        X, y, _ = simulate(150, 1, 0.0, (-0.3, 0.8, 0.5), seed=7)
        reference, reference_nllk = probit_newton(X, y)
        result = velmor.fit(X, y, model="unstr", names=["x1", "x2"])
        self.assertTrue(result.converged)
        self.assertEqual(result.names, ["intercept", "x1", "x2"])
        for name, value, ref in zip(result.names, result.estimates, reference):
            self.assertAlmostEqual(value, ref, delta=2e-3, msg=name)
        self.assertAlmostEqual(result.nllk, reference_nllk, delta=1e-5)

    def test_exchangeable_fit_is_a_minimum_of_the_likelihood(self):
        X, y, ids = simulate(40, 3, 0.5, (-0.2, 0.7, -0.4), seed=11)
        result = velmor.fit(X, y, ids)
        self.assertEqual(result.end_code, 0)
        self.assertEqual((result.n_obs, result.n_clusters, result.largest_cluster), (120, 40, 3))
        b = result.estimates
        at_estimate = exchangeable_nllk(X, y, ids, b)
        self.assertAlmostEqual(result.nllk, at_estimate, delta=1e-5)
        for i in range(len(b)):
            for shift in (-0.05, 0.05):
                moved = list(b)
                moved[i] += shift
                self.assertGreater(exchangeable_nllk(X, y, ids, moved), at_estimate,
                                   "%s moved by %g" % (result.names[i], shift))
        # The standard errors are the square roots of the covariance diagonal; the
        # matrix is symmetric up to the rounding of the updates.
        for i, se in enumerate(result.std_errors):
            self.assertEqual(se, math.sqrt(result.cov[i][i]))
            for j in range(len(b)):
                self.assertAlmostEqual(result.cov[i][j], result.cov[j][i], delta=1e-14)

    def test_clusters_of_two_make_the_three_structures_one_model(self):
        X, y, ids = simulate(60, 2, 0.4, (0.1, -0.6, 0.5), seed=3)
        cut_data = simulate(60, 2, 0.4, (0.0, -0.6, 0.5), seed=5, cuts=(-0.5, 0.6))
        for ordinal, (XX, yy, cc) in ((False, (X, y, ids)), (True, cut_data)):
            fits = [velmor.fit(XX, yy, cc, model=model, ordinal=ordinal)
                    for model in ("exch", "ar1", "unstr")]
            for other in fits[1:]:
                self.assertTrue(other.converged, other.model)
                self.assertEqual(len(other.estimates), len(fits[0].estimates))
                for name, a, b in zip(fits[0].names, fits[0].estimates, other.estimates):
                    self.assertAlmostEqual(a, b, delta=2e-3, msg="%s %s ordinal=%s" %
                                           (other.model, name, ordinal))
                self.assertAlmostEqual(fits[0].nllk, other.nllk, delta=1e-4)
            self.assertEqual(fits[2].names[-1], "r12")

    def test_two_categories_are_the_binary_model(self):
        X, y, ids = simulate(50, 3, 0.3, (0.2, 0.5, -0.5), seed=9)
        binary = velmor.fit(X, y, ids, model="ar1")
        ordinal = velmor.fit(X, [2 - v for v in y], ids, model="ar1", ordinal=True)
        self.assertEqual(ordinal.names, ["cut-point 1", "x1", "x2", "rho"])
        self.assertEqual(ordinal.categories, 2)
        for a, b in zip(binary.estimates, ordinal.estimates):
            self.assertAlmostEqual(a, b, delta=1e-9)
        self.assertAlmostEqual(binary.nllk, ordinal.nllk, delta=1e-9)

    def test_end_code_and_standard_output(self):
        X, y, ids = simulate(30, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        with tempfile.TemporaryFile() as sink:
            saved = os.dup(1)
            os.dup2(sink.fileno(), 1)
            try:
                stopped = velmor.fit(X, y, ids, maxfn=4)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            sink.seek(0)
            self.assertEqual(sink.read(), b"", "the library wrote on standard output")
        self.assertEqual(stopped.end_code, 2)
        self.assertFalse(stopped.converged)
        self.assertIn("qnmin: too many function evaluations", stopped.messages)
        self.assertIn("end code 2: stopped at the evaluation limit", stopped.summary())

        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            traced = velmor.fit(X, y, ids, trace=True)
        self.assertIn("Neg log-likelihood = %8.4f, end code =   0" % traced.nllk,
                      shown.getvalue())
        self.assertIn("#clusters=30 before quasi-Newton", shown.getvalue())
        self.assertEqual(traced.messages, [])
        with contextlib.redirect_stdout(io.StringIO()):
            traced = velmor.fit(X, y, ids, trace=True, maxfn=4)
        self.assertEqual(traced.messages, ["qnmin: too many function evaluations"])
        self.assertEqual(traced.end_code, 2)

    def test_summary_table(self):
        X, y, ids = simulate(30, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        result = velmor.fit(X, y, ids, names=["dose", "group"])
        lines = result.summary().splitlines()
        header = lines.index(next(l for l in lines if l.startswith("parameter")))
        self.assertEqual(lines[header].split(),
                         ["parameter", "estimate", "std.error", "z", "value", "p-value"])
        for i, name in enumerate(["intercept", "dose", "group", "rho"]):
            fields = lines[header + 1 + i].split()
            z = result.estimates[i] / result.std_errors[i]
            self.assertEqual(fields[0], name)
            self.assertEqual(fields[3], "%.2f" % z)
            p = math.erfc(abs(z) / SQRT2)
            self.assertEqual(fields[4], "<2e-16" if p < 2e-16 else "%.4g" % p)

    def test_concurrent_fits_are_serialised(self):
        X, y, ids = simulate(30, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        alone = velmor.fit(X, y, ids).estimates
        results = []
        threads = [threading.Thread(target=lambda: results.append(velmor.fit(X, y, ids)))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r.estimates for r in results], [alone] * 3)

    def test_bad_arguments_raise_value_errors_naming_them(self):
        X, y, ids = simulate(10, 2, 0.5, (0.0, 0.5, 0.0), seed=1)
        y[0], y[1] = 0, 1
        fit = velmor.fit
        long_ids = ["a"] * 20 + ["b"] * 2
        long_X = [[0.0, 1.0]] * 22
        long_y = [0, 1] * 11
        rows = [
            (lambda: fit([[0, 1], [1]] + X[2:], y, ids), "X: row 1"),
            (lambda: fit([0.5] * 20, y, ids), "X"),
            (lambda: fit([[0, math.nan]] + X[1:], y, ids), "X[0][1]"),
            (lambda: fit(X, y[:-1], ids), "y must have 20"),
            (lambda: fit(X, [2] + y[1:], ids), "y[0]"),
            (lambda: fit(X, [0.5] + y[1:], ids), "y[0]"),
            (lambda: fit(X, [0] * 20, ids), "single value"),
            (lambda: fit(X, [1] * 10 + [3] * 10, ids, ordinal=True), "category 2"),
            (lambda: fit(X, [0] * 10 + [1] * 10, ids, ordinal=True), "y[0]"),
            (lambda: fit(X, y, ids[:-1]), "cluster must have 20"),
            (lambda: fit(X, y, ids[2:4] + ids[:2] + ids[2:4] + ids[6:]), "not contiguous"),
            (lambda: fit(X, y), "not identified"),
            (lambda: fit(long_X, long_y, long_ids, model="ar1"), "at most 19"),
            (lambda: fit(long_X, long_y, long_ids, model="unstr"), "at most 19"),
            (lambda: fit(X[:5], y[:5], ["a", "a", "b", "b", "b"], model="unstr"), "one size"),
            (lambda: fit(X, y, ids, model="toeplitz"), "model"),
            (lambda: fit(X, y, ids, names=["a"]), "names"),
            (lambda: fit(X, y, ids, start=[0, 0, 0]), "start must have 4"),
            (lambda: fit(X, y, ids, start=[0, 0, 0, 1.0]), "rho"),
            (lambda: fit(X, y, ids, model="ar1", start=[0, 0, 0, -1.0]), "rho"),
            (lambda: fit(X, y, ids, ordinal=False, maxfn=0), "maxfn"),
            (lambda: fit(X, y, ids, step=0), "step"),
            (lambda: fit(X, y, ids, step=math.inf), "step"),
            (lambda: fit(X, [1, 2, 3] * 6 + [1, 2], ids, ordinal=True,
                         start=[0.5, 0.1, 0, 0, 0.2]), "cut-points"),
            (lambda: fit(X[:6], [0, 1] * 3, ["a"] * 3 + ["b"] * 3, model="unstr",
                         start=[0, 0, 0, 0.9, 0.9, -0.9]), "positive definite"),
        ]
        for call, words in rows:
            with self.assertRaises(ValueError, msg=words) as caught:
                call()
            self.assertIn(words, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
