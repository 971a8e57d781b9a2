// The C entries of fits over partitions (velmor_engine.h, "fits over partitions"): a
// partition's model (positions of the whole, relaxed data checks), its additive
// statistics and its parts of a driver's requests, and the driver's fit over a callback.
#include "velmor_engine.h"

#include "handles.h"

extern "C" {

int velmor_model_set_partition(velmor_model* model, size_t position_count, const double* positions) {
  (void)model;
  (void)position_count;
  (void)positions;
  return VELMOR_E_ARGUMENT;
}

size_t velmor_partition_statistic_count(const velmor_model* model) {
  (void)model;
  return 0;
}

int velmor_partition_statistics(const velmor_model* model, double* statistics) {
  (void)model;
  (void)statistics;
  return VELMOR_E_ARGUMENT;
}

int velmor_partition_evaluate(velmor_model* model, int request, size_t count, const double* parameters,
                              double target, double* nll, double* gradient, double* score_outer,
                              double* nll_error_linear, double* nll_error_squares, int* changed) {
  (void)model, (void)request, (void)count, (void)parameters, (void)target, (void)nll, (void)gradient;
  (void)score_outer, (void)nll_error_linear, (void)nll_error_squares, (void)changed;
  return VELMOR_E_ARGUMENT;
}

int velmor_partitioned_fit_run(const velmor_model* shape, size_t statistic_count, const double* statistics,
                               velmor_partition_fn evaluate, void* user, velmor_fit** fit) {
  (void)shape, (void)statistic_count, (void)statistics, (void)evaluate, (void)user;
  if (fit != nullptr) *fit = nullptr;
  return VELMOR_E_ARGUMENT;
}

}  // extern "C"
