/* The public header on its own, as C. */
#include "velmor.h"
