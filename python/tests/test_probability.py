"""Rectangle probabilities and derivatives against closed forms and identities:
orthants of exchangeable vectors (1/(m+1) at rho = 1/2), bivariate and trivariate orthants
(1/4 + asin(r)/(2 pi), 1/8 + sum asin(r_jk)/(4 pi)), products under independence or block
structure, the bivariate density formula of the correlation derivative (Plackett), and
the checks that keep bad arguments away from the library."""

import math
import unittest

import velmor

INF = math.inf
SQRT2 = math.sqrt(2.0)


def Phi(x):
    return 0.5 * math.erfc(-x / SQRT2)


def phi(x):
    return math.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def phi2(x, y, r):
    q = (x * x - 2 * r * x * y + y * y) / (1 - r * r)
    return math.exp(-0.5 * q) / (2 * math.pi * math.sqrt(1 - r * r))


def exchangeable(m, rho):
    return [[1.0 if i == j else rho for j in range(m)] for i in range(m)]


def blocks(r, s, m):
    """Variables 0, 1 correlated r; 2, 3 correlated s; the rest independent of all."""
    c = exchangeable(m, 0.0)
    c[0][1] = c[1][0] = r
    if m >= 4:
        c[2][3] = c[3][2] = s
    return c


def bivariate_orthant(r):
    return 0.25 + math.asin(r) / (2 * math.pi)


class Probabilities(unittest.TestCase):
    def check(self, lower, upper, corr, reference, expected, tolerance=None, **options):
        result = velmor.probability(lower, upper, corr, **options)
        allowed = result.error if tolerance is None else tolerance
        self.assertEqual(result.method, expected, (lower, upper, corr))
        self.assertLessEqual(abs(result.value - reference), allowed,
                             "lower %s upper %s corr %s: value %.12g reference %.12g error %g"
                             % (lower, upper, corr, result.value, reference, result.error))
        return result

    def test_closed_forms(self):
        r3 = [[1, 0.5, 0.2], [0.5, 1, -0.3], [0.2, -0.3, 1]]
        trivariate = 0.125 + (math.asin(0.5) + math.asin(0.2) + math.asin(-0.3)) / (4 * math.pi)
        rows = [
            # (lower, upper, corr, reference, method, tolerance or None for its error figure)
            ([-INF] * 3, [0] * 3, 0.5, 1 / 4, "exchangeable", None),
            ([-INF] * 6, [0] * 6, exchangeable(6, 0.5), 1 / 7, "exchangeable", None),
            ([-1.0], [2.0], [[1]], Phi(2) - Phi(-1), "exchangeable", None),
            ([-INF, -INF], [0, 0], [[1, -0.3], [-0.3, 1]], bivariate_orthant(-0.3), "general",
             None),
            ([-INF] * 3, [0] * 3, r3, trivariate, "general", None),
            ([0] * 3, [INF] * 3, r3, trivariate, "general", None),  # the mirror orthant
            ([-INF] * 3, [INF] * 3, r3, 1.0, "general", None),
            ([-1, -INF, 0.5], [1, 0.3, INF], blocks(0.0, 0, 3),
             (Phi(1) - Phi(-1)) * Phi(0.3) * (1 - Phi(0.5)), "exchangeable", None),
            ([-INF] * 7, [0] * 7, exchangeable(7, 0.5), 1 / 8, "exchangeable", None),
        ]
        for lower, upper, corr, reference, method, tolerance in rows:
            self.check(lower, upper, corr, reference, method, tolerance)

    def test_general_method_matches_closed_forms_within_its_bound(self):
        for m in (3, 4, 5):
            self.check([-INF] * m, [0] * m, exchangeable(m, 0.5), 1 / (m + 1), "general",
                       method="general")
        # (-1, 1) x (-0.5, 2) independent of an orthant pair with r = 0.6
        corr = blocks(0.6, 0, 4)
        corr[2][3] = corr[3][2] = 0.0
        reference = bivariate_orthant(0.6) * (Phi(1) - Phi(-1)) * (Phi(2) - Phi(-0.5))
        self.check([-INF, -INF, -1, -0.5], [0, 0, 1, 2], corr, reference, "general")

    def test_approximations(self):
        velmor.seed(20261222)
        m = 4  # second order is exact up to 4 variables, first order up to 2
        corr = blocks(0.6, -0.4, m)
        reference = bivariate_orthant(0.6) * bivariate_orthant(-0.4)
        self.check([-INF] * m, [0] * m, corr, reference, "approx2", 1e-5, method="approx2")
        self.check([-INF] * 2, [0] * 2, [[1, -0.4], [-0.4, 1]], bivariate_orthant(-0.4),
                   "approx1", 1e-6, method="approx1")
        # Beyond 7 variables: the approximation of the order asked for.
        lower, upper = [-1.0] * 9, [1.5] * 9
        independent = exchangeable(9, 0.0)
        independent[0][1] = independent[1][0] = 1e-12  # not exchangeable, near independence
        product = (Phi(1.5) - Phi(-1)) ** 9
        for order in (1, 2):
            self.check(lower, upper, independent, product, "approx%d" % order, 1e-5,
                       order=order)
        # The orthant of an exchangeable vector, 1/(m+1), is approximated closely.
        for m, order, nsim in ((8, 1, 0), (9, 2, 400), (13, 1, 300)):
            corr = exchangeable(m, 0.5)
            self.check([-INF] * m, [0] * m, corr, 1 / (m + 1), "approx%d" % order, 1e-5,
                       method="approx%d" % order, nsim=nsim)

    def test_empty_rectangle_is_zero(self):
        for method in ("exchangeable", "general", "approx1", "approx2"):
            result = velmor.probability([0, 1, -1], [2, 1, 1], 0.3, method=method)
            self.assertEqual(result.value, 0.0, method)

    def test_numpy_arrays_are_accepted(self):
        try:
            import numpy
        except ImportError:
            self.skipTest("numpy is not installed")
        corr = numpy.array([[1, 0.5, 0.2], [0.5, 1, -0.3], [0.2, -0.3, 1]])
        lists = velmor.probability([-INF] * 3, [0.0] * 3, corr.tolist())
        arrays = velmor.probability(numpy.full(3, -numpy.inf), numpy.zeros(3), corr)
        self.assertEqual(lists, arrays)


