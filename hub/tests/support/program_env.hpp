#pragma once
// What every run of the built program in the tests adds to its environment,
// and how long the program's service then waits for a device's answer.

#include <string>
#include <vector>

namespace hub_test {

// The cases share a loaded machine: a simulated device that answers late is
// not taken for gone (the service's own windows are 100 ms to 1 s).
inline constexpr int program_reply_timeout_ms = 5000;

// `env` with the program's test settings after it. WebKit paints on the CPU:
// its GPU painting thread, on the X server's software GL, now and then
// crashes the page's web process when the machine is loaded.
inline std::vector<std::string> with_program_env(std::vector<std::string> env = {}) {
    env.push_back("KORVA_TEST_REPLY_TIMEOUT_MS=" + std::to_string(program_reply_timeout_ms));
    env.push_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1");
    return env;
}

}  // namespace hub_test
