// Module variables of the probit models: a fitting driver puts the data set and its
// cluster index here, because the likelihood it hands to the minimiser has the fixed
// objective signature (n, b, result). Valid only while that driver runs.
#include "velmor.h"

extern "C" {
int nn;
int nc;
int norc;
double **x;
int *y;
int ncl;
int *dvec;
int *dstart;
int dmax;
int d;
}
