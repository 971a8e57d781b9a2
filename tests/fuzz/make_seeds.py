#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets, corpus/<target>/<name>, and the faults the
fuzzers found, findings/<target>-<name>, from readable cases: each file is the byte
string that the target's reader (fuzz_input.h and the target's own decoding order) turns
back into the values below. Run it from anywhere; it rewrites those files in place (the
findings that are saved fuzzer inputs, listed in findings/README.md, are left alone)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
INF = float("inf")
NAN = "nan"

# Special values of Bytes::bound(), Bytes::correlation() and Bytes::tolerance(), by index.
BOUND_SPECIAL = {"inf": 0, "-inf": 1, "nan": 2, "1e308": 3, "-1e308": 4, "denorm": 7, "-denorm": 8,
                 "0": 10, "40": 14, "-40": 15, "6": 18, "-6": 19, "1e200": 22, "-1e200": 23}
CORR_SPECIAL = {"nan": 0, "inf": 1, "1": 3, "-1": 4, "1.5": 7, "0.999": 9}
TOLERANCE = {1e-1: 0, 1e-2: 1, 1e-3: 2, 1e-4: 3, 1e-5: 4, 1e-6: 5, "nan": 8, "inf": 9, 0.0: 11}


def bound(v):
    if isinstance(v, str):
        return [224 + BOUND_SPECIAL[v]]
    if v == INF:
        return [224]
    if v == -INF:
        return [225]
    n = round(v * 2048) + 112 * 256
    assert 0 <= n < 224 * 256, v
    return [n >> 8, n & 255]


def corr(v):
    if isinstance(v, str):
        return [240 + CORR_SPECIAL[v]]
    n = round(v * 30720) + 120 * 256
    assert 0 <= n < 240 * 256, v
    return [n >> 8, n & 255]


def eps(v):
    return [TOLERANCE[v]]


def integer(value, lo):
    return [value - lo]


def exchangeable_matrix(rho):
    return [0] + corr(rho)


def ar1_matrix(rho):
    return [1, 0] + corr(rho)


def arbitrary_matrix(lower_triangle):
    out = [5]
    for v in lower_triangle:
        out += corr(v)
    return out


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(bytes(data))


def finding(target, name, data):
    directory = os.path.join(HERE, "findings")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, target + "-" + name), "wb") as f:
        f.write(bytes(data))


# normal: x, y, c, upper, p, r
def normal(name, x, y, c, upper, p_byte, r):
    write("normal", name, bound(x) + bound(y) + bound(c) + [upper] + p_byte + corr(r))


normal("ordinary", 0.5, -1.25, 0.75, 0, [118, 0], 0.5)
normal("huge-x", "1e308", "-1e308", "1e308", 1, [236 + 9], 0.3)  # p = NaN
normal("tails", "-40", 6.0, -6.0, 1, [236 + 2], -0.9)                    # p = 1e-20

# bivnor: a, b, r
for name, a, b, r in [("orthant", 0.0, 0.0, 0.5), ("infinite", INF, 0.0, 0.3),
                      ("strong", -2.3916015625, -5.0, 0.8583), ("opposite", 1.0, 1.0, "-1")]:
    write("bivnor", name, bound(a) + bound(b) + corr(r))

# dense: entry (0 invert, 1 pdef, 2 gepp), then its own fields
write("dense", "invert-n8", [0, 16] + exchangeable_matrix(0.5) + [1])
write("dense", "invert-n3", [0, 2] + exchangeable_matrix(0.5) + [1])
write("dense", "pdef-n5", [1, 6] + ar1_matrix(0.9) + [1, 0])
write("dense", "gepp-n3", [2, 2, 1, 0, 1] + exchangeable_matrix(0.3) + [1] + bound(1.0) + bound(-2.0) + bound(0.5))


# exchangeable: m, (lower, upper) per variable, rho, eps, k, ksign
def exchangeable(name, lower, upper, rho, tol, k, ksign):
    data = integer(len(lower), -1)
    for l, u in zip(lower, upper):
        data += bound(l) + bound(u)
    data += corr(rho) + eps(tol) + [k - 1] + [1 if ksign > 0 else 0]
    write("exchangeable", name, data)


