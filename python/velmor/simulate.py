"""Simulated clustered binary and ordinal responses from the multivariate probit model, for
tests and benchmarks, as a data frame or as partitioned CSV files (one file per
partition, whole clusters in each).

Cluster i has n_i observations at positions 1..n_i (n_i = size, or drawn uniformly from
a (low, high) pair). Each row has two covariates: x1, standard normal per row, and x2, a
0/1 covariate drawn per cluster with probability 1/2. The latent vector e of a cluster is
standard normal with correlation matrix R: the identity (independence), rho off the
diagonal (exchangeable, rho in [0, 1)), rho^|t - u| (AR(1), rho in (-1, 1)), or a given
positive definite matrix (unstructured; default (1 - rho) I + rho A with A the AR(1)
matrix of 0.5, whose correlations fall off unevenly). The clusters' latent vectors are drawn
at the largest size and cut to n_i, which keeps each prefix's distribution. With
eta = x'b the response is binary, y = 1 when e < intercept + eta (P(y = 1) =
Phi(intercept + eta)), or ordinal, y = the smallest c with e < cut_c + eta (P(y <= c) =
Phi(cut_c + eta), cut_K = +inf). Draws come from numpy's default generator (PCG64) seeded
by seed, so one seed gives the same data on every machine; covariates are rounded to 6
decimals, so that they survive a round trip through CSV text unchanged.

Command line (writes part-000.csv, part-001.csv, ... into the folder):

    python3 -m velmor.simulate --clusters 1000 --partitions 4 --structure ar1 \\
        --size 5 --rho 0.5 --seed 1 --output /tmp/ar1

numpy and pandas are needed.
"""

import argparse
import os
import sys

import numpy
import pandas

STRUCTURES = ("independence", "exchangeable", "ar1", "unstructured")
RESPONSES = ("binary", "ordinal")
COEFFICIENTS = (0.6, -0.5)  # of x1, x2
INTERCEPT = -0.3
COVARIATE_DECIMALS = 6
UNSTRUCTURED_DECAY = 0.5  # the AR(1) matrix mixed into the default unstructured one


def correlation_matrix(structure, size, rho=0.5, corr=None):
    """The size x size latent correlation matrix of a structure (see the module's text)."""
    positions = numpy.arange(size)
    gaps = numpy.abs(positions[:, None] - positions[None, :])
    if structure == "independence":
        return numpy.eye(size)
    if structure == "exchangeable":
        if not 0 <= rho < 1:
            raise ValueError("rho must lie in [0, 1) for the exchangeable structure, not %r" %
                             (rho,))
        return numpy.where(gaps == 0, 1.0, rho)
    if structure == "ar1":
        if not -1 < rho < 1:
            raise ValueError("rho must lie in (-1, 1) for the AR(1) structure, not %r" % (rho,))
        return numpy.power(float(rho), gaps)
    if structure == "unstructured":
        if corr is not None:
            matrix = numpy.asarray(corr, dtype=float)
            if matrix.shape != (size, size):
                raise ValueError("corr must be %d x %d (the largest cluster), not %s" %
                                 (size, size, matrix.shape))
            return matrix
        if not 0 <= rho < 1:
            raise ValueError("rho must lie in [0, 1) for the default unstructured matrix, "
                             "not %r" % (rho,))
        return (1 - rho) * numpy.eye(size) + rho * numpy.power(UNSTRUCTURED_DECAY, gaps)
    raise ValueError("structure must be one of %s, not %r" % (", ".join(STRUCTURES), structure))


def default_cut_points(categories):
    """K - 1 increasing cut-points, evenly spaced over [-1, 1]."""
    return tuple(numpy.linspace(-1.0, 1.0, categories - 1)) if categories > 2 else (0.0,)


def _cluster_sizes(generator, clusters, size):
    if isinstance(size, (tuple, list)):
        low, high = int(size[0]), int(size[1])
        if not 1 <= low <= high:
            raise ValueError("size must be a positive integer or a pair low <= high, not %r" %
                             (size,))
        return generator.integers(low, high + 1, size=clusters)
    size = int(size)
    if size < 1:
        raise ValueError("size must be at least 1, not %r" % (size,))
    return numpy.full(clusters, size)


