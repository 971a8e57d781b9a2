"""Loading libvelmor.so and calling it safely from Python.

The library is found, in this order, at the path in the environment variable
VELMOR_LIBRARY, next to this package (in the package folder or the folder holding it),
then on the system library path (the dynamic loader's search, ldconfig's cache). The first
that loads is used; when none does, the error lists every place tried and why it failed.

Every call into the library is made under one process-wide lock: the library keeps
process-wide module variables (exchangeable integrals, fits) and the capture of its
standard output swaps file descriptor 1, so no two calls may overlap.
"""

import ctypes
import ctypes.util
import os
import sys
import tempfile
import threading

_ENV = "VELMOR_LIBRARY"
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


def _candidates():
    """(description, path or name) of every place to try, in order."""
    places = []
    explicit = os.environ.get(_ENV)
    if explicit:
        places.append(("%s=%s" % (_ENV, explicit), explicit))
        return places
    package_dir = os.path.dirname(os.path.abspath(__file__))
    for folder in (package_dir, os.path.dirname(package_dir)):
        for name in _NAMES:
            path = os.path.join(folder, name)
            places.append((path, path))
    found = ctypes.util.find_library("velmor")
    if found:
        places.append(("%s (found by ctypes.util.find_library)" % found, found))
    for name in reversed(_NAMES):
        places.append(("%s on the system library path" % name, name))
    return places


def load_library(path=None):
    """Loads the library (from path when given) and returns the ctypes handle.

    Without a path the places of the module documentation are tried. Raises VelmorError
    listing the places tried when none loads."""
    global _loaded
    with lock:
        if path is None and _loaded is not None:
            return _loaded
        places = [(path, path)] if path is not None else _candidates()
        failures = []
        for description, target in places:
            if os.sep in target and not os.path.exists(target):
                failures.append("%s: no such file" % description)
                continue
            try:
                handle = ctypes.CDLL(target)
            except OSError as error:
                failures.append("%s: %s" % (description, error))
                continue
            _loaded = handle
            return handle
        raise VelmorError(
            "cannot load the velmor library; tried:\n  " + "\n  ".join(failures) +
            "\nSet %s to the path of libvelmor.so." % _ENV)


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
