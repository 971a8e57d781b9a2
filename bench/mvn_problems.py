#!/usr/bin/env python3
"""Rectangle-probability problems of the side-by-side benchmark, written as one CSV.

Families of correlation matrix, each for n = 3, 5, 7, 10, 20, 50:
  random         a normalised Wishart matrix (Gram matrix of n + 5 Gaussian columns with a
                 common part, scaled to unit diagonal);
  ar1            rho^|i - j| with rho = 0.7;
  exchangeable   rho = 0.5;
  factor         one factor, loadings uniform in (0.3, 0.9), one in five negative;
  near_singular  a random matrix whose last variable is a near-copy of the first
                 (correlation 1 - 1e-7 with it), smallest eigenvalue about 1e-7.
Rectangles, each with every family:
  one_sided      (-inf, b), probit-type: b_i = z + 0.5 u_i, z = Phi^-1(0.5^(1/n)), u_i
                 standard normal, so the probability stays moderate at every n;
  two_sided      (a, b): intervals of normal mass q_i = 0.6^(1/n) about a centre shifted
                 by 0.3 u_i.
The numbers come from a fixed-seed generator written here (splitmix64 and Box-Muller), so
the file is the same on every machine. Columns: id, family, n, side, lower, upper,
corr (row-major, full), loadings (exchangeable and factor: the factor loadings), rho (ar1);
vectors are space-separated, with -inf / inf for infinite bounds.

Usage: mvn_problems.py OUT.csv
"""
import csv
import math
import sys
from statistics import NormalDist

DIMENSIONS = (3, 5, 7, 10, 20, 50)
FAMILIES = ("random", "ar1", "exchangeable", "factor", "near_singular")
SIDES = ("one_sided", "two_sided")
AR1_RHO = 0.7
EXCHANGEABLE_RHO = 0.5
NEAR_COPY_CORRELATION = 1 - 1e-7
EXTRA_WISHART_COLUMNS = 5
COMMON_PART = 1.0


class Generator:
    """splitmix64 uniforms and Box-Muller normals: reproducible without any library."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def uniform(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        z ^= z >> 31
        return ((z >> 11) + 0.5) / 2.0 ** 53

    def normal(self):
        return math.sqrt(-2 * math.log(self.uniform())) * math.cos(2 * math.pi * self.uniform())


def random_correlation(n, gen):
    columns = n + EXTRA_WISHART_COLUMNS
    rows = [[COMMON_PART * gen.normal()] + [gen.normal() for _ in range(columns)] for _ in range(n)]
    gram = [[sum(x * y for x, y in zip(rows[i], rows[j])) for j in range(n)] for i in range(n)]
    return [[1.0 if i == j else gram[i][j] / math.sqrt(gram[i][i] * gram[j][j])
             for j in range(n)] for i in range(n)]


def near_singular_correlation(n, gen):
    corr = random_correlation(n - 1, gen)
    c = NEAR_COPY_CORRELATION
    copy = [c * corr[0][j] for j in range(n - 1)]
    copy[0] = c
    for i in range(n - 1):
        corr[i].append(copy[i])
    corr.append(copy + [1.0])
    return corr


def factor_correlation(loadings):
    n = len(loadings)
    return [[1.0 if i == j else loadings[i] * loadings[j] for j in range(n)] for i in range(n)]


def rectangle(n, side, gen):
    normal = NormalDist()
    if side == "one_sided":
        z = normal.inv_cdf(0.5 ** (1.0 / n))
        return [-math.inf] * n, [z + 0.5 * gen.normal() for _ in range(n)]
    half = normal.inv_cdf(0.5 + 0.5 * 0.6 ** (1.0 / n))
    lower, upper = [], []
    for _ in range(n):
        centre = 0.3 * gen.normal()
        lower.append(centre - half)
        upper.append(centre + half)
    return lower, upper


def vector(values):
    return " ".join("%.17g" % v for v in values)


def problems():
    for f, family in enumerate(FAMILIES):
        for n in DIMENSIONS:
            for s, side in enumerate(SIDES):
                gen = Generator(20261222 + 1000 * f + 10 * n + s)
                loadings, rho = [], ""
                if family == "random":
                    corr = random_correlation(n, gen)
                elif family == "near_singular":
                    corr = near_singular_correlation(n, gen)
                elif family == "ar1":
                    rho = AR1_RHO
                    corr = [[rho ** abs(i - j) for j in range(n)] for i in range(n)]
                elif family == "exchangeable":
                    loadings = [math.sqrt(EXCHANGEABLE_RHO)] * n
                    corr = factor_correlation(loadings)
                else:
                    loadings = [(0.3 + 0.6 * gen.uniform()) * (-1 if gen.uniform() < 0.2 else 1)
                                for _ in range(n)]
                    corr = factor_correlation(loadings)
                lower, upper = rectangle(n, side, gen)
                yield {
                    "id": "%s-%d-%s" % (family, n, side), "family": family, "n": n, "side": side,
                    "lower": vector(lower), "upper": vector(upper),
                    "corr": vector(x for row in corr for x in row),
                    "loadings": vector(loadings), "rho": rho,
                }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    fields = ["id", "family", "n", "side", "lower", "upper", "corr", "loadings", "rho"]
    with open(sys.argv[1], "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=fields, lineterminator="\n")
        writer.writeheader()
        for row in problems():
            writer.writerow(row)


if __name__ == "__main__":
    main()
