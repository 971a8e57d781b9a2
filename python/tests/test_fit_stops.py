"""Fits that stop without converging hand back the point they reached with its value: a
progress callback that cancels before the first iteration, and an evaluation limit of one,
leave the start, whose nll under independence is a sum of normal probabilities (computed
here with erfc); later stops leave a point of lower nll. Only an unrequested stop warns.
"""

import math
import unittest
import warnings

import velmor


def Phi(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def independence_nll(X, y, beta):
    total = 0.0
    for row, response in zip(X, y):
        eta = beta[0] + sum(b * v for b, v in zip(beta[1:], row))
        total -= math.log(Phi(eta) if response == 1 else 1.0 - Phi(eta))
    return total


X = [[0.5], [-1.2], [0.3], [2.0], [-0.4], [1.1], [0.7], [-0.8]]
Y = [1, 0, 0, 1, 1, 0, 1, 0]
IDS = [1, 1, 2, 2, 2, 3, 4, 4]
START = [0.2, -0.3]  # intercept, coefficient
END_ITERATIONS, END_EVALUATIONS, END_CANCELLED = 2, 3, 6


class Stops(unittest.TestCase):
    def test_stops_hand_back_the_point_reached(self):
        at_start = independence_nll(X, Y, START)
        rows = (
            # (what, options, end code, iterations, stays at the start, warns)
            ("cancelled at iteration 0", dict(callback=lambda i, nll, g: True), END_CANCELLED,
             0, True, False),
            ("cancelled at iteration 1", dict(callback=lambda i, nll, g: i >= 1), END_CANCELLED,
             1, False, False),
            ("evaluation limit 1", dict(maxfn=1), END_EVALUATIONS, 0, True, True),
            ("iteration limit 1", dict(maxiter=1), END_ITERATIONS, 1, False, True),
        )
        for what, options, code, iterations, at_start_point, warns in rows:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = velmor.fit(X, Y, IDS, model="independence", start=START, **options)
            self.assertEqual(result.end_code, code, what)
            self.assertEqual(result.iterations, iterations, what)
            self.assertFalse(result.converged, what)
            self.assertEqual(result.messages, [result.message], what)
            self.assertEqual([w.category for w in caught],
                             [velmor.ConvergenceWarning] if warns else [], what)
            self.assertIn("(end code %d)" % code, result.summary(), what)
            value = independence_nll(X, Y, result.params)
            self.assertAlmostEqual(result.nll, value, delta=1e-12 * value, msg=what)
            if at_start_point:
                self.assertEqual(result.params, START, what)
                self.assertAlmostEqual(result.nll, at_start, delta=1e-12 * at_start, msg=what)
            else:
                self.assertLess(result.nll, at_start, what)


if __name__ == "__main__":
    unittest.main()
