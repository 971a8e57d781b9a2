"""Independent references for the fit tests: simulated clustered probit data, plain probit
regression by Newton's method (with its observed information and sandwich), the binary
exchangeable likelihood integrated by Simpson's rule, the Ohio data, the library's own
exchangeable likelihood nllkexch of libvelmor.so (called through its module variables) and
a Richardson-extrapolated central-difference Hessian."""

import csv
import ctypes
import math
import os
import random
import statistics

import conftest
from velmor import _library as lib

SQRT2 = math.sqrt(2.0)
OHIO = os.path.join(conftest.examples_data_dir(), "ohio.csv")


def Phi(x):
    return 0.5 * math.erfc(-x / SQRT2)


def phi(x):
    return math.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def statistics_quantile(probability):
    """The standard normal quantile."""
    return statistics.NormalDist().inv_cdf(probability)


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


def solve(a, v):
    """a^-1 v by Gaussian elimination with partial pivoting."""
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


def inverse(a):
    n = len(a)
    columns = [solve(a, [1.0 if i == j else 0.0 for i in range(n)]) for j in range(n)]
    return [[columns[j][i] for j in range(n)] for i in range(n)]


def probit_newton(X, y, ids=None):
    """Maximum-likelihood probit regression with an intercept, by Newton's method: the
    estimates, the nll, the model-based covariance (inverse observed information) and the
    sandwich with one score per cluster of ids (per row without ids)."""
    p = len(X[0]) + 1
    rows = [[1.0] + row for row in X]
    b = [0.0] * p

    def derivatives(b):
        g = [0.0] * p
        h = [[0.0] * p for _ in range(p)]
        scores = []
        for row, yi in zip(rows, y):
            eta = sum(bj * xj for bj, xj in zip(b, row))
            s = 1.0 if yi == 1 else -1.0  # P(y) = Phi(s eta)
            q = s * eta
            lam = phi(q) / Phi(q)
            w = lam * (lam + q)
            scores.append([-s * lam * xi for xi in row])  # gradient of the row's nll
            for i in range(p):
                g[i] += s * lam * row[i]
                for j in range(p):
                    h[i][j] += w * row[i] * row[j]
        return g, h, scores

    for _ in range(50):
        g, h, _ = derivatives(b)
        step = solve(h, g)
        b = [bi + si for bi, si in zip(b, step)]
        if max(abs(si) for si in step) < 1e-13:
            break
    _, h, scores = derivatives(b)
    nll = -sum(math.log(Phi(sum(bj * xj for bj, xj in zip(b, row)) * (1 if yi == 1 else -1)))
               for row, yi in zip(rows, y))
    bread = inverse(h)
    cluster_scores = {}
    for i, score in enumerate(scores):
        total = cluster_scores.setdefault(i if ids is None else ids[i], [0.0] * p)
        for j in range(p):
            total[j] += score[j]
    meat = [[sum(s[i] * s[j] for s in cluster_scores.values()) for j in range(p)]
            for i in range(p)]
    half = [[sum(bread[i][k] * meat[k][j] for k in range(p)) for j in range(p)] for i in range(p)]
    sandwich = [[sum(half[i][k] * bread[k][j] for k in range(p)) for j in range(p)]
                for i in range(p)]
    return b, nll, bread, sandwich


def exchangeable_cluster_probability(etas, responses, rho, points=400):
    """P(cluster) of the binary exchangeable model with open ends at -+6, the common factor
    integrated by Simpson's rule over [-6, 6]."""
    rs, r1 = math.sqrt(rho), math.sqrt(1 - rho)
    h = 12.0 / points
    bounds = [(-6.0, eta) if yi == 1 else (eta, 6.0) for eta, yi in zip(etas, responses)]
    integral = 0.0
    for i in range(points + 1):
        t = -6 + i * h
        weight = h / 3 * (1 if i in (0, points) else 4 if i % 2 else 2)
        product = phi(t)
        for lo, up in bounds:
            product *= Phi((up - rs * t) / r1) - Phi((lo - rs * t) / r1)
        integral += weight * product
    return integral


def exchangeable_nll(X, y, ids, b, points=400):
    """The binary exchangeable nll, b = (intercept, coefficients, rho)."""
    clusters = {}
    for row, yi, ident in zip(X, y, ids):
        eta = b[0] + sum(bj * xj for bj, xj in zip(b[1:-1], row))
        etas, responses = clusters.setdefault(ident, ([], []))
        etas.append(eta)
        responses.append(yi)
    return -sum(math.log(exchangeable_cluster_probability(etas, responses, b[-1], points))
                for etas, responses in clusters.values())


