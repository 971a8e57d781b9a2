"""Loading libvelmor_engine.so, the fitting engine, owning its model and fit objects, and
the layouts of its rectangle-probability options and results (MvnOptions, MvnResult).

The engine is found in the folder named by VELMOR_LIBRARY_DIR (only there when it is
set), else in the folder of the file VELMOR_LIBRARY names, in the package's _libs folder,
next to this package, then on the system library path; library_paths() names the files of
both libraries in use. Every entry used here has its argument and result types declared.
The engine is re-entrant: fits of different models, or of one model, may run at once in
different threads, so no lock is taken; ctypes releases the interpreter lock while a call
runs. Model and Fit own one engine object each and free it when they are collected.
"""

import array
import ctypes
import os
import threading

from ._library import VelmorError, DIRECTORY_ENV, library_places, open_first

_NAMES = ("libvelmor_engine.so", "libvelmor_engine.so.0")

# Response kinds, structures, likelihoods, fault codes and integer and real keys of
# velmor_engine.h.
BINARY, ORDINAL = 0, 1
STRUCTURES = {"independence": 0, "exchangeable": 1, "ar1": 2, "unstructured": 3}
LIKELIHOODS = {"approx": 0, "exact": 1}
E_LENGTHS, E_EMPTY, E_NOT_FINITE, E_RESPONSE, E_CATEGORIES = 1, 2, 3, 4, 5
E_CLUSTER_SIZE, E_DUPLICATE_POSITION, E_WEIGHT, E_ARGUMENT, E_MEMORY = 6, 7, 8, 9, 10
E_TASK = 20
E_PARAMETER_LENGTH, E_PARAMETER_NOT_FINITE, E_INADMISSIBLE = 30, 31, 32
E_PROBABILITY, E_APPROXIMATION = 33, 34
E_START = 40
E_NOT_PSD, E_TOLERANCE = 50, 51
E_NOT_POSITIVE_DEFINITE = 82

# Methods and matrix kinds of the rectangle-probability entries.
MVN_METHODS = {"auto": 0, "normal": 1, "bivariate": 2, "trivariate": 3, "factor": 4,
               "markov": 5, "lattice": 6}
MVN_CORRELATION, MVN_COVARIANCE = 0, 1

INTEGER_KEYS = {"parameters": 0, "observations": 1, "clusters": 2, "patterns": 3,
                "categories": 4, "converged": 5, "end_code": 6, "iterations": 7,
                "evaluations": 8, "has_std_errors": 9, "structure": 10, "likelihood": 11,
                "threads": 12, "response": 13, "separation": 14, "boundary": 15}
REAL_KEYS = {"nll": 0, "loglik": 1, "aic": 2, "bic": 3, "gradient_norm": 4, "seconds": 5,
             "instability": 6, "nll_error": 7}


class _ModelObject(ctypes.Structure):
    pass


class _FitObject(ctypes.Structure):
    pass


class MvnOptions(ctypes.Structure):
    """velmor_mvn_options."""
    _fields_ = [("abseps", ctypes.c_double), ("releps", ctypes.c_double),
                ("seed", ctypes.c_uint64), ("max_points", ctypes.c_uint64),
                ("method", ctypes.c_int), ("threads", ctypes.c_int)]


class MvnResult(ctypes.Structure):
    """velmor_mvn_result."""
    _fields_ = [("value", ctypes.c_double), ("log_value", ctypes.c_double),
                ("error", ctypes.c_double), ("points", ctypes.c_uint64),
                ("method", ctypes.c_int), ("code", ctypes.c_int)]


_model_p = ctypes.POINTER(_ModelObject)
_fit_p = ctypes.POINTER(_FitObject)
_double_p = ctypes.POINTER(ctypes.c_double)
_int64_p = ctypes.POINTER(ctypes.c_int64)
_int, _size, _text = ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p

_options_p = ctypes.POINTER(MvnOptions)
_mvn_result_p = ctypes.POINTER(MvnResult)
# (count, n, lower, upper, matrix or matrices, kind, options, results, message, size)
_MVN_MANY = (_int, (_size, _size, _double_p, _double_p, _double_p, _int, _options_p,
                    _mvn_result_p, ctypes.c_char_p, _size))

PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_double,
                            ctypes.c_double)

