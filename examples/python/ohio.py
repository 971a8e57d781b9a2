"""Fits the exchangeable binary probit model to the Ohio wheeze data: wheeze at ages 7..10
(resp) on age (centred at 9) and maternal smoking, children as clusters; prints the
estimates with model-based and with cluster-robust (sandwich) standard errors, and the
fitted probability of wheezing for a child of each smoking group at each age.
    VELMOR_LIBRARY_DIR=build/release/lib PYTHONPATH=python python3 examples/python/ohio.py
"""

import csv
import os

import velmor

here = os.path.dirname(os.path.abspath(__file__))
X, y, ids = [], [], []
with open(os.path.join(here, os.pardir, "data", "ohio.csv"), newline="") as source:
    for row in csv.DictReader(source):
        X.append([float(row["age"]), float(row["smoke"])])
        y.append(int(row["resp"]))
        ids.append(int(row["id"]))

fit = velmor.fit(X, y, cluster=ids, model="exchangeable", names=["age", "smoke"])
print(fit.summary())
print()
print(fit.summary(robust=True))

# The marginal P(wheeze) depends on age and smoking only: one row per (age, smoke).
shown = {}
for row, probabilities in zip(X, fit.predict()):
    shown.setdefault(tuple(row), probabilities[1])
print()
print("fitted P(wheeze)   age 7   age 8   age 9  age 10")
for smoke in (0.0, 1.0):
    values = [shown[(age, smoke)] for age in (-2.0, -1.0, 0.0, 1.0)]
    print("smoking mother %d  " % smoke + "  ".join("%6.4f" % v for v in values))
