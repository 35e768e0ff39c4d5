// Runs the service library until SIGINT or SIGTERM, on its public C header
// only, as the hub will.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "korva/service.h"

namespace {

const char* const k_names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
int g_min_level = 2;

void log_to_stderr(int32_t severity, const char* message) {
    if (severity < g_min_level) return;
    const char* name = severity >= 0 && severity <= 5 ? k_names[severity] : "LOG";
    std::string line = std::string(name) + " " + message + "\n";
    // One write per record, so lines of several threads never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: korva-service-host [--settings FILE] [--library PATH] [--log-level N] "
                 "[--help]\n"
                 "  --settings FILE   JSON object of start settings (default: {})\n"
                 "  --library PATH    the service library (default: libkorva-service-shared.so\n"
                 "                    next to this program, else on the loader's path)\n"
                 "  --log-level N     least severity printed, 0 TRACE .. 5 FATAL (default 2)\n");
}

std::string default_library(const char* argv0) {
    std::string self = argv0;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self.assign(buf, static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    for (const auto& c : {dir + "/libkorva-service-shared.so", dir + "/../service/libkorva-service-shared.so"})
        if (::access(c.c_str(), R_OK) == 0) return c;
    return "libkorva-service-shared.so";
}

template <class F>
bool bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    if (!out) std::fprintf(stderr, "korva-service-host: %s missing in the library\n", name);
    return out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string settings_file, library;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--settings" && has_value) {
            settings_file = argv[++i];
        } else if (a == "--library" && has_value) {
            library = argv[++i];
        } else if (a == "--log-level" && has_value) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 0 || v > 5) {
                usage(stderr);
                return 2;
            }
            g_min_level = static_cast<int>(v);
        } else {
            usage(stderr);
            return 2;
        }
    }
    std::string configuration = "{}";
    if (!settings_file.empty()) {
        std::ifstream in(settings_file);
        if (!in) {
            std::fprintf(stderr, "korva-service-host: cannot read %s\n", settings_file.c_str());
            return 2;
        }
        std::ostringstream text;
        text << in.rdbuf();
        configuration = text.str();
    }
    if (library.empty()) library = default_library(argv[0]);
    void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "korva-service-host: %s\n", ::dlerror());
        return 2;
    }
    decltype(&korva_service_create) create;
    decltype(&korva_service_destroy) destroy;
    decltype(&korva_service_start) start;
    decltype(&korva_service_stop) stop;
    decltype(&korva_register_log_callback) register_log;
    if (!bind(lib, "korva_service_create", create) || !bind(lib, "korva_service_destroy", destroy) ||
        !bind(lib, "korva_service_start", start) || !bind(lib, "korva_service_stop", stop) ||
        !bind(lib, "korva_register_log_callback", register_log)) {
        ::dlclose(lib);
        return 2;
    }

    // Service threads inherit the mask, so the signals reach only sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    register_log(log_to_stderr);
    KorvaService* service = create();
    if (!service) {
        std::fprintf(stderr, "korva-service-host: the service could not be created\n");
        ::dlclose(lib);
        return 1;
    }
    int rc = 0;
    if (start(service, configuration.c_str())) {
        int sig = 0;
        sigwait(&signals, &sig);
        stop(service);
    } else {
        rc = 1;
    }
    destroy(service);
    register_log(nullptr);
    ::dlclose(lib);
    return rc;
}