# name -> (result type, argument types) of every engine entry this package calls.
_PROTOTYPES = {
    "velmor_model_create": (_model_p, ()),
    "velmor_model_free": (None, (_model_p,)),
    "velmor_model_set_data": (_int, (_model_p, _int, _int, _size, _size, _double_p, _double_p,
                                     ctypes.POINTER(_text), _int64_p, _double_p, _double_p)),
    "velmor_model_set_structure": (_int, (_model_p, _int)),
    "velmor_model_set_likelihood": (_int, (_model_p, _int)),
    "velmor_likelihood_name": (_text, (_int,)),
    "velmor_model_set_threads": (_int, (_model_p, _int)),
    "velmor_model_set_start": (_int, (_model_p, _size, _double_p)),
    "velmor_model_set_limits": (_int, (_model_p, _int, _int, ctypes.c_double)),
    "velmor_model_set_progress": (_int, (_model_p, PROGRESS, ctypes.c_void_p)),
    "velmor_model_parameter_count": (_size, (_model_p,)),
    "velmor_model_parameter_name": (_text, (_model_p, _size)),
    "velmor_model_row_count": (_size, (_model_p,)),
    "velmor_model_cluster_count": (_size, (_model_p,)),
    "velmor_model_pattern_count": (_size, (_model_p,)),
    "velmor_model_categories": (_int, (_model_p,)),
    "velmor_model_message": (_text, (_model_p,)),
    "velmor_model_nll": (_int, (_model_p, _double_p, _double_p, _double_p)),
    "velmor_fit_run": (_int, (_model_p, ctypes.POINTER(_fit_p))),
    "velmor_fit_free": (None, (_fit_p,)),
    "velmor_fit_code": (_int, (_fit_p,)),
    "velmor_fit_message": (_text, (_fit_p,)),
    "velmor_fit_integer": (ctypes.c_long, (_fit_p, _int)),
    "velmor_fit_real": (ctypes.c_double, (_fit_p, _int)),
    "velmor_fit_end_message": (_text, (_fit_p,)),
    "velmor_fit_parameter_name": (_text, (_fit_p, _size)),
    "velmor_fit_estimates": (_int, (_fit_p, _double_p)),
    "velmor_fit_gradient": (_int, (_fit_p, _double_p)),
    "velmor_fit_covariance": (_int, (_fit_p, _int, _double_p)),
    "velmor_fit_wald": (_int, (_fit_p, _int, _double_p, _double_p, _double_p, _double_p,
                               _double_p)),
    "velmor_fit_linear_predictor": (_int, (_fit_p, _double_p)),
    "velmor_fit_marginal_probabilities": (_int, (_fit_p, _double_p)),
    "velmor_fit_cluster_ids": (_int, (_fit_p, _int64_p)),
    "velmor_fit_cluster_probabilities": (_int, (_fit_p, _double_p)),
    "velmor_predict": (_int, (_int, _int, _size, _double_p, _size, _double_p, _double_p,
                              _double_p)),
    "velmor_mvn_default_options": (None, (_options_p,)),
    "velmor_mvn_method_name": (_text, (_int,)),
    "velmor_mvn_probability": (_int, (_size, _double_p, _double_p, _double_p, _int, _options_p,
                                      _mvn_result_p, ctypes.c_char_p, _size)),
    "velmor_mvn_probability_batch": _MVN_MANY,
    "velmor_mvn_probability_pairs": _MVN_MANY,
    "velmor_engine_version": (_text, ()),
}

_PREDICT_FAULTS = {E_NOT_FINITE: "a covariate or parameter is not finite",
                   E_INADMISSIBLE: "the cut-points are not increasing",
                   E_ARGUMENT: "arguments out of range"}

_lock = threading.Lock()  # guards loading only
_handle = None
_entries = {}


def _places():
    first = []
    explicit = os.environ.get("VELMOR_LIBRARY")
    if explicit and not os.environ.get(DIRECTORY_ENV):
        first.append(os.path.dirname(os.path.abspath(explicit)))
    return library_places(_NAMES, "velmor_engine", first)


def load_engine(path=None):
    """Loads the engine (from path when given) with the prototypes of every entry used and
    returns the ctypes handle; VelmorError listing the places tried when none loads or an
    entry is missing."""
    global _handle
    with _lock:
        if path is None and _handle is not None:
            return _handle
        places = [(path, path)] if path is not None else _places()
        handle = open_first(places, "the velmor fitting engine",
                            "Set %s to the folder holding libvelmor_engine.so." % DIRECTORY_ENV)
        entries = {}
        for name, (result, arguments) in _PROTOTYPES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise VelmorError("the loaded fitting engine (%s) has no entry %s" %
                                  (handle._name, name)) from None
            function.restype = result
            function.argtypes = arguments
            entries[name] = function
        _entries.clear()
        _entries.update(entries)
        _handle = handle
        return handle


def library_paths():
    """{"velmor": file, "engine": file} of the two libraries in use, loading them when
    needed: a path, or the bare name for one the system library path gave."""
    from ._library import load_library
    return {"velmor": load_library()._name, "engine": load_engine()._name}


def call(name, *arguments):
    if _handle is None:
        load_engine()
    return _entries[name](*arguments)


def text(value):
    return value.decode("utf-8", "replace") if value is not None else ""


def version():
    """The engine's version, "major.minor.patch"."""
    return text(call("velmor_engine_version"))


def likelihood_name(likelihood):
    """The engine's name of a likelihood code ("approx", "exact"); "" for an unknown one."""
    return text(call("velmor_likelihood_name", likelihood))


def doubles(values):
    """A C array of the values (one element at least, so that the pointer is not null);
    an array of float is shared, not copied."""
    if isinstance(values, array.array) and values.typecode == "d" and len(values) > 0:
        return (ctypes.c_double * len(values)).from_buffer(values)
    return (ctypes.c_double * max(len(values), 1))(*values)


