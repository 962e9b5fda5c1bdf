// Tests that need a fixture the build makes (a MIPS image, a sample program)
// are compiled only when it was made. In place of them stands one test that
// fails with the reason, so their absence shows as a failure and never as a
// suite that silently lost its tests:
//
//     #ifdef KELVANE_IRQROM_IMAGE
//     ... the tests ...
//     #else
//     FIXTURE_MISSING(IrqRom, "the interrupt test ROM (KELVANE_IRQROM_IMAGE)")
//     #endif
#pragma once

#include <gtest/gtest.h>

#define FIXTURE_MISSING(suite, what)                                                                  \
    TEST(suite, FixtureWasBuilt) {                                                                    \
        FAIL() << what << " was not built (its toolchain or generator is missing), so the " #suite \
                  " tests were compiled out";                                                         \
    }
