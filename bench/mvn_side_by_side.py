#!/usr/bin/env python3
"""Python's side of mvn_side_by_side.sh: SciPy's multivariate_normal.cdf on the problems of
mvn_problems.py, the AR(1) references, and the table.

  mvn_side_by_side.py time PROBLEMS.csv OUT.csv [MAXPTS]
      each problem at abseps 1e-4 and 1e-6 (releps 0, maxpts MAXPTS, default 1e6): the
      values of ten calls, after np.random.seed(1..10) (one call when a call takes over
      30 s, and "capped" when over 60 s; SciPy 1.10's cdf takes no seed, so they are
      independent draws that no seed repeats), and the median time per call in seconds
      (calls repeated to 0.05 s where they are fast). Columns as the R script's.
  mvn_side_by_side.py references PROBLEMS.csv OUT.csv
      AR(1) problems: the forward recursion f_1(x) = phi(x), f_k(y) = int f_{k-1}(x)
      phi((y - rho x) / s) / s dx over the previous interval (s^2 = 1 - rho^2),
      P = int f_n, each interval cut into panels of at most 0.25 with 20-point
      Gauss-Legendre rules (an infinite end taken at -+10); the accuracy is the change
      against panels of 0.125 with 30 points.
  mvn_side_by_side.py tasks REFERENCES.csv MVTNORM.csv SCIPY.csv TASKS.csv
      for each (problem, tolerance, peer): the engine's target error, that peer's achieved
      error (root mean square over its calls of value - reference), never below the
      reference's accuracy. Columns: id, tol, peer (mvtnorm or scipy), target, reference.
  mvn_side_by_side.py table PROBLEMS.csv REFERENCES.csv MVTNORM.csv SCIPY.csv ENGINE.json
      the markdown table: per row the engine's time and error at each peer's target beside
      that peer's time and error, the ratios peer/engine, and the rows lost (the engine
      not faster than both peers at equal achieved error, or a target it did not reach).
"""
import csv
import json
import math
import statistics
import sys
import time

SEEDS = tuple(range(1, 11))
TOLERANCES = (1e-4, 1e-6)
ONE_SEED_SECONDS = 30.0
CAP_SECONDS = 60.0
FAST_SECONDS = 0.05
PEERS = ("mvtnorm", "scipy")
METHODS = {1: "normal", 2: "bivariate", 3: "trivariate", 4: "factor", 5: "markov", 6: "lattice"}


def numbers(text):
    return [float(w) for w in text.split()]


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def write_rows(path, fields, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, lineterminator="\n")
        w.writeheader()
        w.writerows(rows)


def time_scipy(problems_path, out_path, maxpts):
    import numpy as np
    from scipy.stats import multivariate_normal

    rows = []
    for p in read_rows(problems_path):
        n = int(p["n"])
        lower, upper = np.array(numbers(p["lower"])), np.array(numbers(p["upper"]))
        corr = np.array(numbers(p["corr"])).reshape(n, n)

        for tol in TOLERANCES:
            def call():
                return multivariate_normal.cdf(upper, mean=np.zeros(n), cov=corr,
                                               allow_singular=True, lower_limit=lower,
                                               maxpts=maxpts, abseps=tol, releps=0)
            values, seconds, capped = [], [], False
            for seed in SEEDS:
                np.random.seed(seed)
                started = time.perf_counter()
                values.append(float(call()))
                first = time.perf_counter() - started
                calls = 1
                while time.perf_counter() - started < FAST_SECONDS:
                    call()
                    calls += 1
                seconds.append(first if calls == 1 else (time.perf_counter() - started) / calls)
                capped = capped or first > CAP_SECONDS
                if first > ONE_SEED_SECONDS:
                    break
            rows.append({"id": p["id"], "tol": "%.0e" % tol, "seconds": statistics.median(seconds),
                         "values": " ".join("%.17g" % v for v in values), "reported": "",
                         "capped": int(capped)})
            print(p["id"], "%.0e" % tol, "%.3g s" % statistics.median(seconds), file=sys.stderr)
    write_rows(out_path, ["id", "tol", "seconds", "values", "reported", "capped"], rows)


def markov_probability(lower, upper, rho, panel, points):
    import numpy as np

    far = 10.0
    nodes01, weights01 = np.polynomial.legendre.leggauss(points)
    s = math.sqrt(1 - rho * rho)

    def grid(a, b):
        a, b = max(a, -far), min(b, far)
        if a >= b:
            return np.zeros(0), np.zeros(0)
        pieces = max(1, math.ceil((b - a) / panel))
        edges = np.linspace(a, b, pieces + 1)
        half = (edges[1:] - edges[:-1])[:, None] / 2
        mid = (edges[1:] + edges[:-1])[:, None] / 2
        return (mid + half * nodes01).ravel(), (half * weights01).ravel()

    x, w = grid(lower[0], upper[0])
    mass = w * np.exp(-x * x / 2) / math.sqrt(2 * math.pi)
    for a, b in zip(lower[1:], upper[1:]):
        y, v = grid(a, b)
        kernel = np.exp(-((y[:, None] - rho * x[None, :]) / s) ** 2 / 2) / (s * math.sqrt(2 * math.pi))
        mass = v * (kernel @ mass)
        x = y
    return float(mass.sum())


