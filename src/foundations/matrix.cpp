// Row-pointer matrices (one contiguous block plus a row-pointer array, rows without gaps)
// and the scalar helpers min and max. A request that cannot be met (a negative size, a
// size beyond the address space, an exhausted heap) gives NULL and leaks nothing.
#include "velmor.h"

#include <cstdint>
#include <cstdlib>

namespace {

template <typename T>
T **row_pointer_matrix(int nrow, int ncol)
{
    if (nrow < 0 || ncol < 0)
        return nullptr;
    const size_t count = static_cast<size_t>(nrow) * static_cast<size_t>(ncol);
    if (count > SIZE_MAX / sizeof(T) || static_cast<size_t>(nrow) > SIZE_MAX / sizeof(T *))
        return nullptr;

    T *block = static_cast<T *>(std::malloc(count * sizeof(T)));
    if (block == nullptr)
        return nullptr;
    T **rows = static_cast<T **>(std::malloc(static_cast<size_t>(nrow) * sizeof(T *)));
    if (rows == nullptr) {
        std::free(block);
        return nullptr;
    }
    for (int r = 0; r < nrow; r++)
        rows[r] = block + static_cast<size_t>(r) * static_cast<size_t>(ncol);
    return rows;
}

} // namespace

extern "C" {

double **dmatrix(int nrow, int ncol) { return row_pointer_matrix<double>(nrow, ncol); }

int **imatrix(int nrow, int ncol) { return row_pointer_matrix<int>(nrow, ncol); }

double min(double a, double b) { return a < b ? a : b; }

double max(double a, double b) { return b > a ? b : a; }

} // extern "C"