exchangeable("orthant", [-INF, -INF], [0.0, 0.0], 0.5, 1e-6, 1, 1)
exchangeable("infinite-upper", [-1.0, -1.0, -1.0], [INF, 1.0, 1.0], 0.5, 1e-6, 1, 1)
exchangeable("eps-inf", [-1.0] * 5, [1.0] * 5, 0.3, "inf", 2, -1)


# mulnor: n, (code, lower, upper) per variable, matrix, eps, by_address
def mulnor(name, codes, lower, upper, matrix, tol, by_address=0):
    data = integer(len(codes), -1)
    for c, l, u in zip(codes, lower, upper):
        data += [c] + bound(l) + bound(u)
    write("mulnor", name, data + matrix + eps(tol) + [by_address])


mulnor("strong-pair", [1, 1, 1], [0.0] * 3, [0.0] * 3, arbitrary_matrix([0.0, 0.999, 0.0]), 1e-6)
mulnor("ar1-permuted", [2, 2, 2], [-1.0] * 3, [1.0] * 3, [1, 1] + corr(0.99) + [2, 1], 1e-6)
mulnor("n7", [2] * 7, [-6.0] * 7, [0.0] * 7, exchangeable_matrix(0.3), 1e-2, 1)
mulnor("pair", [0, 1], [-0.5, 0.0], [0.0, 1.5], exchangeable_matrix(-0.4), 1e-5)


# mvn: m, entry (0 mvn1, 1 mvn2, 2/3 mvnapp), nsim, (a, b) per variable, matrix, eps
def mvn(name, entry, nsim, a, b, matrix, tol):
    data = integer(len(a), -1) + [entry] + integer(nsim, -1)
    for l, u in zip(a, b):
        data += bound(l) + bound(u)
    write("mvn", name, data + matrix + eps(tol))


mvn("far-tail", 0, 0, [-INF] * 5, [-5.0] * 5, exchangeable_matrix(0.3), 1e-5)
mvn("eps-zero", 1, 0, [-1.0] * 5, [1.0] * 5, exchangeable_matrix(0.3), 0.0)
mvn("narrow", 0, 0, [-7.0] * 3, [-6.0] * 3, exchangeable_matrix(0.3), 1e-5)
mvn("indefinite", 2, 0, [-1.0] * 5, [1.0] * 5, exchangeable_matrix(-0.5), 1e-5)
mvn("ar1-sampled", 3, 4, [-1.0] * 8, [1.5] * 8, ar1_matrix(0.9), 1e-4)


# derivatives: entry, m, (a, b) per variable, matrix, out-of-range selector, j, k,
# [sign for a bound], nsim, eps
def derivative(name, entry, a, b, matrix, j, k, nsim, tol):
    data = [entry] + integer(len(a), -1)
    for l, u in zip(a, b):
        data += bound(l) + bound(u)
    data += matrix + [1, j - 1, abs(k) - 1]
    if entry < 2:
        data += [1 if k < 0 else 0]
    write("derivatives", name, data + integer(nsim, -1) + eps(tol))


derivative("rh-pair-infinite", 2, [-INF, -INF], [0.5, 1.0], exchangeable_matrix(0.4), 1, 2, 0, 1e-5)
derivative("du-three", 0, [-1.0] * 3, [1.0, 2.0, 0.5], ar1_matrix(0.5), 1, 2, 0, 1e-5)
derivative("du2-six", 1, [-6.0, 0.42247, 0.72821, -6.0, 0.435787, -6.0],
           [0.686533, 6.0, 1.129313, 0.827356, 6.0, 0.194734],
           arbitrary_matrix([-0.170843, 0.29143, -0.26937, 0.078153, -0.696442, 0.092796,
                             0.199607, -0.735336, 0.646166, 0.62759, -0.416665, -0.265705,
                             0.488487, 0.072612, 0.539399]), 1, 5, 0, 1e-5)
derivative("rh2-lower", 3, [-1.0, -0.5, -INF, 0.0], [1.0, 0.5, 0.0, INF], ar1_matrix(0.6), 2, 4, 3, 1e-4)

