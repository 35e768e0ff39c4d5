#pragma once

#include <atomic>

namespace korva::test {

// While set, every terminal setting that asks for 115200 baud fails with
// EINVAL, as a port that opens but refuses its options would. Linking this
// replaces tcsetattr for the whole test binary.
extern std::atomic<bool> refuse_baud;

}  // namespace korva::test