def references(problems_path, out_path):
    rows = []
    for p in read_rows(problems_path):
        if p["family"] != "ar1":
            continue
        lower, upper, rho = numbers(p["lower"]), numbers(p["upper"]), float(p["rho"])
        coarse = markov_probability(lower, upper, rho, 0.25, 20)
        fine = markov_probability(lower, upper, rho, 0.125, 30)
        rows.append({"id": p["id"], "reference": "%.17g" % fine,
                     "accuracy": "%.3g" % max(abs(fine - coarse), 1e-15), "how": "recursion"})
    write_rows(out_path, ["id", "reference", "accuracy", "how"], rows)


def peer_errors(path, refs):
    """(id, tol) -> (rms error, seconds, capped) of a peer's CSV; empty if it is missing."""
    errors = {}
    try:
        rows = read_rows(path)
    except (OSError, csv.Error):
        return errors
    for r in rows:
        if r["id"] not in refs:
            continue
        ref = refs[r["id"]][0]
        values = numbers(r["values"])
        rms = math.sqrt(sum((v - ref) ** 2 for v in values) / len(values))
        errors[(r["id"], r["tol"])] = (rms, float(r["seconds"]), r["capped"] == "1")
    return errors


def read_references(path):
    return {r["id"]: (float(r["reference"]), float(r["accuracy"]), r["how"]) for r in read_rows(path)}


def tasks(refs_path, mvtnorm_path, scipy_path, out_path):
    refs = read_references(refs_path)
    peers = dict(zip(PEERS, (peer_errors(mvtnorm_path, refs), peer_errors(scipy_path, refs))))
    rows = []
    for name, peer in peers.items():
        for (pid, tol), (error, _, _) in sorted(peer.items()):
            rows.append({"id": pid, "tol": tol, "peer": name, "target": "%.3g" % max(error, refs[pid][1]),
                         "reference": "%.17g" % refs[pid][0]})
    write_rows(out_path, ["id", "tol", "peer", "target", "reference"], rows)


def short(x):
    return "%.1e" % x


def seconds_text(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return "%.3g %s" % (s / scale, unit)
    return "%.3g us" % (s / 1e-6)


def ratio_text(r):
    return "%.3g" % r if r < 1000 else "%.0f" % r


def table(problems_path, refs_path, mvtnorm_path, scipy_path, engine_path):
    problems = {p["id"]: p for p in read_rows(problems_path)}
    refs = read_references(refs_path)
    peers = dict(zip(PEERS, (peer_errors(mvtnorm_path, refs), peer_errors(scipy_path, refs))))
    engine = {}  # (id, tol, peer) -> the median of the task's repetitions
    with open(engine_path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name", "median") != "median" or not b["name"].startswith("Task/"):
                continue
            parts = b["run_name"].split("/")  # Task/id/tol:T/peer:P[/iterations:1/repeats:1]
            engine[(parts[1], parts[2].split(":")[1], parts[3].split(":")[1])] = b
    print("| problem | n | side | tol | reference (accuracy) "
          "| engine time vs mvtnorm | engine error vs mvtnorm (abseps, method) | mvtnorm time | mvtnorm error "
          "| engine time vs SciPy | engine error vs SciPy (abseps, method) | SciPy time | SciPy error "
          "| mvtnorm/engine | SciPy/engine |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    slower, rows = 0, 0
    ratios = []
    order = {pid: i for i, pid in enumerate(problems)}
    for pid, tol in sorted(set(key[:2] for key in engine), key=lambda k: (order[k[0]], k[1])):
        p = problems[pid]
        ref, accuracy, how = refs[pid]
        floor = lambda e: max(e, accuracy)
        cells = [p["family"], p["n"], p["side"].replace("_", "-"), tol,
                 "%.10f (%s, %s)" % (ref, short(accuracy), how)]
        peer_ratios = []
        faster = True
        for name in PEERS:
            b = engine.get((pid, tol, name))
            if b is None or (pid, tol) not in peers[name]:
                cells += ["-"] * 4
                peer_ratios.append("-")
                continue
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            seconds = b["real_time"] * unit
            method = METHODS.get(int(b["method"]), "?")
            if method == "lattice":
                method += " " + short(b["abseps"])
            mark = "" if b["achieved"] else " (not reached)"
            err, peer_seconds, capped = peers[name][(pid, tol)]
            cells += [seconds_text(seconds), "%s (%s)%s" % (short(floor(b["rms_error"])), method, mark),
                      seconds_text(peer_seconds) + (" (capped)" if capped else ""), short(floor(err))]
            ratio = peer_seconds / seconds
            ratios.append(ratio)
            peer_ratios.append(ratio_text(ratio))
            faster = faster and ratio > 1 and bool(b["achieved"])
        cells += peer_ratios
        rows += 1
        slower += 0 if faster else 1
        print("| " + " | ".join(str(c) for c in cells) + " |")
    print()
    print("Rows where the engine is not faster than both peers at equal achieved error: %d of %d." % (slower, rows))
    if ratios:
        print("Ratios peer/engine: min %.3g, median %.3g, max %.3g." % (min(ratios), statistics.median(ratios), max(ratios)))


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "time" and len(sys.argv) in (4, 5):
        time_scipy(sys.argv[2], sys.argv[3], int(float(sys.argv[4])) if len(sys.argv) == 5 else 10 ** 6)
    elif mode == "references" and len(sys.argv) == 4:
        references(sys.argv[2], sys.argv[3])
    elif mode == "tasks" and len(sys.argv) == 6:
        tasks(*sys.argv[2:])
    elif mode == "table" and len(sys.argv) == 7:
        table(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