# qnmin: n, (start, centre, weight index) per parameter, coupling selector [+ value],
# barrier flag, box low, box high, barrier value index, region selector, region start,
# region value index, step index, maxfn index
STEPS = {1e-5: 0, 0.0: 3, "nan": 5, 1e308: 7}
MAXFN = {-1: 0, 0: 1, 3: 4, 200: 8}


def qnmin(name, start, centre, barrier, box, step, maxfn, region=None):
    data = integer(len(start), -1)
    for s, c in zip(start, centre):
        data += bound(s) + bound(c) + [0]  # weight 1
    data += [1]  # no coupling
    data += [1 if barrier else 0] + bound(box[0]) + bound(box[1]) + [0]  # barrier 1e10
    if region is None:
        data += [1] + bound(0.0) + [0]
    else:
        data += [0] + bound(region) + [0]  # NaN where b_1 > region
    write("qnmin", name, data + [STEPS[step], MAXFN[maxfn]])


qnmin("barrier-limit", [0.0], [3.0], True, (-1.0, 1.0), 1e-5, 3)
qnmin("quadratic", [1.0, -2.0], [0.5, 0.25], False, (-1.0, 1.0), 1e-5, 200)
qnmin("zero-step", [0.0, 0.0], [1.0, 1.0], False, (-1.0, 1.0), 0.0, 200)
qnmin("nan-region", [0.0], [2.0], False, (-1.0, 1.0), 1e-5, 200, region=0.5)


# Findings (see findings/README.md for what each gave and what it should give).
finding("bivnor", "denormal-limit", bound("denorm") + bound(-0.5) + corr(-14080 / 30720))
finding("bivnor", "denormal-pair", bound("denorm") + bound("-denorm") + corr(-0.525))
finding("bivnor", "accuracy-near-5", bound(-1.0) + bound(-5.03173828125) + corr(15404 / 30720))
finding("derivatives", "rh-pair-r-minus-one",
        [2] + integer(2, -1) + bound(-1.0) + bound(1.0) + bound(-1.0) + bound(1.0)
        + exchangeable_matrix("-1") + [1, 0, 1] + integer(0, -1) + eps(1e-5))
finding("derivatives", "rh2-pair-r-one",
        [3] + integer(2, -1) + bound(-1.0) + bound(0.5) + bound(-0.5) + bound(1.0)
        + exchangeable_matrix("1") + [1, 0, 1] + integer(0, -1) + eps(1e-5))
finding("derivatives", "rh-pair-r-beyond-one",
        [2] + integer(2, -1) + bound(-1.0) + bound(1.0) + bound(-1.0) + bound(1.0)
        + exchangeable_matrix("1.5") + [1, 0, 1] + integer(0, -1) + eps(1e-5))
# invert, n = 2, diagonal (1, inf), r21 = inf: the diagonal entry 2 replaced by +inf.
finding("dense", "invert-infinite-entries", [0, 1] + exchangeable_matrix("inf") + [0, 1] + bound(INF))
# pdef, n = 3, diagonal (inf, 1, 1), AR(1) correlations with rho = inf (all inf), eps = 0.
finding("dense", "pdef-infinite-entries", [1, 4] + ar1_matrix("inf") + [0, 0] + bound(INF) + [0])


# qnmin with one parameter and weight index w (0: 1, 2: 0.5), no coupling.
def qnmin_finding(name, start, centre, weight_index, barrier, box, barrier_index, step, maxfn):
    data = integer(1, -1) + bound(start) + bound(centre) + [weight_index] + [1]
    data += [1 if barrier else 0] + bound(box[0]) + bound(box[1]) + [barrier_index]
    data += [1] + bound(0.0) + [0] + [STEPS[step], MAXFN[maxfn]]
    finding("qnmin", name, data)


qnmin_finding("maxfn-negative-moves-b", "-40", "-40", 2, False, (-1.0, 1.0), 0, 1e-5, -1)
qnmin_finding("infinite-start", INF, 0.0, 0, True, (-1.0, 1.0), 0, 1e-5, 200)