class Derivatives(unittest.TestCase):
    def test_bound_derivative(self):
        r, b1, b2, a3, b3 = 0.6, 0.3, -0.2, -0.5, 1.2
        lower, upper = [-INF, -INF, a3], [b1, b2, b3]
        corr = blocks(r, 0, 3)
        pair = Phi((b2 - r * b1) / math.sqrt(1 - r * r)) * phi(b1)
        rows = [
            # (k, bound, order, reference): the pair's conditional probability is exact
            (0, "upper", 1, pair * (Phi(b3) - Phi(a3))),
            (0, "upper", 2, pair * (Phi(b3) - Phi(a3))),
            (2, "lower", 1, -phi(a3) * velmor.probability(lower[:2], upper[:2],
                                                          [[1, r], [r, 1]]).value),
            (0, "lower", 1, 0.0),  # an infinite bound
        ]
        for k, bound, order, reference in rows:
            d = velmor.bound_derivative(lower, upper, corr, k, bound, order=order)
            self.assertEqual(d.method, "approx%d" % order)
            self.assertAlmostEqual(d.value, reference, delta=1e-6,
                                   msg="k %d %s order %d: %.10g vs %.10g" %
                                   (k, bound, order, d.value, reference))

    def test_exchangeable_bound_derivative(self):
        rho, b1, b2 = 0.5, 0.3, 0.2
        d = velmor.bound_derivative([-INF, -INF], [b1, b2], rho, 0)
        reference = phi(b1) * Phi((b2 - rho * b1) / math.sqrt(1 - rho * rho))
        self.assertEqual(d.method, "exchangeable")
        self.assertAlmostEqual(d.value, reference, delta=1e-8)
        d = velmor.bound_derivative([-0.4, -INF], [b1, b2], rho, 0, "lower")
        self.assertAlmostEqual(d.value, -phi(-0.4) * Phi((b2 + rho * 0.4) /
                                                         math.sqrt(1 - rho * rho)), delta=1e-8)

    def test_correlation_derivatives(self):
        # Plackett: dP(X1 < b1, X2 < b2)/dr = phi2(b1, b2; r)
        r, b1, b2, a3, b3 = -0.35, 0.4, -0.1, -1.0, 0.7
        lower, upper = [-INF, -INF, a3], [b1, b2, b3]
        d = velmor.corr_derivative(lower, upper, blocks(r, 0, 3), 0, 1)
        self.assertAlmostEqual(d.value, phi2(b1, b2, r) * (Phi(b3) - Phi(a3)), delta=1e-7)
        d = velmor.corr_derivative(lower[:2], upper[:2], [[1, r], [r, 1]], 1, 0, order=2)
        self.assertAlmostEqual(d.value, phi2(b1, b2, r), delta=1e-12)
        self.assertAlmostEqual(velmor.rho_derivative([-INF, -INF], [b1, b2], 0.3).value,
                               phi2(b1, b2, 0.3), delta=1e-8)
        # The common correlation moves every pair: dP/drho = sum of dP/dr_jk.
        lower, upper, rho = [-1.0, -INF, -0.5], [0.5, 0.2, 1.5], 0.4
        pairs = sum(velmor.corr_derivative(lower, upper, rho, j, k).value
                    for j in range(3) for k in range(j + 1, 3))
        self.assertAlmostEqual(velmor.rho_derivative(lower, upper, rho).value, pairs, delta=1e-7)


