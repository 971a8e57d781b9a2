#include "velmor.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { EXPECT_EQ(pnorms(0), 0.5); }
