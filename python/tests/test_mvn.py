"""mvn_cdf, the engine's rectangle probabilities, against closed forms and identities:
the normal interval, bivariate and trivariate orthants (1/4 + asin(r)/(2 pi), 1/8 + sum
asin(r_jk)/(4 pi)), exchangeable orthants 1/(n+1) at rho = 1/2, products of independent
intervals, the scale of a covariance, the log of a normal tail far past underflow (its
asymptotic series); batches against their rectangles one by one, for any thread count;
libvelmor.so's methods by name against the same values within their error figures; and
the checks that name the argument at fault."""

import math
import unittest
import warnings

import velmor

INF = math.inf
SQRT2 = math.sqrt(2.0)


def Phi(x):
    return 0.5 * math.erfc(-x / SQRT2)


def log_Phi_far(x):
    """log Phi(x) for x <= -30 by the asymptotic series of the tail (terms past x^-10 are
    below 1e-17 there)."""
    z2 = 1.0 / (x * x)
    series = 1 - z2 + 3 * z2 ** 2 - 15 * z2 ** 3 + 105 * z2 ** 4 - 945 * z2 ** 5
    return -0.5 * x * x - math.log(-x) - 0.5 * math.log(2 * math.pi) + math.log(series)


def orthant2(r):
    return 0.25 + math.asin(r) / (2 * math.pi)


def orthant3(r21, r31, r32):
    return 0.125 + (math.asin(r21) + math.asin(r31) + math.asin(r32)) / (4 * math.pi)


def exchangeable(n, rho):
    return [[1.0 if i == j else rho for j in range(n)] for i in range(n)]


R3 = [[1, 0.5, 0.2], [0.5, 1, -0.3], [0.2, -0.3, 1]]
R5 = [[1.0, 0.5, 0.2, 0.3, 0.1],
      [0.5, 1.0, 0.4, 0.2, 0.0],
      [0.2, 0.4, 1.0, 0.1, 0.3],
      [0.3, 0.2, 0.1, 1.0, 0.2],
      [0.1, 0.0, 0.3, 0.2, 1.0]]


def block_pairs(r, s):
    """Variables 0, 1 correlated r, 2, 3 correlated s, the pairs independent."""
    c = exchangeable(4, 0.0)
    c[0][1] = c[1][0] = r
    c[2][3] = c[3][2] = s
    return c


