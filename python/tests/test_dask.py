"""velmor.dask on a local cluster of worker processes: fits of simulated data of every
structure equal velmor.mvprobit's fit of the same rows on one process, whatever the
partitioning (clusters split across partitions are shuffled together; CSV files read as
partitions), and a fit that loses a worker midway gives the undisturbed fit's result, bit
for bit.

The single-process fit is the reference because both maximise the same likelihood: the
partitioned fit differs from it only in the order of the floating-point sums over
clusters, and both end with a Newton step on the observed information, so where each
minimiser stopped does not matter: estimates to 1e-8 absolute, standard errors to 1e-6
relative. One LocalCluster (processes, 3 workers of one
thread) serves the whole module. Skipped, with the reason, when dask, distributed or
pandas is missing.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

pandas = pytest.importorskip("pandas")
numpy = pytest.importorskip("numpy")
pytest.importorskip("patsy")
pytest.importorskip("dask.dataframe", reason="velmor.dask needs dask.dataframe")
distributed = pytest.importorskip("distributed", reason="velmor.dask needs distributed")

import dask.dataframe as dd  # noqa: E402

import velmor  # noqa: E402
import velmor.dask  # noqa: E402
from velmor import simulate  # noqa: E402
from velmor.formula import MissingDataWarning  # noqa: E402

WORKERS = 3
ESTIMATE_TOLERANCE = 1e-8   # absolute, on the estimates (see above)
SE_TOLERANCE = 1e-6         # relative, on the standard errors
CLUSTERS = 300


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the cluster's own notes (ports, memory)
        cluster = distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1,
                                           processes=True, dashboard_address=None,
                                           silence_logs=40)
        client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def assert_same_fit(row, result, reference):
    assert list(result.params.index) == list(reference.params.index), row
    assert result.converged and reference.converged, row
    assert result.nobs == reference.nobs and result.n_groups == reference.n_groups, row
    for name in reference.params.index:
        assert abs(result.params[name] - reference.params[name]) <= ESTIMATE_TOLERANCE, (
            "row %r, %s: estimate %.12g, single-process %.12g" %
            (row, name, result.params[name], reference.params[name]))
        for label, ours, theirs in (("se", result.bse[name], reference.bse[name]),
                                    ("robust se", result.bse_robust[name],
                                     reference.bse_robust[name])):
            assert abs(ours - theirs) <= SE_TOLERANCE * abs(theirs), (
                "row %r, %s: %s %.10g, single-process %.10g" % (row, name, label, ours, theirs))
    assert abs(result.llf - reference.llf) <= 1e-8 * abs(reference.llf), row


# (structure, response, categories, likelihood, cluster size, rho)
FIT_ROWS = [
    ("independence", "binary", 2, "exact", 4, 0.0),
    ("exchangeable", "binary", 2, "exact", 4, 0.5),
    ("ar1", "binary", 2, "exact", 5, 0.6),
    ("ar1", "binary", 2, "approx", 5, 0.6),
    ("unstructured", "binary", 2, "exact", 3, 0.5),
    ("exchangeable", "ordinal", 3, "exact", 3, 0.4),
]


@pytest.mark.parametrize("row", FIT_ROWS, ids=["-".join(map(str, row[:4])) for row in FIT_ROWS])
def test_fit_equals_single_process(client, row):
    structure, response, categories, likelihood, size, rho = row
    frame = simulate.simulate(CLUSTERS, structure, response, categories, size=size, rho=rho,
                              seed=7)
    formula = "y ~ x1 + C(x2)"
    ordinal = response == "ordinal"
    reference = velmor.mvprobit(formula, frame, groups="id", position="time",
                                structure=structure, likelihood=likelihood, ordinal=ordinal)
    data = dd.from_pandas(frame, npartitions=4, sort=False)
    result = velmor.dask.mvprobit(formula, data, groups="id", position="time",
                                  structure=structure, likelihood=likelihood, ordinal=ordinal,
                                  client=client)
    assert_same_fit(row, result, reference)
    new = frame.head(7)
    numpy.testing.assert_allclose(numpy.asarray(result.predict(new)),
                                  numpy.asarray(reference.predict(new)), rtol=1e-7,
                                  err_msg="row %r: predictions of new rows" % (row,))


def test_split_clusters_are_shuffled_together(client):
    frame = simulate.simulate(CLUSTERS, "ar1", size=(2, 5), rho=0.5, seed=3)
    # Rows in a random order, so that almost every cluster is split across partitions;
    # without positions the rows' order within a cluster matters and must be kept.
    shuffled = frame.sample(frac=1.0, random_state=1)
    reference = velmor.mvprobit("y ~ x1 + x2", shuffled, groups="id", structure="ar1")
    data = dd.from_pandas(shuffled, npartitions=4, sort=False)
    with pytest.warns(velmor.dask.ClusterShuffleWarning, match="split across"):
        result = velmor.dask.mvprobit("y ~ x1 + x2", data, groups="id", structure="ar1",
                                      client=client)
    assert_same_fit("shuffled rows", result, reference)


def test_csv_partitions_and_missing_rows(client, tmp_path):
    frame = simulate.simulate(CLUSTERS, "exchangeable", size=4, rho=0.5, seed=4)
    frame["x1"] = frame["x1"].astype(float)
    frame.loc[[3, 50, 51, 700], "x1"] = float("nan")
    paths = simulate.write_partitions(frame, str(tmp_path), 3)
    rows = pandas.concat([pandas.read_csv(path) for path in paths], ignore_index=True)
    with pytest.warns(MissingDataWarning, match="4 of 1200 rows dropped"):
        reference = velmor.mvprobit("y ~ x1 + x2", rows, groups="id", position="time")
    with pytest.warns(MissingDataWarning, match=r"4 of 1200 rows dropped .*x1 4"):
        result = velmor.dask.mvprobit("y ~ x1 + x2", paths, groups="id", position="time",
                                      client=client)
    assert_same_fit("csv", result, reference)
    with pytest.raises(ValueError, match=r"x1 has \d missing value"):
        velmor.dask.mvprobit("y ~ x1 + x2", os.path.join(str(tmp_path), "part-*.csv"),
                             groups="id", position="time", missing="raise", client=client)


def kill_worker_holding_data(client):
    """Kills (SIGKILL) the process of a worker that holds prepared partitions; returns its
    address once the scheduler has noticed."""
    holdings = client.has_what()
    prepared = {worker: sum("_prepare" in str(key) for key in keys)
                for worker, keys in holdings.items()}
    address = max(prepared, key=prepared.get)
    assert prepared[address] > 0, "no worker holds a prepared partition: %r" % holdings
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 60
    while address in client.scheduler_info()["workers"] and time.monotonic() < deadline:
        time.sleep(0.1)
    return address


def test_lost_worker_gives_the_same_fit(client):
    frame = simulate.simulate(CLUSTERS, "ar1", size=5, rho=0.6, seed=9)
    data = dd.from_pandas(frame, npartitions=WORKERS, sort=False)
    arguments = dict(groups="id", position="time", structure="ar1", client=client)
    undisturbed = velmor.dask.mvprobit("y ~ x1 + x2", data, **arguments)

    paused, resume = threading.Event(), threading.Event()

    def pause_at_third_iteration(iteration, nll, gradient_norm):
        if iteration == 3:
            paused.set()
            resume.wait(120)
        return False

    outcome = {}

    def run():
        try:
            outcome["result"] = velmor.dask.mvprobit("y ~ x1 + x2", data,
                                                     callback=pause_at_third_iteration,
                                                     **arguments)
        except BaseException as error:  # reported by the main thread
            outcome["error"] = error

    fit = threading.Thread(target=run)
    fit.start()
    assert paused.wait(120), "the fit did not reach its third iteration"
    lost = kill_worker_holding_data(client)
    resume.set()
    fit.join(300)
    assert not fit.is_alive(), "the fit did not finish after the worker was lost"
    assert "error" not in outcome, "the fit failed after losing %s: %r" % (
        lost, outcome.get("error"))
    result = outcome["result"]
    for name in undisturbed.params.index:
        assert result.params[name] == undisturbed.params[name], name
        assert result.bse[name] == undisturbed.bse[name], name
    assert result.llf == undisturbed.llf
    client.wait_for_workers(WORKERS, timeout=60)


def test_rebuilt_model_replays_the_refinements():
    """A worker that rebuilds a partition's model (after a miss: a restarted or new worker)
    replays the refinements of the likelihood's rules made so far, so that it answers as
    the lost model did: exact unstructured clusters of 4, whose lattice rules REFINE
    raises, evaluated by a refined model, a rebuilt one and one never refined."""
    from velmor import _partition
    frame = simulate.simulate(40, "unstructured", size=4, rho=0.5, seed=3)
    prepared = {"response": frame["y"].to_numpy(float),
                "covariates": frame[["x1", "x2"]].to_numpy(float),
                "cluster": (frame["id"].to_numpy() - 1).astype("int64"),
                "position": frame["time"].to_numpy(float), "weight": None}
    setup = {"token": "refined", "positions": numpy.array([1.0, 2.0, 3.0, 4.0]),
             "kind": 0, "categories": 0, "names": ["x1", "x2"], "structure": 3,
             "likelihood": 1, "threads": 1}
    parameters = numpy.array([-0.3, 0.6, -0.5, 0.25, 0.12, 0.06, 0.25, 0.12, 0.25])
    target = 1e-5
    try:
        code, message, refined = velmor.dask._cached_model(prepared, 0, setup, [])
        assert code == 0, message
        first = refined.evaluate(_partition.GRADIENT, parameters)
        refine = refined.evaluate(_partition.REFINE, parameters, target)
        assert refine[0] == 0 and refine[7] == 1, refine[:2]
        after = refined.evaluate(_partition.GRADIENT, parameters)
        code, message, rebuilt = velmor.dask._cached_model(
            prepared, 0, dict(setup, token="rebuilt"), [(parameters, target)])
        assert code == 0, message
        again = rebuilt.evaluate(_partition.GRADIENT, parameters)
        assert again[2] == after[2] and (again[3] == after[3]).all(), (again[2], after[2])
        assert first[2] != after[2], "REFINE changed no rule: the replay is not tested"
    finally:
        for token in ("refined", "rebuilt"):
            velmor.dask._forget(token)


# (arguments, exception, message)
FAULT_ROWS = [
    (dict(structure="banded"), ValueError, "structure must be one of"),
    (dict(groups="cluster"), ValueError, "groups must name a column"),
    (dict(formula="z ~ x1"), ValueError, "response 'z' is not a column"),
    (dict(formula="y ~ center(x1)"), ValueError, "stateful transform"),
    (dict(formula="y ~ 0 + x1"), ValueError, "always has an intercept"),
    (dict(formula="y ~ x1 + x3"), ValueError, "dependent|combination|collinear|rank"),
]


@pytest.mark.parametrize("row", FAULT_ROWS, ids=[str(row[0]) for row in FAULT_ROWS])
def test_faults(client, row):
    arguments, exception, message = row
    frame = simulate.simulate(60, "exchangeable", size=3, seed=2)
    frame["x3"] = 2 * frame["x1"]
    call = dict(formula="y ~ x1", groups="id", client=client)
    call.update(arguments)
    formula = call.pop("formula")
    with pytest.raises(exception, match=message):
        velmor.dask.mvprobit(formula, dd.from_pandas(frame, npartitions=2, sort=False), **call)


def test_imports_and_the_missing_client():
    code = ("import sys, velmor; print('dask' in sys.modules, 'distributed' in sys.modules)")
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True).stdout.split()
    assert output == ["False", "False"], output
    code = ("import sys; sys.modules['distributed'] = None\n"
            "try:\n    import velmor.dask\nexcept ImportError as error:\n    print(error)")
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True).stdout
    assert "velmor.dask needs Dask" in output, output
    code = ("import pandas, velmor.dask\n"
            "frame = pandas.DataFrame({'y': [0, 1], 'x': [1.0, 2.0]})\n"
            "try:\n    velmor.dask.mvprobit('y ~ x', frame)\n"
            "except ValueError as error:\n    print(error)")
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True).stdout
    assert "no Dask client is running" in output, output
