// A host that leaves its service running as the process ends, the way real
// hosts do: it loads the library, starts a service, says "started" on
// standard output (and then the service's warnings), and once a line (or the end) arrives on standard input it
// ends as its mode says:
//   return   returns from main
//   global   returns from main; a global object of the host stops and
//            destroys the service from its destructor, which runs after the
//            library's own static destructors (the library loaded later)
//   thread   another thread calls exit while the main thread waits for it
// Exit codes: 0 clean, 2 usage, 3 the library did not load, 4 the service did
// not start.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "korva/service.h"

namespace {

struct library {
    decltype(&korva_service_create) create = nullptr;
    decltype(&korva_service_destroy) destroy = nullptr;
    decltype(&korva_service_start) start = nullptr;
    decltype(&korva_service_stop) stop = nullptr;
    decltype(&korva_register_log_callback) register_log = nullptr;
};

// Stops and destroys the service it is given, late: it is built before main,
// so its destructor runs after those of everything the library builds.
struct late_stopper {
    library lib;
    KorvaService* service = nullptr;
    ~late_stopper() {
        if (!service) return;
        lib.stop(service);
        lib.destroy(service);
    }
};

late_stopper g_late;
// The host keeps its handle for the whole run, as hosts do: one dropped with
// main's frame would be the host's own leak.
KorvaService* g_service = nullptr;

// Warnings and worse go to standard output, where the test sees the service
// at work; never blocking, so that a reader who stopped reading holds up no
// service thread.
void log_warnings(int32_t severity, const char* message) {
    if (severity < 3) return;
    const std::string line = std::string("log ") + message + "\n";
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

template <class F>
bool bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LIBRARY SETTINGS-JSON return|global|thread\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[3];
    if (mode != "return" && mode != "global" && mode != "thread") return 2;
    void* handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    library lib;
    if (!handle || !bind(handle, "korva_service_create", lib.create) ||
        !bind(handle, "korva_service_destroy", lib.destroy) ||
        !bind(handle, "korva_service_start", lib.start) ||
        !bind(handle, "korva_service_stop", lib.stop) ||
        !bind(handle, "korva_register_log_callback", lib.register_log))
        return 3;
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    lib.register_log(log_warnings);
    g_service = lib.create();
    if (!g_service || !lib.start(g_service, argv[2])) return 4;
    if (mode == "global") {
        g_late.lib = lib;
        g_late.service = g_service;
    }
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, "started\n", 8);
    char line[64];
    (void)std::fgets(line, sizeof line, stdin);
    // exit never returns: the joining thread waits until the process ends.
    if (mode == "thread") std::thread([] { std::exit(0); }).join();
    return 0;
}