class KnownValues(unittest.TestCase):
    def test_closed_forms(self):
        independent = (Phi(1) - Phi(-1)) * Phi(0.5) * (1 - Phi(-2)) * (Phi(3) - Phi(0.25))
        rows = [
            # (lower, upper, corr, reference, tolerance, method or None for any)
            ([-1.0], [2.0], [[1]], Phi(2) - Phi(-1), 1e-15, "normal"),
            ([-INF] * 2, [0, 0], 0.3, orthant2(0.3), 1e-15, "bivariate"),
            ([0, 0], [INF, INF], -0.99, orthant2(-0.99), 1e-15, "bivariate"),
            ([-INF] * 2, [0, 0], 0.999999, orthant2(0.999999), 1e-15, "bivariate"),
            ([-INF] * 3, [0] * 3, R3, orthant3(0.5, 0.2, -0.3), 1e-14, "trivariate"),
            ([0] * 3, [INF] * 3, R3, orthant3(0.5, 0.2, -0.3), 1e-14, "trivariate"),
            ([-INF] * 3, [INF] * 3, R3, 1.0, 1e-14, "trivariate"),
            ([-1, -INF, -2, 0.25], [1, 0.5, INF, 3], exchangeable(4, 0.0), independent,
             1e-14, None),
            ([-INF] * 5, [0] * 5, 0.5, 1 / 6, 1e-14, "factor"),
            ([-INF] * 20, [0] * 20, exchangeable(20, 0.5), 1 / 21, 1e-13, "factor"),
            ([-INF] * 4, [0] * 4, block_pairs(0.6, -0.4), orthant2(0.6) * orthant2(-0.4),
             1e-5, None),
        ]
        for lower, upper, corr, reference, tolerance, method in rows:
            result = velmor.mvn_cdf(lower, upper, corr)
            where = "lower %s upper %s" % (lower, upper)
            self.assertAlmostEqual(result.value, reference, delta=tolerance,
                                   msg="%s: %.17g, error %g" % (where, result.value, result.error))
            self.assertAlmostEqual(result.log_value, math.log(reference),
                                   delta=2 * tolerance / reference, msg=where)
            self.assertGreaterEqual(result.error, 0.0, where)
            self.assertEqual(result.code, 0, where)
            if method is not None:
                self.assertEqual(result.method, method, where)

    def test_lattice_method_meets_its_tolerance(self):
        rows = [
            # (lower, upper, corr, reference, abseps)
            ([-INF] * 6, [0] * 6, exchangeable(6, 0.5), 1 / 7, 1e-4),
            ([-INF] * 6, [0] * 6, exchangeable(6, 0.5), 1 / 7, 1e-6),
            ([-INF] * 4, [0] * 4, block_pairs(0.6, -0.4), orthant2(0.6) * orthant2(-0.4), 1e-6),
        ]
        for lower, upper, corr, reference, abseps in rows:
            result = velmor.mvn_cdf(lower, upper, corr, abseps=abseps, method="lattice")
            where = "n %d abseps %g" % (len(lower), abseps)
            self.assertEqual(result.method, "lattice", where)
            self.assertGreater(result.points, 0, where)
            self.assertLessEqual(result.error, abseps, where)
            self.assertAlmostEqual(result.value, reference, delta=3 * abseps, msg=where)

    def test_covariance_bounds_are_on_the_variables_scale(self):
        rows = [
            # (lower, upper, cov, reference)
            ([-INF, -INF], [2, 1], [[4, 0], [0, 1]], Phi(1) * Phi(1)),
            ([-INF, -INF], [0, 0], [[4, 1], [1, 1]], orthant2(0.5)),
            ([-3, -INF, -INF], [3, 0, 0], [[9, 0, 0], [0, 4, 1], [0, 1, 1]],
             (Phi(1) - Phi(-1)) * orthant2(0.5)),
        ]
        for lower, upper, cov, reference in rows:
            result = velmor.mvn_cdf(lower, upper, cov=cov)
            self.assertAlmostEqual(result.value, reference, delta=1e-14, msg=str(cov))

    def test_log_value_past_underflow(self):
        for x in (-40.0, -100.0):
            result = velmor.mvn_cdf([-INF], [x], [[1]])
            self.assertEqual(result.value, 0.0, x)
            self.assertAlmostEqual(result.log_value, log_Phi_far(x),
                                   delta=1e-12 * abs(log_Phi_far(x)), msg=str(x))
        empty = velmor.mvn_cdf([1, 0], [1, 1], 0.5)
        self.assertEqual((empty.value, empty.log_value), (0.0, -INF))


