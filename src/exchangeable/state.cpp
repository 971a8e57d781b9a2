// Module variables of the exchangeable family. Only the exported integrands g, r_g, gd,
// r_gd, grh and r_grh read them (romberg's integrand takes only t, so a host that
// integrates them sets these first); the entries exchmvn, emvnd, emvndrh, ... pass their
// data in arguments and leave these alone.
#include "velmor.h"

extern "C" {
int mm;
double rs;
double r1;
double r32;
double *xx;
double *ww;
int kk;
int ksign;
}
