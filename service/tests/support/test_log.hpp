#pragma once

namespace korva::test {

// The log sink of a test process, installed before any setting registers
// itself: records are held, and printed only after a test that failed (load
// records at WARNING and above when the tests start). A passing test prints
// nothing. log_capture puts it back when it ends.
void install_test_log();

}  // namespace korva::test