class Batches(unittest.TestCase):
    def fields(self, result, i):
        return tuple(field[i] for field in result)

    def test_rows_are_rectangles_and_agree_with_single_calls(self):
        lower = [[-INF] * 3, [0] * 3, [-1, -0.5, -INF], [1, 0, 0]]
        upper = [[0] * 3, [INF] * 3, [1, 2, 0.3], [1, 1, 1]]
        batch = velmor.mvn_cdf(lower, upper, R3)
        self.assertEqual(len(batch.value), 4)
        for i in range(4):
            single = velmor.mvn_cdf(lower[i], upper[i], R3)
            self.assertEqual(self.fields(batch, i), tuple(single), "rectangle %d" % i)
        self.assertAlmostEqual(batch.value[0], orthant3(0.5, 0.2, -0.3), delta=1e-14)
        self.assertEqual(batch.value[3], 0.0)

    def test_a_one_dimensional_side_is_used_for_every_row(self):
        upper = [[0, 0], [1, 1], [INF, 0]]
        batch = velmor.mvn_cdf([-INF, -INF], upper, 0.4)
        self.assertEqual(len(batch.value), 3)
        self.assertAlmostEqual(batch.value[0], orthant2(0.4), delta=1e-15)
        self.assertAlmostEqual(batch.value[2], 0.5, delta=1e-15)

    def test_a_matrix_per_rectangle(self):
        rs = [0.3, -0.6, 0.95]
        batch = velmor.mvn_cdf([[-INF, -INF]] * 3, [[0, 0]] * 3,
                               [[[1, r], [r, 1]] for r in rs])
        for i, r in enumerate(rs):
            self.assertAlmostEqual(batch.value[i], orthant2(r), delta=1e-15, msg=str(r))

    def test_thread_count_changes_no_bit(self):
        lower = [[-1.0 - 0.1 * k] * 5 for k in range(12)]
        upper = [[1.0 + 0.05 * k] * 5 for k in range(12)]
        one = velmor.mvn_cdf(lower, upper, R5, threads=1)
        four = velmor.mvn_cdf(lower, upper, R5, threads=4)
        again = velmor.mvn_cdf(lower, upper, R5, threads=4)
        for i in range(12):
            self.assertEqual(self.fields(one, i), self.fields(four, i), "rectangle %d" % i)
            self.assertEqual(self.fields(four, i), self.fields(again, i), "rectangle %d" % i)
        self.assertEqual(set(one.method), {"lattice"})

    def test_numpy_arrays(self):
        try:
            import numpy
        except ImportError:
            self.skipTest("numpy is not installed")
        lower = numpy.full((2, 3), -numpy.inf)
        upper = numpy.array([[0.0] * 3, [numpy.inf] * 3])
        batch = velmor.mvn_cdf(lower, upper, numpy.array(R3))
        self.assertIsInstance(batch.value, numpy.ndarray)
        self.assertEqual(batch.value.shape, (2,))
        self.assertAlmostEqual(float(batch.value[1]), 1.0, delta=1e-14)
        single = velmor.mvn_cdf(lower[0], upper[0], numpy.array(R3))
        self.assertEqual(single.value, batch.value[0])


class OldMethods(unittest.TestCase):
    def test_they_agree_with_the_engine_within_their_error(self):
        rows = [
            # (method, lower, upper, corr): cases each method computes exactly
            ("exchangeable", [-INF] * 4, [0] * 4, 0.5),
            ("exchangeable", [-1, -2, 0], [1, 0.5, INF], 0.3),
            ("general", [-INF] * 3, [0] * 3, R3),
            ("general", [-1] * 5, [1] * 5, R5),
            ("approx1", [-INF, -1], [0.5, 1], 0.4),
            ("approx2", [-INF] * 4, [0] * 4, block_pairs(0.6, -0.4)),
        ]
        for method, lower, upper, corr in rows:
            old = velmor.mvn_cdf(lower, upper, corr, method=method)
            new = velmor.mvn_cdf(lower, upper, corr, abseps=1e-8)
            self.assertEqual(old.method, method)
            self.assertEqual(old.points, 0)
            self.assertAlmostEqual(old.log_value, math.log(old.value), delta=1e-15)
            allowed = old.error + new.error + 1e-7  # approx1/2 report the spread of orders
            self.assertAlmostEqual(old.value, new.value, delta=allowed,
                                   msg="%s: %.12g vs %.12g" % (method, old.value, new.value))

    def test_a_batch_runs_each_rectangle(self):
        batch = velmor.mvn_cdf([[-INF] * 3, [0] * 3], [[0] * 3, [INF] * 3], R3,
                               method="general")
        self.assertEqual(list(batch.method), ["general", "general"])
        for value in batch.value:
            self.assertAlmostEqual(value, orthant3(0.5, 0.2, -0.3), delta=1e-6)


