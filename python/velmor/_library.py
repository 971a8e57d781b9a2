"""Loading libvelmor.so and calling it safely from Python.

The library is found, in this order, at the path in the environment variable
VELMOR_LIBRARY, in the folder named by VELMOR_LIBRARY_DIR (the folder of the built
libraries), in the package's own folder _libs (where an installed copy carries both
libraries), next to this package (in the package folder or the folder holding it), then
on the system library path (the dynamic loader's search, ldconfig's cache). A variable
that is set is the only place tried for it. The first that loads is used; when none does,
the error lists every place tried and why it failed. The fitting engine,
libvelmor_engine.so, is found the same way (_engine.py). library_paths() says which files
were loaded.

Every call into libvelmor.so is made under one process-wide lock: the library keeps
process-wide module variables (exchangeable integrals, fits) and the capture of its
standard output swaps file descriptor 1, so no two calls may overlap. driver_fit runs the
library's own fitting drivers, the fits this package made before the engine; tests compare
the engine with them.
"""

import ctypes
import ctypes.util
import os
import sys
import tempfile
import threading

_ENV = "VELMOR_LIBRARY"
DIRECTORY_ENV = "VELMOR_LIBRARY_DIR"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
BUNDLED_DIR = os.path.join(PACKAGE_DIR, "_libs")  # the libraries an installed copy carries
_NAMES = ("libvelmor.so", "libvelmor.so.0")

_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_double_p = ctypes.POINTER(ctypes.c_double)

# Prototypes of the entries this package calls: name -> argument types (all return void).
_I, _D = _c_int_p, _c_double_p
_PROTOTYPES = {
    "r_exchmvn": (_I, _D, _D, _D, _D, _D),
    "r_emvnd": (_I, _D, _D, _D, _I, _I, _D, _D),
    "r_emvndrh": (_I, _D, _D, _D, _D, _D),
    "mvnscher": (_D, _D, _D, _D, _I, _I, _D, _D, _I),
    "mvnapp": (_I, _I, _D, _D, _D, _I, _D, _D, _D, _I),
    "r_mvndu": (_I, _D, _D, _D, _I, _I, _D, _I, _D),
    "r_mvndu2": (_I, _D, _D, _D, _I, _I, _D, _I, _D),
    "r_mvndrh": (_I, _D, _D, _D, _I, _I, _I, _D, _I, _D),
    "r_mvndrh2": (_I, _D, _D, _D, _I, _I, _I, _D, _I, _D),
    "velmorexch": (_D, _I, _I, _I, _I, _I, _I, _I, _D, _D, _D, _D),
    "velmorar": (_D, _I, _I, _I, _I, _I, _I, _I, _D, _D, _D, _D),
    "velmorunstr": (_D, _I, _I, _I, _I, _I, _I, _I, _D, _D, _D, _D),
    "ordprobitexch": (_D, _I, _I, _I, _I, _I, _I, _I, _I, _D, _D, _D, _D),
    "ordprobitar": (_D, _I, _I, _I, _I, _I, _I, _I, _I, _D, _D, _D, _D),
    "ordprobitunstr": (_D, _I, _I, _I, _I, _I, _I, _I, _I, _D, _D, _D, _D),
}

lock = threading.RLock()
_loaded = None


class VelmorError(RuntimeError):
    """The library could not be loaded, or reported a failure it was not spared."""


def library_places(names, stem, folders_first=()):
    """(description, path or name) of every place to try for the library of the given file
    names (stem: the name without lib and .so, for ctypes.util.find_library), in order.
    With VELMOR_LIBRARY_DIR set only that folder is tried; otherwise folders_first, the
    package's _libs folder, the package's folder and the folder holding it, then the
    system library path."""
    places = []
    folder = os.environ.get(DIRECTORY_ENV)
    if folder:
        for name in names:
            path = os.path.join(folder, name)
            places.append(("%s (%s=%s)" % (path, DIRECTORY_ENV, folder), path))
        return places
    for folder in tuple(folders_first) + (BUNDLED_DIR, PACKAGE_DIR,
                                          os.path.dirname(PACKAGE_DIR)):
        for name in names:
            path = os.path.join(folder, name)
            places.append((path, path))
    found = ctypes.util.find_library(stem)
    if found:
        places.append(("%s (found by ctypes.util.find_library)" % found, found))
    for name in reversed(names):
        places.append(("%s on the system library path" % name, name))
    return places


def open_first(places, what, hint):
    """The ctypes handle of the first place that loads; VelmorError naming what was looked
    for, listing every place tried and ending with hint, when none does."""
    failures = []
    for description, target in places:
        if os.sep in target and not os.path.exists(target):
            failures.append("%s: no such file" % description)
            continue
        try:
            return ctypes.CDLL(target)
        except OSError as error:
            failures.append("%s: %s" % (description, error))
    raise VelmorError("cannot load %s; tried:\n  %s\n%s" % (what, "\n  ".join(failures), hint))


def _candidates():
    """(description, path or name) of every place to try, in order."""
    explicit = os.environ.get(_ENV)
    if explicit:
        return [("%s=%s" % (_ENV, explicit), explicit)]
    return library_places(_NAMES, "velmor")


