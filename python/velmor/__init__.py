"""velmor for Python: multivariate normal rectangle probabilities, their derivatives, and
multivariate probit regression, over the shared libraries libvelmor.so and the fitting engine
libvelmor_engine.so through ctypes.

    import velmor
    velmor.mvn_cdf([-inf, -inf, -inf], [0, 0, 0], 0.5).value   # 1/4
    velmor.mvn_cdf(lower_rows, upper_rows, corr)          # a batch: one result per row
    velmor.mvn_cdf_gradient(lower_rows, upper_rows, corr).corr   # derivatives, numpy
    velmor.probability([-inf, -inf], [0, 0], [[1, 0.5], [0.5, 1]])
    result = velmor.mvprobit("resp ~ age + C(smoke)", data=ohio, groups="id")
    print(result.summary())                   # model-based standard errors
    print(result.summary(cov_type="robust"))  # cluster-robust (sandwich) standard errors
    result.predict(new_rows, which="prob")    # data frames through the formula
    result = velmor.fit(X, y, cluster=ids, model="exchangeable")   # arrays, DataFrames

mvn_cdf computes rectangle probabilities of any dimension with a correlation or covariance
matrix by the fitting engine libvelmor_engine.so, with an error estimate and the log of
the probability (libvelmor.so's methods by name); probability() and the derivatives call
libvelmor.so; mvn_cdf_gradient (needing numpy) conditions mvn_cdf; mvprobit (patsy
formulas, needing pandas and patsy) and fit call the fitting engine. An installed package
carries both libraries in velmor/_libs and needs nothing else; libvelmor.so is looked up
at $VELMOR_LIBRARY, both libraries in the folder $VELMOR_LIBRARY_DIR, in velmor/_libs,
next to this package, then on the system library path (velmor.library_paths() names the
files in use). Only
the standard library is needed; numpy arrays are accepted as inputs, results are lists
(mvn_cdf's batch results are numpy arrays when numpy is installed).

Two modules are imported on demand: velmor.dask (mvprobit's call and result for data on
a Dask cluster, the likelihood evaluated where the partitions are; needs dask and
distributed) and velmor.simulate (simulated clustered probit data, as a data frame or
partitioned CSV files; also `python3 -m velmor.simulate`).
"""

from ._library import VelmorError, load_library, seed
from .probability import (Derivative, Probability, bound_derivative, corr_derivative,
                          probability, rho_derivative)
from .fitting import ConvergenceWarning, FitResult, StandardErrorWarning, fit
from .results import MvprobitResults
from .formula import MissingDataWarning, mvprobit
from .mvn import MvnGradient, MvnResult, ToleranceWarning, mvn_cdf, mvn_cdf_gradient
from ._engine import library_paths, load_engine, version as engine_version

__version__ = "0.1.0"
__all__ = ["VelmorError", "load_library", "seed", "Probability", "Derivative", "probability",
           "bound_derivative", "corr_derivative", "rho_derivative", "FitResult", "fit",
           "ConvergenceWarning", "StandardErrorWarning", "MvprobitResults", "mvprobit",
           "MissingDataWarning", "load_engine",
           "engine_version",
           "library_paths",
           "mvn_cdf", "MvnResult", "ToleranceWarning", "mvn_cdf_gradient", "MvnGradient"]
