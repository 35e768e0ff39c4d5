// Runs the program's crash-reporting start-up, then crashes as told on a line
// from standard input: "segv", "abort", "throw", or "exit" to end normally.
// Started with "--crash-reporter-server=NAME" it is its own reporter copy.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <sys/mman.h>

#include "crash/start.hpp"

namespace cr = device_manager::crash;

int main(int argc, char** argv) {
    cr::StartOptions options("co.korva.device-manager");
    const char* destination = std::getenv("KORVA_PROBE_DESTINATION");
    const char* ca = std::getenv("KORVA_PROBE_CA");
    options.destination = destination ? destination : "";
    options.ca_file = ca ? ca : "";
    // Reports in flight at the end get as long as a loaded machine needs.
    if (const char* ms = std::getenv("KORVA_PROBE_SHUTDOWN_MS")) options.shutdown_timeout = std::chrono::milliseconds(std::atoi(ms));
    const auto guard = cr::start({argv, static_cast<std::size_t>(argc)}, std::move(options));

    // A library loaded after the copy has the module list.
    if (const char* late = std::getenv("KORVA_PROBE_LOAD"))
        if (!::dlopen(late, RTLD_NOW | RTLD_LOCAL)) return 3;
    cr::add_breadcrumb({"probe", "started", cr::BreadcrumbLevel::info, std::nullopt});
    cr::add_breadcrumb({"probe", "about to crash", cr::BreadcrumbLevel::warning, device_manager::ordered_json{{"step", 2}}});
    std::printf("armed %d\n", guard->handler() ? static_cast<int>(guard->handler()->child()) : -1);
    std::fflush(stdout);
    char line[16] = {};
    if (!std::fgets(line, sizeof line, stdin)) return 2;
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "segv") {
        // A real fault on a page nobody may touch (a null store would meet the sanitizers first).
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    if (what == "abort") std::abort();
    if (what == "throw") throw std::runtime_error("probe exception");
    return 0;
}