def predict(kind, categories, columns, parameters, rows):
    """velmor_predict on covariate rows (lists of columns floats) at natural parameters:
    (code, message, eta list, probabilities rows x categories flat list)."""
    count = len(rows)
    eta = doubles([float("nan")] * count)
    probability = doubles([float("nan")] * (count * categories))
    covariates = doubles([value for row in rows for value in row])
    code = call("velmor_predict", kind, categories, columns, doubles(parameters), count,
                covariates if columns else None, eta, probability)
    message = _PREDICT_FAULTS.get(code, "fault %d" % code) if code else ""
    return code, message, list(eta)[:count], list(probability)[:count * categories]


class Model:
    """An engine model: data, structure and options. Every setter returns the engine's
    fault code; message() says what was wrong."""

    def __init__(self):
        load_engine()
        self._free = _entries["velmor_model_free"]
        self.handle = call("velmor_model_create")
        if not self.handle:
            raise MemoryError("the fitting engine could not create a model")
        self._progress = None  # keeps the C callback alive while the model may use it

    def __del__(self):
        handle = getattr(self, "handle", None)
        if handle:
            self._free(handle)
            self.handle = None

    def message(self):
        return text(call("velmor_model_message", self.handle))

    def set_data(self, kind, rows, columns, response, covariates, names, cluster, position,
                 weight):
        """response, covariates (row-major), position and weight: lists of float (position
        and weight may be None); names: list of str, or None for x1, x2, ...; cluster:
        list of int."""
        name_array = None
        if names is not None:
            name_array = (ctypes.c_char_p * max(columns, 1))(
                *[name.encode("utf-8") for name in names])
        cluster_array = (ctypes.c_int64 * max(rows, 1))(*cluster)
        return call("velmor_model_set_data", self.handle, kind, 0, rows, columns,
                    doubles(response), doubles(covariates) if columns else None,
                    name_array, cluster_array,
                    doubles(position) if position is not None else None,
                    doubles(weight) if weight is not None else None)

    def set_structure(self, structure):
        return call("velmor_model_set_structure", self.handle, structure)

    def set_likelihood(self, likelihood):
        return call("velmor_model_set_likelihood", self.handle, likelihood)

    def set_threads(self, threads):
        return call("velmor_model_set_threads", self.handle, threads)

    def set_start(self, start):
        return call("velmor_model_set_start", self.handle, len(start), doubles(start))

    def set_limits(self, iterations, evaluations, tolerance):
        return call("velmor_model_set_limits", self.handle, iterations, evaluations, tolerance)

    def set_progress(self, function):
        """function(iteration, nll, gradient_norm) -> true to cancel; None for none."""
        if function is None:
            self._progress = None
            return call("velmor_model_set_progress", self.handle, PROGRESS(), None)
        self._progress = PROGRESS(lambda user, iteration, nll, norm:
                                  1 if function(iteration, nll, norm) else 0)
        return call("velmor_model_set_progress", self.handle, self._progress, None)

    def parameter_names(self):
        count = call("velmor_model_parameter_count", self.handle)
        return [text(call("velmor_model_parameter_name", self.handle, i)) for i in range(count)]

    def count(self, what):
        return call("velmor_model_%s_count" % what, self.handle)

    def fit(self):
        """(code, Fit or None)."""
        result = _fit_p()
        code = call("velmor_fit_run", self.handle, ctypes.byref(result))
        return code, (Fit(result) if result else None)


class Fit:
    """An engine fit result; its arrays are read on demand."""

    def __init__(self, handle):
        self._free = _entries["velmor_fit_free"]
        self.handle = handle

    def __del__(self):
        handle = getattr(self, "handle", None)
        if handle:
            self._free(handle)
            self.handle = None

    def code(self):
        return call("velmor_fit_code", self.handle)

    def message(self):
        return text(call("velmor_fit_message", self.handle))

    def end_message(self):
        return text(call("velmor_fit_end_message", self.handle))

    def integer(self, key):
        return call("velmor_fit_integer", self.handle, INTEGER_KEYS[key])

    def real(self, key):
        return call("velmor_fit_real", self.handle, REAL_KEYS[key])

    def parameter_names(self, count):
        return [text(call("velmor_fit_parameter_name", self.handle, i)) for i in range(count)]

    def array(self, name, length, *options):
        """(code, list) of the accessor velmor_fit_<name> filling length doubles."""
        values = doubles([float("nan")] * length)
        code = call("velmor_fit_" + name, self.handle, *options, values)
        return code, list(values)[:length]

    def wald(self, robust, count):
        """(code, se, z, p_value, lower, upper), lists of count each."""
        arrays = [doubles([float("nan")] * count) for _ in range(5)]
        code = call("velmor_fit_wald", self.handle, 1 if robust else 0, *arrays)
        return (code,) + tuple(list(values)[:count] for values in arrays)

    def cluster_ids(self, count):
        ids = (ctypes.c_int64 * max(count, 1))()
        code = call("velmor_fit_cluster_ids", self.handle, ids)
        return code, list(ids)[:count]
