"""Fits the exchangeable binary probit model to the Ohio wheeze data: wheeze at ages 7..10
(resp) on age (centred at 9) and maternal smoking as a factor, children as clusters, by
velmor's formula interface; prints the summary with model-based and with cluster-robust
(sandwich) standard errors, and the fitted probability of wheezing for a child of each
smoking group at each age, predicted for new rows.
    python3 examples/python/ohio.py    (velmor installed, or PYTHONPATH=python and
                                        VELMOR_LIBRARY_DIR=build/release/lib)
"""

import os

import pandas

import velmor

here = os.path.dirname(os.path.abspath(__file__))
ohio = pandas.read_csv(os.path.join(here, os.pardir, "data", "ohio.csv"))

fit = velmor.mvprobit("resp ~ age + C(smoke)", data=ohio, groups="id",
                      structure="exchangeable")
print(fit.summary())
print()
print(fit.summary(cov_type="robust"))

# The marginal P(wheeze) depends on age and smoking only: one new row per (age, smoke).
grid = pandas.DataFrame({"age": [-2, -1, 0, 1] * 2, "smoke": [0] * 4 + [1] * 4})
grid["wheeze"] = fit.predict(grid)
table = grid.pivot(index="smoke", columns="age", values="wheeze")
print()
print("fitted P(wheeze)   age 7   age 8   age 9  age 10")
for smoke, row in table.iterrows():
    print("smoking mother %d  " % smoke + "  ".join("%6.4f" % v for v in row))
