// A property a fuzz program checks: when it fails, the run ends where
// libFuzzer reports the input.
#pragma once

#include <cstdlib>

inline void check(bool ok) {
    if (!ok) std::abort();
}
