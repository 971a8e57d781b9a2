"""velmor for Python: multivariate normal rectangle probabilities, their derivatives, and
multivariate probit regression, over the shared library libvelmor.so through ctypes.

    import velmor
    velmor.probability([-inf, -inf], [0, 0], [[1, 0.5], [0.5, 1]])
    velmor.fit(X, y, cluster=ids, model="exch")

The library is looked up at $VELMOR_LIBRARY, next to this package, then on the system
library path. Only the standard library is needed; numpy arrays are accepted as inputs.
"""

from ._library import VelmorError, load_library, seed
from .probability import (Derivative, Probability, bound_derivative, corr_derivative,
                          probability, rho_derivative)
from .fitting import FitResult, fit

__version__ = "0.1.0"
__all__ = ["VelmorError", "load_library", "seed", "Probability", "Derivative", "probability",
           "bound_derivative", "corr_derivative", "rho_derivative", "FitResult", "fit"]
