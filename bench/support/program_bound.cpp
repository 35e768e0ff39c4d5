// Every benchmark program ends on its own: whatever it blocks on without a
// bound of its own (a read on a loopback socket or a pty), the program ends
// with one line once it has run this long. Far beyond a whole run of the
// slowest benchmark on a loaded machine.

#include <chrono>

#include "support/bounded_wait.hpp"

namespace {

const korva::bench::stall_guard s_program_bound("the end of the benchmark program",
                                                std::chrono::minutes(15));

}  // namespace
