#pragma once
// A host in a forked child: it loads the library through its C interface and
// reports through its exit code; the test waits for it with a bound.

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "korva/service.h"
#include "support/wait.hpp"

namespace korva::test {

// The entry points of a loaded library.
struct service_library {
    void* handle = nullptr;
    decltype(&korva_service_create) create = nullptr;
    decltype(&korva_service_destroy) destroy = nullptr;
    decltype(&korva_service_start) start = nullptr;
    decltype(&korva_service_stop) stop = nullptr;
    decltype(&korva_register_log_callback) register_log = nullptr;

    // False when an entry point is missing.
    bool bind(void* loaded) {
        handle = loaded;
        if (!handle) return false;
        create = entry<decltype(create)>("korva_service_create");
        destroy = entry<decltype(destroy)>("korva_service_destroy");
        start = entry<decltype(start)>("korva_service_start");
        stop = entry<decltype(stop)>("korva_service_stop");
        register_log = entry<decltype(register_log)>("korva_register_log_callback");
        return create && destroy && start && stop && register_log;
    }

private:
    template <class F>
    F entry(const char* name) {
        return reinterpret_cast<F>(::dlsym(handle, name));
    }
};

// The child's exit code, or -1 with `how` saying how it ended otherwise; a
// child still running after `timeout` is killed.
inline int wait_child(pid_t child, std::string& how,
                      std::chrono::seconds timeout = std::chrono::seconds(120)) {
    int status = 0;
    const bool ended =
        eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, timeout);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        how = "the child did not end within " + std::to_string(timeout.count()) + " s: killed";
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    how = WIFSIGNALED(status) ? std::string("the child was ended by signal ") +
                                    ::strsignal(WTERMSIG(status))
                              : "the child ended with status " + std::to_string(status);
    return -1;
}

}  // namespace korva::test
