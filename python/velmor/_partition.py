"""The fitting engine's entries for fits over partitions, through ctypes: a partition's
model (the rows of some clusters, laid out as the whole data set's), its additive
statistics and its parts of the driver's requests, and the driver's fit whose callback
sums the partitions' parts.

The engine is loaded through _engine.load_engine(); these entries are bound on first use,
so that a package whose engine lacks them still imports (the error then names the entry).
A PartitionModel wraps one engine model; its calls must not overlap (a lock serialises
them), while different models may be used at once in different threads.
"""

import ctypes
import threading

import numpy

from . import _engine
from ._library import VelmorError

_double_p = ctypes.POINTER(ctypes.c_double)
_int_p = ctypes.POINTER(ctypes.c_int)
_int, _size = ctypes.c_int, ctypes.c_size_t
_model_p = _engine._model_p
_fit_p = _engine._fit_p

# Requests of velmor_partition_evaluate.
GRADIENT, LOCAL_GRADIENT, SCORES, REFINE = 0, 1, 2, 3
E_RANK = 11

# velmor_partition_fn
EVALUATE = ctypes.CFUNCTYPE(_int, ctypes.c_void_p, _int, _size, _double_p, ctypes.c_double,
                            _double_p, _double_p, _double_p, _double_p, _double_p, _int_p,
                            ctypes.c_void_p, _size)

_PROTOTYPES = {
    "velmor_model_set_data": (_int, (_model_p, _int, _int, _size, _size, _double_p, _double_p,
                                     ctypes.POINTER(ctypes.c_char_p),
                                     ctypes.POINTER(ctypes.c_int64), _double_p, _double_p)),
    "velmor_model_set_partition": (_int, (_model_p, _size, _double_p)),
    "velmor_partition_statistic_count": (_size, (_model_p,)),
    "velmor_partition_statistics": (_int, (_model_p, _double_p)),
    "velmor_partition_evaluate": (_int, (_model_p, _int, _size, _double_p, ctypes.c_double,
                                         _double_p, _double_p, _double_p, _double_p, _double_p,
                                         _int_p)),
    "velmor_partitioned_fit_run": (_int, (_model_p, _size, _double_p, EVALUATE,
                                          ctypes.c_void_p, ctypes.POINTER(_fit_p))),
}
_entries = {}
_bind_lock = threading.Lock()


def _call(name, *arguments):
    function = _entries.get(name)
    if function is None:
        with _bind_lock:
            handle = _engine.load_engine()
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise VelmorError("the loaded fitting engine (%s) has no entry %s" %
                                  (handle._name, name)) from None
            function.restype, function.argtypes = _PROTOTYPES[name]
            _entries[name] = function
    return function(*arguments)


def _array(values, dtype=numpy.float64):
    """values as a C-contiguous, aligned numpy array of dtype (copied when not already):
    arrays that arrive over the network may sit at any offset of their buffer."""
    return numpy.require(values, dtype=dtype, requirements=["C", "A"])


def _pointer(values):
    """A double pointer into an array made by _array (None for None)."""
    if values is None:
        return None
    return values.ctypes.data_as(_double_p)


