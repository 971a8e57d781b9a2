// Exported Hermite bound terms: ff, f3, f4, f5, f6 give |He_k(x)| / s^k for k = 2..6
// (probabilists' Hermite polynomials), the derivative factors of a normal density used
// by the error bound of mulnor. Pure.
#include "velmor.h"

#include "hermite.h"

using namespace velmor::schervish;

extern "C" {

double ff(double x, double s) { return hermite2(x, s); }

double f3(double x, double s) { return hermite3(x, s); }

double f4(double x, double s) { return hermite4(x, s); }

double f5(double x, double s) { return hermite5(x, s); }

double f6(double x, double s) { return hermite6(x, s); }

} // extern "C"
