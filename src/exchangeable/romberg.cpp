// The exported Romberg integral of a function of one variable, over the shared core.
#include "romberg.h"

#include "velmor.h"

extern "C" double romberg(double (*f)(double), double a, double b, double eps)
{
    return velmor::exchangeable::romberg_integral(f, a, b, eps);
}
