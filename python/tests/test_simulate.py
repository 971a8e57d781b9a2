"""velmor.simulate: the shares and pair frequencies of simulated responses against the
model's closed forms, the partitioned files, and the command line.

With the covariates' coefficients and the intercept 0 a binary response is 1 exactly when
its latent variable is negative, so P(y_t = 1) = 1/2 and P(y_t = 1, y_u = 1) =
1/4 + asin(r_tu) / (2 pi) (the orthant probability of a standard bivariate normal); an
ordinal response with coefficients 0 has P(y <= c) = Phi(cut_c). Frequencies over many
clusters must lie within 4.5 binomial standard errors of these.
"""

import math
import os
import statistics

import pytest

numpy = pytest.importorskip("numpy")
pandas = pytest.importorskip("pandas")

from velmor import simulate  # noqa: E402

CLUSTERS = 40000
SPREAD = 4.5  # binomial standard errors a frequency may lie from its probability


def orthant(r):
    return 0.25 + math.asin(r) / (2 * math.pi)


# (structure, rho, positions t, u (from 1), reference P(y_t = 1, y_u = 1))
PAIR_ROWS = [
    ("independence", 0.0, 1, 2, 0.25),
    ("exchangeable", 0.6, 1, 4, orthant(0.6)),
    ("exchangeable", 0.3, 2, 3, orthant(0.3)),
    ("ar1", 0.7, 1, 2, orthant(0.7)),
    ("ar1", 0.7, 1, 4, orthant(0.7 ** 3)),
    ("ar1", -0.5, 2, 3, orthant(-0.5)),
    ("unstructured", 0.4, 1, 2, orthant(0.4 * 0.5)),  # (1 - rho) I + rho 0.5^|t - u|
    ("unstructured", 0.4, 1, 3, orthant(0.4 * 0.25)),
]


def frequency_check(row, count, reference, clusters):
    se = math.sqrt(reference * (1 - reference) / clusters)
    assert abs(count / clusters - reference) <= SPREAD * se, (
        "row %r: frequency %.5f, reference %.5f, se %.5f" %
        (row, count / clusters, reference, se))


@pytest.mark.parametrize("row", PAIR_ROWS, ids=[str(row[:4]) for row in PAIR_ROWS])
def test_binary_pair_frequencies(row):
    structure, rho, t, u, reference = row
    frame = simulate.simulate(CLUSTERS, structure, size=4, rho=rho, coefficients=(0, 0),
                              intercept=0.0, seed=11)
    y = frame["y"].to_numpy().reshape(CLUSTERS, 4)
    frequency_check(row + ("margin",), int(y[:, t - 1].sum()), 0.5, CLUSTERS)
    frequency_check(row, int((y[:, t - 1] & y[:, u - 1]).sum()), reference, CLUSTERS)


# (categories, cut-points or None for the default, category c, reference P(y <= c))
ORDINAL_ROWS = [
    (3, None, 1, statistics.NormalDist().cdf(-1.0)),
    (3, None, 2, statistics.NormalDist().cdf(1.0)),
    (4, (-0.5, 0.2, 1.5), 1, statistics.NormalDist().cdf(-0.5)),
    (4, (-0.5, 0.2, 1.5), 3, statistics.NormalDist().cdf(1.5)),
]


@pytest.mark.parametrize("row", ORDINAL_ROWS, ids=[str(row[:3]) for row in ORDINAL_ROWS])
def test_ordinal_cumulative_shares(row):
    categories, cuts, category, reference = row
    frame = simulate.simulate(CLUSTERS // 4, "exchangeable", "ordinal", categories, size=4,
                              rho=0.4, coefficients=(0, 0), cut_points=cuts, seed=5)
    y = frame["y"].to_numpy()
    assert y.min() >= 1 and y.max() <= categories, row
    frequency_check(row, int((y <= category).sum()), reference, len(y))


def test_layout_sizes_and_seed():
    frame = simulate.simulate(500, "ar1", size=(2, 6), seed=3, first_id=10)
    assert list(frame.columns) == ["id", "time", "y", "x1", "x2"]
    sizes = frame.groupby("id").size()
    assert sizes.min() >= 2 and sizes.max() <= 6 and len(sizes) == 500
    assert sizes.index.min() == 10
    times = frame.groupby("id")["time"].apply(list)
    assert all(list(t) == list(range(1, len(t) + 1)) for t in times)
    assert (frame.groupby("id")["x2"].nunique() == 1).all()  # a cluster-level covariate
    again = simulate.simulate(500, "ar1", size=(2, 6), seed=3, first_id=10)
    pandas.testing.assert_frame_equal(frame, again)


def test_partitions_hold_whole_clusters(tmp_path):
    frame = simulate.simulate(103, "exchangeable", size=3, seed=2)
    paths = simulate.write_partitions(frame, str(tmp_path), 4)
    assert [os.path.basename(path) for path in paths] == [
        "part-000.csv", "part-001.csv", "part-002.csv", "part-003.csv"]
    parts = [pandas.read_csv(path) for path in paths]
    ids = [set(part["id"]) for part in parts]
    assert all(not (ids[i] & ids[j]) for i in range(4) for j in range(i + 1, 4))
    assert sum(len(part_ids) for part_ids in ids) == 103
    assert all(25 <= len(part_ids) <= 26 for part_ids in ids)
    pandas.testing.assert_frame_equal(pandas.concat(parts, ignore_index=True), frame)


# (arguments, exit status)
COMMAND_ROWS = [
    (["--clusters", "20", "--partitions", "2", "--structure", "ar1"], 0),
    (["--clusters", "20", "--response", "ordinal", "--categories", "4", "--size", "2", "5"], 0),
    (["--clusters", "0"], 2),
    (["--clusters", "10", "--structure", "exchangeable", "--rho", "-0.2"], 2),
]


@pytest.mark.parametrize("row", COMMAND_ROWS, ids=[" ".join(row[0]) for row in COMMAND_ROWS])
def test_command_line(row, tmp_path, capsys):
    arguments, status = row
    folder = str(tmp_path / "out")
    assert simulate.main(arguments + ["--output", folder]) == status, row
    if status == 0:
        files = sorted(os.listdir(folder))
        assert files and files[0] == "part-000.csv", row
        assert "rows of 20 clusters" in capsys.readouterr().out
    else:
        assert "velmor.simulate:" in capsys.readouterr().err
