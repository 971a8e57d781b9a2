// A probability brought into [0, 1], for the library's entries that return one: the
// true value lies there, so rounding or a coarse rule outside it only loses accuracy,
// and the error figure beside it still holds. NaN stays NaN.
#pragma once

namespace velmor {

inline double unit_interval(double v)
{
    if (v > 1)
        return 1;
    if (v < 0)
        return 0;
    return v;
}

} // namespace velmor
