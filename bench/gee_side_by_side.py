"""GEE fits of the Ohio wheeze data with a probit link by statsmodels (resp ~ age + smoke,
clusters by id, working correlation exchangeable, AR(1) by age and unstructured by age):
the median wall time of `runs` fits of each, in milliseconds, one line
"statsmodels <structure> <ms> <coefficients>" per structure.
Usage: python3 gee_side_by_side.py ohio.csv [runs]"""
import csv
import statistics
import sys
import time
import warnings

import numpy as np
import statsmodels.api as sm
from statsmodels.genmod import cov_struct


def read_ohio(path):
    with open(path, newline="") as handle:
        rows = list(csv.DictReader(handle))
    ids = np.array([int(row["id"]) for row in rows])
    age = np.array([float(row["age"]) for row in rows])
    smoke = np.array([float(row["smoke"]) for row in rows])
    resp = np.array([float(row["resp"]) for row in rows])
    return ids, age, smoke, resp


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    ids, age, smoke, resp = read_ohio(path)
    design = np.column_stack([np.ones_like(age), age, smoke])
    visit = (age - age.min()).astype(int)  # 0..3, the position of a visit
    family = sm.families.Binomial(link=sm.families.links.probit())
    structures = {
        "exch": (cov_struct.Exchangeable, None),
        "ar1": (cov_struct.Autoregressive, visit),
        "unstr": (cov_struct.Unstructured, visit),
    }
    warnings.simplefilter("ignore")
    for name, (structure, time_index) in structures.items():
        seconds = []
        for _ in range(runs):
            started = time.perf_counter()
            model = sm.GEE(resp, design, groups=ids, time=time_index, family=family, cov_struct=structure())
            result = model.fit()
            seconds.append(time.perf_counter() - started)
        coefficients = ",".join("%.4f" % value for value in result.params)
        print("statsmodels %s %.1f %s" % (name, 1000 * statistics.median(seconds), coefficients))


if __name__ == "__main__":
    main()
