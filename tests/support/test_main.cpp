// The tests' main: gtest's own, with failures printed so that their cause ends the
// output.
#include <gtest/gtest.h>

#include "FailurePrinter.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    FailurePrinter::install();
    return RUN_ALL_TESTS();
}