class ExchangeablePatterns:
    """The binary exchangeable nll (Simpson's rule, as exchangeable_nll) summed over the
    distinct clusters (same covariate rows and responses) with their counts, and the
    cluster-robust covariance bread (sum_c s_c s_c') bread, each cluster's score s_c the
    central-difference gradient of its -log P."""

    def __init__(self, X, y, ids):
        clusters = {}
        for row, yi, ident in zip(X, y, ids):
            clusters.setdefault(ident, []).append((tuple(row), yi))
        self.counts = {}
        for members in clusters.values():
            key = tuple(members)
            self.counts[key] = self.counts.get(key, 0) + 1

    @staticmethod
    def cluster_nll(members, b):
        etas = [b[0] + sum(bj * xj for bj, xj in zip(b[1:-1], row)) for row, _ in members]
        responses = [yi for _, yi in members]
        return -math.log(exchangeable_cluster_probability(etas, responses, b[-1]))

    def __call__(self, b):
        return sum(count * self.cluster_nll(members, b) for members, count in self.counts.items())

    def sandwich(self, b, bread, step=1e-5):
        p = len(b)
        meat = [[0.0] * p for _ in range(p)]
        for members, count in self.counts.items():
            score = []
            for i in range(p):
                up, down = list(b), list(b)
                up[i] += step
                down[i] -= step
                score.append((self.cluster_nll(members, up) -
                              self.cluster_nll(members, down)) / (2 * step))
            for i in range(p):
                for j in range(p):
                    meat[i][j] += count * score[i] * score[j]
        half = [[sum(bread[i][k] * meat[k][j] for k in range(p)) for j in range(p)]
                for i in range(p)]
        return [[sum(half[i][k] * bread[k][j] for k in range(p)) for j in range(p)]
                for i in range(p)]


def ohio():
    """The Ohio wheeze data: X = (age, smoke) rows, y = resp, ids = id."""
    X, y, ids = [], [], []
    with open(OHIO, newline="") as source:
        for row in csv.DictReader(source):
            X.append([float(row["age"]), float(row["smoke"])])
            y.append(int(row["resp"]))
            ids.append(int(row["id"]))
    return X, y, ids


class LibraryExchangeable:
    """The binary exchangeable nll of libvelmor.so (nllkexch) on one data set, its module
    variables set for each call (under the package's lock) and restored after it. Rows
    must come in contiguous clusters."""

    _INTEGERS = ("nn", "nc", "ncl", "dmax")
    _POINTERS = ("x", "y", "dvec", "dstart")

    def __init__(self, X, y, ids):
        n, p = len(X), len(X[0])
        sizes, starts = [0], [0]
        for i, ident in enumerate(ids):
            if i == 0 or ident != ids[i - 1]:
                sizes.append(0)
                starts.append(i + 1)
            sizes[-1] += 1
        self.values = {"nn": n, "nc": p, "ncl": len(sizes) - 1, "dmax": max(sizes)}
        self.rows = [(ctypes.c_double * (p + 1))(0.0, *row) for row in X]
        self.arrays = {
            "x": (ctypes.c_void_p * (n + 1))(None, *[ctypes.addressof(r) for r in self.rows]),
            "y": (ctypes.c_int * (n + 1))(0, *y),
            "dvec": (ctypes.c_int * len(sizes))(*sizes),
            "dstart": (ctypes.c_int * len(starts))(*starts)}
        self.handle = lib.load_library()
        self.function = self.handle.nllkexch
        self.function.argtypes = (ctypes.c_int, ctypes.POINTER(ctypes.c_double),
                                  ctypes.POINTER(ctypes.c_double))
        self.function.restype = None

    def __call__(self, b):
        integers = {name: ctypes.c_int.in_dll(self.handle, name) for name in self._INTEGERS}
        pointers = {name: ctypes.c_void_p.in_dll(self.handle, name) for name in self._POINTERS}
        result = ctypes.c_double(math.nan)
        with lib.lock:
            saved = [(v, v.value) for v in list(integers.values()) + list(pointers.values())]
            try:
                for name, variable in integers.items():
                    variable.value = self.values[name]
                for name, variable in pointers.items():
                    variable.value = ctypes.addressof(self.arrays[name])
                self.function(len(b), (ctypes.c_double * (len(b) + 1))(0.0, *b),
                              ctypes.byref(result))
            finally:
                for variable, value in saved:
                    variable.value = value
        return result.value


def hessian(f, b, steps):
    """Central-difference Hessian of f at b, Richardson-extrapolated from steps h and h/2
    (steps[i] for parameter i): each entry is (4 D(h/2) - D(h)) / 3."""
    p = len(b)

    def at(shifts):
        moved = list(b)
        for i, s in shifts:
            moved[i] += s
        return f(moved)

    def difference(scale):
        h = [s * scale for s in steps]
        centre = f(b)
        d = [[0.0] * p for _ in range(p)]
        for i in range(p):
            d[i][i] = (at([(i, h[i])]) - 2 * centre + at([(i, -h[i])])) / (h[i] * h[i])
            for j in range(i):
                d[i][j] = d[j][i] = (at([(i, h[i]), (j, h[j])]) - at([(i, h[i]), (j, -h[j])]) -
                                     at([(i, -h[i]), (j, h[j])]) +
                                     at([(i, -h[i]), (j, -h[j])])) / (4 * h[i] * h[j])
        return d

    coarse, fine = difference(1.0), difference(0.5)
    return [[(4 * fine[i][j] - coarse[i][j]) / 3 for j in range(p)] for i in range(p)]
