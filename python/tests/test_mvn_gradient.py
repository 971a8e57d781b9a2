"""mvn_cdf_gradient, the derivatives of rectangle probabilities by their bounds and
correlations, against closed forms: the normal interval (densities at the bounds); the
bivariate rectangle below (b1, b2) (phi(b1) Phi((b2 - r b1) / sqrt(1 - r^2)) and the
bivariate density by r); the trivariate orthant (1/8 + sum asin(r_jk) / (4 pi), whose
bound derivatives hold the partial correlation); independent blocks, whose derivatives
factor, and whose cross-block correlation derivative is the product of the blocks' bound
derivatives (the heat-equation identity dP/dr_jk = d2P/db_j db_k); batches against their
rectangles one by one; and the checks that name the argument at fault."""

import math

import pytest

numpy = pytest.importorskip("numpy")

import velmor  # noqa: E402

INF = math.inf


def Phi(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def phi(x):
    return math.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def phi2(x, y, r):
    q = (x * x - 2 * r * x * y + y * y) / (1 - r * r)
    return math.exp(-0.5 * q) / (2 * math.pi * math.sqrt(1 - r * r))


def below2(b1, b2, r):
    """(dP/db1, dP/db2, dP/dr) of P(X1 < b1, X2 < b2) with correlation r."""
    s = math.sqrt(1 - r * r)
    return phi(b1) * Phi((b2 - r * b1) / s), phi(b2) * Phi((b1 - r * b2) / s), phi2(b1, b2, r)


def orthant2(r):
    return 0.25 + math.asin(r) / (2 * math.pi)


def orthant3(r21, r31, r32):
    return 0.125 + (math.asin(r21) + math.asin(r31) + math.asin(r32)) / (4 * math.pi)


def partial(r_ab, r_ak, r_bk):
    """The correlation of a and b given k."""
    return (r_ab - r_ak * r_bk) / math.sqrt((1 - r_ak ** 2) * (1 - r_bk ** 2))


# (row, lower, upper, reference of P, dP/d upper, dP/d lower), one variable
NORMAL_ROWS = [
    ("interval", [-1.0], [0.5], Phi(0.5) - Phi(-1.0), [phi(0.5)], [-phi(-1.0)]),
    ("below", [-INF], [1.3], Phi(1.3), [phi(1.3)], [0.0]),
    ("above", [-2.0], [INF], 1 - Phi(-2.0), [0.0], [-phi(-2.0)]),
    ("far tail", [8.0], [9.0], Phi(-8.0) - Phi(-9.0), [phi(9.0)], [-phi(8.0)]),
]


@pytest.mark.parametrize("row, lower, upper, value, d_upper, d_lower", NORMAL_ROWS,
                         ids=[row[0] for row in NORMAL_ROWS])
def test_one_variable(row, lower, upper, value, d_upper, d_lower):
    g = velmor.mvn_cdf_gradient(lower, upper, [[1.0]])
    assert g.value == pytest.approx(value, rel=1e-13, abs=1e-300), row
    assert g.upper == pytest.approx(d_upper, rel=1e-13, abs=1e-300), row
    assert g.lower == pytest.approx(d_lower, rel=1e-13, abs=1e-300), row
    assert g.corr.shape == (1, 1) and g.corr[0, 0] == 0.0, row


# (b1, b2, r) of rectangles below (b1, b2)
BIVARIATE_ROWS = [(0.0, 0.0, 0.5), (0.3, -1.2, -0.7), (1.5, 2.0, 0.9), (-2.5, 0.4, 0.0),
                  (0.8, 0.8, -0.95)]


@pytest.mark.parametrize("b1, b2, r", BIVARIATE_ROWS)
def test_bivariate_below(b1, b2, r):
    g = velmor.mvn_cdf_gradient([-INF, -INF], [b1, b2], [[1, r], [r, 1]])
    d1, d2, dr = below2(b1, b2, r)
    assert g.upper == pytest.approx([d1, d2], abs=1e-13), (b1, b2, r)
    assert list(g.lower) == [0.0, 0.0]
    assert g.corr[0, 1] == pytest.approx(dr, abs=1e-13), (b1, b2, r)
    assert g.corr[1, 0] == g.corr[0, 1] and g.corr[0, 0] == 0.0
    assert max(g.upper_error) < 1e-12 and g.corr_error[0, 1] < 1e-12


def test_bivariate_two_sided_sums_the_corners():
    a, b, r = [-0.5, -1.0], [1.0, 0.7], 0.35
    g = velmor.mvn_cdf_gradient(a, b, 0.35)
    corners = phi2(b[0], b[1], r) - phi2(b[0], a[1], r) - phi2(a[0], b[1], r) + \
        phi2(a[0], a[1], r)
    assert g.corr[0, 1] == pytest.approx(corners, abs=1e-13)
    s = math.sqrt(1 - r * r)
    given_upper_0 = phi(b[0]) * (Phi((b[1] - r * b[0]) / s) - Phi((a[1] - r * b[0]) / s))
    given_lower_1 = -phi(a[1]) * (Phi((b[0] - r * a[1]) / s) - Phi((a[0] - r * a[1]) / s))
    assert g.upper[0] == pytest.approx(given_upper_0, abs=1e-13)
    assert g.lower[1] == pytest.approx(given_lower_1, abs=1e-13)


# (r21, r31, r32) of trivariate orthants P(X < 0)
TRIVARIATE_ROWS = [(0.5, 0.2, -0.3), (0.9, 0.85, 0.8), (-0.4, -0.3, 0.1), (0.0, 0.0, 0.0)]


@pytest.mark.parametrize("r21, r31, r32", TRIVARIATE_ROWS)
def test_trivariate_orthant(r21, r31, r32):
    corr = [[1, r21, r31], [r21, 1, r32], [r31, r32, 1]]
    g = velmor.mvn_cdf_gradient([-INF] * 3, [0.0] * 3, corr)
    assert g.value == pytest.approx(orthant3(r21, r31, r32), abs=1e-13)
    for (j, k), r in (((1, 0), r21), ((2, 0), r31), ((2, 1), r32)):
        assert g.corr[j, k] == pytest.approx(1 / (4 * math.pi * math.sqrt(1 - r * r)),
                                             abs=1e-13), (j, k)
    # dP/db_k = phi(0) P(the other two < 0 | X_k = 0): a bivariate orthant of the partial
    # correlation.
    given = [orthant2(partial(r32, r21, r31)), orthant2(partial(r31, r21, r32)),
             orthant2(partial(r21, r31, r32))]
    assert g.upper == pytest.approx([phi(0.0) * p for p in given], abs=1e-13)


def blocks(r, triple):
    """Variables 0, 1 correlated r; 2, 3, 4 with the correlations triple; the blocks
    independent."""
    c = numpy.eye(5)
    c[0, 1] = c[1, 0] = r
    (c[3, 2], c[4, 2], c[4, 3]) = triple
    c[2, 3], c[2, 4], c[3, 4] = triple
    return c


def test_independent_blocks_factor():
    """Five variables (a pair and an orthant of three), so that conditioning on one
    leaves four, integrated by the lattice rules."""
    r, triple = 0.6, (0.5, 0.2, -0.3)
    b = [0.4, -0.8, 0.0, 0.0, 0.0]
    g = velmor.mvn_cdf_gradient([-INF] * 5, b, blocks(r, triple), abseps=1e-7)
    pair = velmor.mvn_cdf([-INF] * 2, b[:2], r).value
    three = orthant3(*triple)
    d0, d1, dr = below2(b[0], b[1], r)
    tolerance = 1e-6
    # The lattice rules' error estimates bound the distances from the closed forms.
    assert abs(g.value - pair * three) <= g.error
    assert abs(g.upper[0] - d0 * three) <= g.upper_error[0]
    assert abs(g.upper[1] - d1 * three) <= g.upper_error[1]
    assert g.corr[1, 0] == pytest.approx(dr * three, abs=tolerance)
    r21, r31, r32 = triple
    d2 = phi(0.0) * orthant2(partial(r32, r21, r31))
    assert g.corr[3, 2] == pytest.approx(pair * 1 / (4 * math.pi * math.sqrt(1 - r21 ** 2)),
                                         abs=tolerance)
    # Across the blocks (r_02 = 0): dP/dr_02 = d2P/db_0 db_2 = (dP_pair/db_0)(dP_three/db_2).
    assert g.corr[2, 0] == pytest.approx(d0 * d2, abs=tolerance)
    assert g.corr[0, 2] == g.corr[2, 0]
    assert numpy.all(g.corr_error < tolerance) and numpy.all(g.upper_error < tolerance)


def test_a_batch_matches_its_rectangles():
    corr = [[1, 0.5, 0.2], [0.5, 1, -0.3], [0.2, -0.3, 1]]
    lower = numpy.array([[-1.0, -INF, -0.5], [-INF, -INF, -INF], [0.0, -2.0, -1.0]])
    upper = numpy.array([[1.0, 0.5, INF], [0.0, 0.0, 0.0], [2.0, 1.0, 1.5]])
    batch = velmor.mvn_cdf_gradient(lower, upper, corr)
    assert batch.value.shape == (3,) and batch.upper.shape == (3, 3)
    assert batch.corr.shape == (3, 3, 3)
    for i in range(3):
        one = velmor.mvn_cdf_gradient(lower[i], upper[i], corr)
        for name, field in one._asdict().items():
            assert numpy.allclose(getattr(batch, name)[i], field, rtol=0, atol=1e-14), (i, name)
    shared = velmor.mvn_cdf_gradient([-INF] * 3, upper, corr)  # a 1-D side for every row
    assert shared.lower.shape == (3, 3)
    assert shared.value[1] == pytest.approx(orthant3(0.5, 0.2, -0.3), abs=1e-13)


# (row, arguments, words in the ValueError)
BAD_ROWS = [
    ("correlation of one", ([-INF, -INF], [0, 0], [[1, 1], [1, 1]]), "corr[1][0] = 1.0"),
    ("one matrix per rectangle", ([[-1, -1]], [[0, 0]], [[[1, 0], [0, 1]]]), "one correlation"),
    ("lower above upper", ([1.0, 0.0], [0.0, 1.0], 0.2), "lower[0] = 1.0 lies above"),
    ("NaN bound", ([math.nan, 0.0], [1.0, 1.0], 0.2), "lower"),
    ("not a correlation", ([-1.0, -1.0], [1.0, 1.0], [[2, 0], [0, 1]]), "corr"),
]


@pytest.mark.parametrize("row, arguments, words", BAD_ROWS, ids=[row[0] for row in BAD_ROWS])
def test_bad_arguments_are_named(row, arguments, words):
    with pytest.raises(ValueError, match=None) as caught:
        velmor.mvn_cdf_gradient(*arguments)
    assert words in str(caught.value), (row, str(caught.value))