def load_library(path=None):
    """Loads the library (from path when given) and returns the ctypes handle.

    Without a path the places of the module documentation are tried. Raises VelmorError
    listing the places tried when none loads."""
    global _loaded
    with lock:
        if path is None and _loaded is not None:
            return _loaded
        places = [(path, path)] if path is not None else _candidates()
        _loaded = open_first(places, "the velmor library",
                             "Set %s to the path of libvelmor.so, or %s to the folder "
                             "holding it." % (_ENV, DIRECTORY_ENV))
        return _loaded


def entry(name):
    """The library function name with its prototype set."""
    handle = load_library()
    try:
        function = getattr(handle, name)
    except AttributeError:
        raise VelmorError("the loaded velmor library (%s) has no entry %s" %
                          (handle._name, name)) from None
    if function.argtypes is None:
        function.argtypes = _PROTOTYPES[name]
        function.restype = None
    return function


def doubles(values):
    return (ctypes.c_double * max(len(values), 1))(*values)


def ints(values):
    return (ctypes.c_int * max(len(values), 1))(*values)


def by_ref_int(value):
    return ctypes.byref(ctypes.c_int(value))


def by_ref_double(value):
    return ctypes.byref(ctypes.c_double(value))


_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = (ctypes.c_void_p,)
_libc.srand.argtypes = (ctypes.c_uint,)


def seed(value):
    """Seeds the C library's rand(), from which the approximations draw random orders."""
    with lock:
        _libc.srand(int(value) & 0xFFFFFFFF)


class Captured:
    """What the library wrote on standard output during a captured call."""
    text = ""


class capture_stdout:
    """Context manager: file descriptor 1 points at a temporary file while the library
    runs, so that its messages are read back instead of appearing on the terminal.
    A temporary file, not a pipe, so that no reader thread is needed and a long trace
    cannot block the writer. When descriptor 1 cannot be redirected (closed, say) the
    call runs without capture and the text stays empty."""

    def __enter__(self):
        self.result = Captured()
        self._saved = None
        try:
            sys.stdout.flush()
        except (AttributeError, ValueError, OSError):
            pass
        _libc.fflush(None)
        try:
            self._file = tempfile.TemporaryFile()
            self._saved = os.dup(1)
            os.dup2(self._file.fileno(), 1)
        except OSError:
            if self._saved is not None:
                os.close(self._saved)
                self._saved = None
        return self.result

    def __exit__(self, *exc):
        _libc.fflush(None)
        if self._saved is not None:
            os.dup2(self._saved, 1)
            os.close(self._saved)
            self._file.seek(0)
            self.result.text = self._file.read().decode("utf-8", "replace")
        if getattr(self, "_file", None) is not None:
            self._file.close()
        return False


# ---- the library's own fitting drivers ----

_DRIVERS = {("exch", False): "velmorexch", ("ar1", False): "velmorar",
            ("unstr", False): "velmorunstr", ("exch", True): "ordprobitexch",
            ("ar1", True): "ordprobitar", ("unstr", True): "ordprobitunstr"}

# The drivers' minimiser end code, read from the message it prints for codes 1 to 5.
_END_MESSAGES = ((" np out of range", 1), ("qnmin: too many function evaluations", 2),
                 ("**Initial point infeasible", 3), ("qnmin: insufficient storage", 4),
                 ("qnmin: gradient not finite", 5))


class DriverFit:
    """What a fitting driver of libvelmor.so gave: estimates, nllk, cov (rows, the
    minimiser's inverse-Hessian approximation), end_code and text (all it printed)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def driver_fit(X, y, cluster, model, ordinal, start, maxfn=1000, step=1e-4):
    """Fits with the driver of libvelmor.so for model "exch", "ar1" or "unstr" (binary, or
    ordinal with categories 1..K). X: rows of covariates; y: integer responses; cluster:
    ids, equal ids in contiguous rows; start: the parameter vector to start from. The
    arguments are passed as they are (the drivers' own limits apply); VelmorError when the
    driver reports an error."""
    n, p = len(X), len(X[0]) if X else 0
    numbers, sizes = [], []
    for i, ident in enumerate(cluster):
        if i == 0 or ident != cluster[i - 1]:
            sizes.append(0)
        sizes[-1] += 1
        numbers.append(len(sizes))
    counts = [by_ref_int(n), by_ref_int(p)]
    if ordinal:
        counts.append(by_ref_int(max(y)))
    counts.append(by_ref_int(max(sizes) if model == "unstr" else len(sizes)))
    np_ = len(start)
    parameters = doubles(start)
    covariance = doubles([0.0] * (np_ * np_))
    nllk = ctypes.c_double(float("nan"))
    driver = entry(_DRIVERS[(model, bool(ordinal))])
    with lock, capture_stdout() as printed:
        driver(doubles([X[i][j] for j in range(p) for i in range(n)]), ints(y), ints(numbers),
               *counts, by_ref_int(maxfn), by_ref_int(0), by_ref_double(step), parameters,
               ctypes.byref(nllk), covariance)
    text = printed.text
    errors = [line for line in text.splitlines() if line.startswith("Error")]
    if errors:
        raise VelmorError("the driver did not run: " + "; ".join(errors))
    lines = text.splitlines()
    code = next((c for message, c in _END_MESSAGES if message in lines), 0)
    return DriverFit(estimates=list(parameters)[:np_], nllk=nllk.value, end_code=code,
                     cov=[[covariance[i + j * np_] for j in range(np_)] for i in range(np_)],
                     text=text)