class Faults(unittest.TestCase):
    def test_bad_arguments_raise_value_errors_naming_them(self):
        f = velmor.mvn_cdf
        c2 = [[1, 0.5], [0.5, 1]]
        rows = [
            # (call, words the message must hold)
            (lambda: f([0, 0], [1, 1, 1], c2), "upper"),
            (lambda: f([0, math.nan], [1, 1], c2), "lower[1]"),
            (lambda: f([0, 2], [1, 1], c2), "lower[1] = 2"),
            (lambda: f([[0, 0], [0, 2]], [1, 1], c2), "lower[1][1] = 2"),
            (lambda: f([[0, 0], [0]], [1, 1], c2), "lower: row 1"),
            (lambda: f([[0, 0]] * 2, [[1, 1]] * 3, c2), "upper has 3 rows"),
            (lambda: f(["a", 0], [1, 1], c2), "lower[0]"),
            (lambda: f([], [], c2), "lower"),
            (lambda: f([0, 0], [1, 1]), "corr or cov"),
            (lambda: f([0, 0], [1, 1], c2, cov=c2), "corr or cov"),
            (lambda: f([0, 0], [1, 1], [[1, 0.5]]), "corr"),
            (lambda: f([0, 0], [1, 1], [[1, math.nan], [math.nan, 1]]), "corr[0][1]"),
            (lambda: f([0, 0], [1, 1], [[1, 0.5], [0.4, 1]]), "corr"),
            (lambda: f([0, 0], [1, 1], [[2, 0.5], [0.5, 1]]), "corr"),
            (lambda: f([0] * 3, [1] * 3, [[1, .9, .9], [.9, 1, -.9], [.9, -.9, 1]]),
             "positive semi-definite"),
            (lambda: f([0, 0], [1, 1], cov=[[-1, 0], [0, 1]]), "cov"),
            (lambda: f([0, 0], [1, 1], cov=0.5), "cov"),
            (lambda: f([[0, 0]] * 2, [[1, 1]] * 2, [c2] * 3), "3 matrices for 2"),
            (lambda: f([0, 0], [1, 1], c2, abseps=-1), "abseps"),
            (lambda: f([0, 0], [1, 1], c2, releps=math.nan), "releps"),
            (lambda: f([0, 0], [1, 1], c2, seed=-1), "seed"),
            (lambda: f([0, 0], [1, 1], c2, max_points=0), "max_points"),
            (lambda: f([0, 0], [1, 1], c2, threads=-2), "threads"),
            (lambda: f([0, 0], [1, 1], c2, method="simpson"), "method"),
            (lambda: f([0] * 3, [1] * 3, R3, method="bivariate"), "method"),
            (lambda: f([0] * 3, [1] * 3, R3, method="exchangeable"), "exchangeable"),
            (lambda: f([0] * 8, [1] * 8, 0.1, method="general"), "at most 7"),
            (lambda: f([0, 0], [1, 1], cov=c2, method="general"), "corr"),
            (lambda: f([0, 0], [1, 1], c2, method="approx1", abseps=1e-9), "abseps"),
        ]
        for call, words in rows:
            with self.assertRaises(ValueError, msg=words) as caught:
                call()
            self.assertIn(words, str(caught.exception))

    def test_a_tolerance_not_met_warns_and_gives_the_last_estimate(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = velmor.mvn_cdf([-1] * 6, [1] * 6, exchangeable(6, 0.5), abseps=1e-12,
                                    method="lattice", max_points=5000)
        self.assertEqual([w.category for w in caught], [velmor.ToleranceWarning])
        self.assertEqual(result.code, 51)
        self.assertGreater(result.error, 1e-12)
        self.assertTrue(0 < result.value < 1)


if __name__ == "__main__":
    unittest.main()
