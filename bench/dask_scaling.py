"""Scaling of velmor.dask's fit with the number of Dask workers: simulated AR(1) binary
clusters (velmor.simulate, rho 0.6, covariates x1 and the cluster-level x2) written as CSV
partitions, then, on a LocalCluster of 1, 2, 4 and 8 worker processes of one thread each
(engine threads 1 per partition model), the exact-likelihood AR(1) fit of
"y ~ x1 + x2": the time to load and prepare the data and build the workers' models
(setup: from the call to the first request), the median time of one evaluation of the
nll with its gradient over all partitions (the driver's requests, timed around each), and
the whole fit. Efficiency against one worker: T1 / (n Tn). Prints a Markdown table.

    /usr/bin/python3 bench/dask_scaling.py                       # 1,000,000 clusters of 5
    /usr/bin/python3 bench/dask_scaling.py --evaluations 3       # evaluations only, no fit
    /usr/bin/python3 bench/dask_scaling.py --clusters 100000 --workers 1 2 4

Needs velmor (importable, with its libraries), numpy, pandas, patsy, dask, distributed.
The machine's load average is printed with each row: other work on the machine lowers the
efficiency of the larger clusters first. Partitions (default 32) should be a multiple of
the largest worker count, so that every worker holds as many.
"""

import argparse
import math
import os
import statistics
import sys
import tempfile
import time
import warnings

import distributed

import velmor.dask
from velmor import _partition, simulate

FORMULA = "y ~ x1 + x2"
RHO = 0.6
TRUE_PARAMETERS = [simulate.INTERCEPT] + list(simulate.COEFFICIENTS) + [RHO]


class EvaluationsDone(Exception):
    """Ends a run of --evaluations once its evaluations are timed."""


def timed_requests(log, evaluations):
    """Wraps the driver's fit so that every request over the partitions is timed; with
    evaluations > 0 the fit is replaced by that many evaluations of the nll with its
    gradient at the simulation's parameters. Returns the original."""
    original = _partition.fit_partitioned

    def timed(evaluate, request, parameters, target):
        if "first" not in log:
            log["first"] = time.perf_counter()
        started = time.perf_counter()
        result = evaluate(request, parameters, target)
        log.setdefault(request, []).append(time.perf_counter() - started)
        return result

    def fit_partitioned(shape, statistics_sum, evaluate):
        if evaluations:
            for _ in range(evaluations):
                timed(evaluate, _partition.GRADIENT, TRUE_PARAMETERS, 0.0)
            raise EvaluationsDone()
        return original(shape, statistics_sum,
                        lambda request, parameters, target:
                        timed(evaluate, request, parameters, target))

    _partition.fit_partitioned = fit_partitioned
    return original


def data_files(arguments):
    folder = arguments.folder or os.path.join(
        tempfile.gettempdir(), "velmor-dask-scaling-%d-%d-%d" %
        (arguments.clusters, arguments.size, arguments.partitions))
    marker = os.path.join(folder, "complete")
    if not os.path.exists(marker):
        started = time.perf_counter()
        frame = simulate.simulate(arguments.clusters, "ar1", size=arguments.size, rho=RHO,
                                  seed=arguments.seed)
        simulate.write_partitions(frame, folder, arguments.partitions)
        open(marker, "w").close()
        sys.stderr.write("wrote %d rows in %d files under %s (%.1f s)\n" %
                         (len(frame), arguments.partitions, folder,
                          time.perf_counter() - started))
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.endswith(".csv"))


def run(workers, paths, arguments):
    log = {}
    original = timed_requests(log, arguments.evaluations)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None,
                                           silence_logs=40, memory_limit=0)
        client = distributed.Client(cluster)
    row = {"workers": workers, "load": os.getloadavg()[0], "fit": math.nan,
           "iterations": 0, "converged": False}
    try:
        started = time.perf_counter()
        try:
            result = velmor.dask.mvprobit(FORMULA, paths, groups="id", position="time",
                                          structure="ar1", likelihood="exact",
                                          client=client)
            row.update(fit=time.perf_counter() - started,
                       iterations=result.mle_retvals["iterations"],
                       converged=result.converged)
        except EvaluationsDone:
            pass
    finally:
        client.close()
        cluster.close()
        _partition.fit_partitioned = original
    gradients = log.get(_partition.GRADIENT, []) + log.get(_partition.LOCAL_GRADIENT, [])
    row.update(setup=log["first"] - started, evaluation=statistics.median(gradients),
               requests=sum(len(times) for key, times in log.items() if key != "first"))
    return row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clusters", type=int, default=1000000)
    parser.add_argument("--size", type=int, default=5)
    parser.add_argument("--partitions", type=int, default=32)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--evaluations", type=int, default=0,
                        help="time this many evaluations in place of a fit (0: whole fits)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--folder", help="folder of the CSV files (default: a temporary one)")
    arguments = parser.parse_args(argv)
    paths = data_files(arguments)
    rows = []
    for workers in arguments.workers:
        rows.append(run(workers, paths, arguments))
        row = rows[-1]
        sys.stderr.write("%d workers: evaluation %.3f s, fit %.1f s (load %.1f)\n" %
                         (workers, row["evaluation"], row["fit"], row["load"]))

    base = rows[0]
    print("%d AR(1) clusters of %d (%d rows), %d partitions, exact likelihood; %s" %
          (arguments.clusters, arguments.size, arguments.clusters * arguments.size,
           arguments.partitions, "%d evaluations, no fit" % arguments.evaluations
           if arguments.evaluations else "whole fits"))
    print("")
    print("| workers | setup s | evaluation s | efficiency | fit s | iterations | requests "
          "| fit efficiency | load |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        scale = row["workers"] / base["workers"]
        fitted = not math.isnan(row["fit"])
        print("| %d | %.1f | %.3f | %.0f %% | %s | %s | %d | %s | %.1f |" %
              (row["workers"], row["setup"], row["evaluation"],
               100 * base["evaluation"] / (scale * row["evaluation"]),
               "%.1f" % row["fit"] if fitted else "-",
               row["iterations"] if fitted else "-", row["requests"],
               "%.0f %%" % (100 * base["fit"] / (scale * row["fit"])) if fitted else "-",
               row["load"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
