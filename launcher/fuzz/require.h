// What every fuzz target checks with: a property that does not hold stops the
// run at once, and libFuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>

inline void require(bool ok) {
    if (!ok) std::abort();
}
