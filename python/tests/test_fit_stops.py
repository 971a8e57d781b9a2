"""Fits that stop without converging: a difference step so large that the gradient cannot
be formed ends the minimiser with end code 5 at the start point, whose value at rho = 0
is the independence likelihood (computed here with erfc, the latent rectangles truncated
at -6 and 6 as the library does); the evaluation limit hands back the start as well.
"""

import contextlib
import io
import math
import unittest

import velmor


def Phi(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def independence_nllk(X, y, beta):
    total = 0.0
    for row, response in zip(X, y):
        eta = beta[0] + sum(b * v for b, v in zip(beta[1:], row))
        p = Phi(eta) - Phi(-6.0) if response == 1 else Phi(6.0) - Phi(eta)
        total -= math.log(p)
    return total


X = [[0.5], [-1.2], [0.3], [2.0], [-0.4], [1.1], [0.7], [-0.8]]
Y = [1, 0, 0, 1, 1, 0, 1, 0]
IDS = [1, 1, 2, 2, 2, 3, 4, 4]
START = [0.2, -0.3, 0.0]  # intercept, coefficient, rho


class Stops(unittest.TestCase):
    def test_stops_hand_back_the_start_with_its_value(self):
        expected = independence_nllk(X, Y, START[:2])
        rows = (
            # (what, keyword arguments, end code, message)
            ("step 1e308", dict(step=1e308), 5, "qnmin: gradient not finite"),
            ("evaluation limit", dict(maxfn=4), 2, "qnmin: too many function evaluations"),
        )
        for what, options, code, message in rows:
            with self.subTest(what):
                for trace in (False, True):
                    with contextlib.redirect_stdout(io.StringIO()):
                        result = velmor.fit(X, Y, IDS, start=START, trace=trace, **options)
                    self.assertEqual(result.end_code, code)
                    self.assertFalse(result.converged)
                    self.assertEqual(result.messages, [message])
                    self.assertEqual(result.estimates, START)
                    self.assertAlmostEqual(result.nllk, expected, delta=1e-7)
                    self.assertIn("end code %d: " % code, result.summary())
                    self.assertIn("not converged", result.summary())


if __name__ == "__main__":
    unittest.main()