def simulate(clusters, structure="ar1", response="binary", categories=3, size=5, rho=0.5,
             corr=None, coefficients=COEFFICIENTS, intercept=INTERCEPT, cut_points=None,
             seed=0, first_id=1):
    """A pandas DataFrame of simulated clusters with columns id (first_id, first_id + 1,
    ...), time (1..n_i), y (0/1, or 1..categories for response="ordinal"), x1, x2; rows
    ordered by id and time. See the module's text for the model."""
    if response not in RESPONSES:
        raise ValueError("response must be 'binary' or 'ordinal', not %r" % (response,))
    clusters = int(clusters)
    if clusters < 1:
        raise ValueError("clusters must be at least 1, not %r" % (clusters,))
    generator = numpy.random.default_rng(seed)
    sizes = _cluster_sizes(generator, clusters, size)
    largest = int(sizes.max())
    matrix = correlation_matrix(structure, largest, rho, corr)
    factor = numpy.linalg.cholesky(matrix)  # fails for a matrix that is not positive definite

    latent = generator.standard_normal((clusters, largest)) @ factor.T
    x1 = numpy.round(generator.standard_normal((clusters, largest)), COVARIATE_DECIMALS)
    x2 = numpy.repeat(generator.integers(0, 2, size=clusters)[:, None], largest, axis=1)
    coefficients = numpy.asarray(coefficients, dtype=float)
    if coefficients.shape != (2,):
        raise ValueError("coefficients must hold 2 values (x1, x2), not %r" % (coefficients,))
    eta = coefficients[0] * x1 + coefficients[1] * x2

    if response == "binary":
        y = (latent < intercept + eta).astype(int)
    else:
        categories = int(categories)
        if categories < 2:
            raise ValueError("categories must be at least 2, not %r" % (categories,))
        cuts = numpy.asarray(default_cut_points(categories) if cut_points is None
                             else cut_points, dtype=float)
        if cuts.shape != (categories - 1,) or numpy.any(numpy.diff(cuts) <= 0):
            raise ValueError("cut_points must be %d increasing values" % (categories - 1))
        # y = 1 + the number of cut-points c with e >= c + eta
        y = 1 + (latent[:, :, None] >= cuts[None, None, :] + eta[:, :, None]).sum(axis=2)

    keep = numpy.arange(largest)[None, :] < sizes[:, None]
    ids = numpy.repeat(numpy.arange(first_id, first_id + clusters)[:, None], largest, axis=1)
    times = numpy.repeat(numpy.arange(1, largest + 1)[None, :], clusters, axis=0)
    return pandas.DataFrame({"id": ids[keep], "time": times[keep], "y": y[keep],
                             "x1": x1[keep], "x2": x2[keep]})


def write_partitions(frame, folder, partitions, prefix="part"):
    """Writes the frame as CSV files folder/part-000.csv, ... of whole clusters (by id, in
    contiguous blocks of about equal numbers of clusters) and returns their paths."""
    partitions = int(partitions)
    if partitions < 1:
        raise ValueError("partitions must be at least 1, not %r" % (partitions,))
    os.makedirs(folder, exist_ok=True)
    ids = frame["id"].to_numpy()
    starts = numpy.flatnonzero(numpy.r_[True, ids[1:] != ids[:-1]])  # first row of each cluster
    bounds = numpy.linspace(0, len(starts), partitions + 1).round().astype(int)
    row_bounds = list(starts[bounds[:-1]]) + [len(frame)]
    paths = []
    for part in range(partitions):
        path = os.path.join(folder, "%s-%03d.csv" % (prefix, part))
        frame.iloc[row_bounds[part]:row_bounds[part + 1]].to_csv(path, index=False)
        paths.append(path)
    return paths


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m velmor.simulate",
        description="Writes simulated clustered probit data as partitioned CSV files "
                    "(columns id, time, y, x1, x2).")
    parser.add_argument("--clusters", type=int, required=True, help="number of clusters")
    parser.add_argument("--partitions", type=int, default=1, help="number of files")
    parser.add_argument("--structure", choices=STRUCTURES, default="ar1")
    parser.add_argument("--response", choices=RESPONSES, default="binary")
    parser.add_argument("--categories", type=int, default=3, help="K of ordinal responses")
    parser.add_argument("--size", type=int, nargs="+", default=[5], metavar="N",
                        help="cluster size, or two numbers: smallest and largest")
    parser.add_argument("--rho", type=float, default=0.5, help="latent correlation")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--output", required=True, help="folder of the files")
    arguments = parser.parse_args(argv)
    if len(arguments.size) > 2:
        parser.error("--size takes one or two numbers")
    size = arguments.size[0] if len(arguments.size) == 1 else tuple(arguments.size)
    try:
        frame = simulate(arguments.clusters, arguments.structure, arguments.response,
                         arguments.categories, size, arguments.rho, seed=arguments.seed)
        paths = write_partitions(frame, arguments.output, arguments.partitions)
    except (ValueError, numpy.linalg.LinAlgError) as error:
        sys.stderr.write("velmor.simulate: %s\n" % error)
        return 2
    sys.stdout.write("%d rows of %d clusters in %d files under %s\n" %
                     (len(frame), arguments.clusters, len(paths), arguments.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