class Checks(unittest.TestCase):
    def test_bad_arguments_raise_value_errors_naming_them(self):
        c2 = [[1, 0.5], [0.5, 1]]
        p = velmor.probability
        rows = [
            # (call, words the message must hold)
            (lambda: p([0, 0], [1], c2), "upper"),
            (lambda: p([0, math.nan], [1, 1], c2), "lower[1]"),
            (lambda: p([0, 2], [1, 1], c2), "lower[1]"),
            (lambda: p(["0", 0], [1, 1], c2), "lower[0]"),
            (lambda: p([0, 0], [1, 1], [[1, 0.5], [0.4, 1]]), "symmetric"),
            (lambda: p([0, 0], [1, 1], [[1, 1.5], [1.5, 1]]), "corr"),
            (lambda: p([0, 0], [1, 1], [[1, 1], [1, 1]]), "positive definite"),
            (lambda: p([0, 0], [1, 1], [[2, 0.5], [0.5, 1]]), "diagonal"),
            (lambda: p([0, 0], [1, 1], [[1, 0.5]]), "corr"),
            (lambda: p([0, 0], [1, 1], [1, 0.5]), "corr"),
            (lambda: p([], [], [[]]), "lower"),
            (lambda: p([0] * 20, [1] * 20, 0.0, method="general"), "at most 7"),
            (lambda: p([0] * 20, [1] * 20, blocks(0.2, 0, 20)), "at most 19"),
            (lambda: p([0] * 13, [1] * 13, blocks(0.2, 0, 13), nsim=0), "nsim"),
            (lambda: p([0] * 8, [1] * 8, blocks(0.2, 0, 8), nsim=-1), "nsim"),
            (lambda: p([0] * 3, [1] * 3, blocks(0.2, 0, 3), eps=1e-9), "eps"),
            (lambda: p([0] * 3, [1] * 3, -0.2, method="exchangeable"), "exchangeable"),
            (lambda: p([0] * 3, [1] * 3, 0.2, order=3), "order"),
            (lambda: p([0] * 3, [1] * 3, 0.2, method="best"), "method"),
            (lambda: velmor.bound_derivative([0, 0], [1, 1], c2, 2), "k"),
            (lambda: velmor.bound_derivative([0, 0], [1, 1], c2, 0, "middle"), "bound"),
            (lambda: velmor.corr_derivative([0, 0], [1, 1], c2, 1, 1), "j and k"),
            (lambda: velmor.corr_derivative([0], [1], [[1]], 0, 1), "2 variables"),
            (lambda: velmor.rho_derivative([0, 0], [1, 1], 1.0), "rho"),
        ]
        for call, words in rows:
            with self.assertRaises(ValueError, msg=words) as caught:
                call()
            self.assertIn(words, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