class PartitionModel(_engine.Model):
    """An engine model holding one partition of a larger data set."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()

    def set_partition(self, positions):
        """positions: the whole data set's distinct positions (increasing), or an int, the
        largest cluster, for data without positions."""
        if isinstance(positions, int):
            return _call("velmor_model_set_partition", self.handle, positions, None)
        values = _array(positions)
        return _call("velmor_model_set_partition", self.handle, len(values), _pointer(values))

    def set_arrays(self, kind, categories, response, covariates, names, cluster, position,
                   weight):
        """The partition's rows from numpy arrays: covariates rows x columns."""
        response, covariates = _array(response), _array(covariates)
        cluster = _array(cluster, numpy.int64)
        rows, columns = covariates.shape
        name_array = None
        if names is not None and columns:
            name_array = (ctypes.c_char_p * columns)(*[name.encode("utf-8") for name in names])
        position = None if position is None else _array(position)
        weight = None if weight is None else _array(weight)
        return _call("velmor_model_set_data", self.handle, kind, categories, rows, columns,
                     _pointer(response), _pointer(covariates) if columns else None, name_array,
                     cluster.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)),
                     _pointer(position), _pointer(weight))

    def statistics(self):
        """(code, numpy array of the partition's additive statistics)."""
        count = _call("velmor_partition_statistic_count", self.handle)
        values = numpy.full(max(count, 1), numpy.nan)
        code = _call("velmor_partition_statistics", self.handle, _pointer(values))
        return code, values[:count]

    def evaluate(self, request, parameters, target=0.0):
        """The partition's part of a request: (code, message, nll, gradient, score_outer,
        nll_error_linear, nll_error_squares, changed), arrays as numpy arrays."""
        parameters = _array(parameters)
        p = len(parameters)
        nll = ctypes.c_double(numpy.nan)
        linear, squares = ctypes.c_double(numpy.nan), ctypes.c_double(numpy.nan)
        changed = ctypes.c_int(0)
        gradient = numpy.full(p, numpy.nan)
        outer = numpy.full(p * p, numpy.nan) if request == SCORES else None
        with self.lock:
            code = _call("velmor_partition_evaluate", self.handle, request, p,
                         _pointer(parameters), target, ctypes.byref(nll), _pointer(gradient),
                         _pointer(outer), ctypes.byref(linear), ctypes.byref(squares),
                         ctypes.byref(changed))
            message = self.message() if code else ""
        return (code, message, nll.value, gradient, outer, linear.value, squares.value,
                changed.value)


def fit_partitioned(shape, statistics, evaluate):
    """Runs the driver's fit. evaluate(request, parameters (numpy), target) returns
    (code, message, nll, gradient, score_outer, nll_error_linear, nll_error_squares,
    changed), the sums over the partitions; an exception it raises ends the fit with
    VELMOR_E_TASK and is raised again here. Returns (code, Fit or None)."""
    failures = []

    def callback(user, request, count, parameters, target, nll, gradient, score_outer,
                 linear, squares, changed, message, message_size):
        try:
            values = numpy.ctypeslib.as_array(parameters, shape=(count,)).copy()
            result = evaluate(request, values, target)
            code, text, sums = result[0], result[1], result[2:]
            if code:
                _write_message(message, message_size, text)
                return code
            total_nll, total_gradient, total_outer, total_linear, total_squares, any_changed = sums
            nll[0] = total_nll
            if gradient and total_gradient is not None:
                ctypes.memmove(gradient, _array(total_gradient).ctypes.data, 8 * count)
            if score_outer and total_outer is not None:
                ctypes.memmove(score_outer, _array(total_outer).ctypes.data, 8 * count * count)
            if linear:
                linear[0] = total_linear
            if squares:
                squares[0] = total_squares
            if changed:
                changed[0] = 1 if any_changed else 0
            return 0
        except BaseException as error:  # KeyboardInterrupt too: it ends the fit
            failures.append(error)
            _write_message(message, message_size, "%s: %s" % (type(error).__name__, error))
            return _engine.E_TASK

    function = EVALUATE(callback)
    statistics = _array(statistics)
    result = _fit_p()
    code = _call("velmor_partitioned_fit_run", shape.handle, len(statistics),
                 _pointer(statistics), function, None, ctypes.byref(result))
    if failures:
        if result:
            _engine.Fit(result)  # frees it
        raise failures[0]
    return code, (_engine.Fit(result) if result else None)


def _write_message(buffer, size, text):
    if not buffer or size == 0:
        return
    data = text.encode("utf-8", "replace")[:size - 1] + b"\0"
    ctypes.memmove(buffer, data, len(data))
