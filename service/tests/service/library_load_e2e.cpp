// Loading the library registers the whole catalogue from static initialisers,
// before the host could install a log callback: what that phase logs goes to
// the standard streams, so it is captured there.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korva/service.h"
#include "support/service_host.hpp"
#include "support/wait.hpp"

namespace {

// Runs `f` with standard output and error sent to a temporary file; returns
// what was written.
template <class F>
std::string capture_standard_streams(F&& f) {
    char path[] = "/tmp/korva_load_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// The lines of a text, each without its line break; a last line without one
// is returned as it is, so that a cut line shows.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(LibraryLoad, RegistersTheCatalogueWithoutCollisionOrAliasError) {
    void* handle = nullptr;
    const std::string output = capture_standard_streams(
        [&] { handle = dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* fault :
         {"Key collision", "Cannot register alias", "Couldn't find setting", "Condition \""})
        EXPECT_EQ(output.find(fault), std::string::npos) << fault << "\n" << output;
    // The registrations are TRACE records, below the level the library
    // starts at: none of them is printed, nor any other record below INFO,
    // and what is printed comes in whole lines.
    EXPECT_EQ(output.find("Registered setting"), std::string::npos) << output;
    EXPECT_TRUE(output.empty() || output.back() == '\n') << output;
    for (const auto& line : lines_of(output)) {
        const bool at_info_or_above = line.starts_with("INFO ") || line.starts_with("WARNING ") ||
                                      line.starts_with("ERROR ") || line.starts_with("FATAL ");
        EXPECT_TRUE(at_info_or_above) << line;
    }
    EXPECT_EQ(dlclose(handle), 0);
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

template <class F>
F bound(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

enum class unload_outcome { clean, not_loaded, not_started, no_thread_ran, thread_left };

// Loads the library, runs a service to its end and unloads the library.
unload_outcome run_and_unload() {
    const auto before = thread_count();
    void* handle = nullptr;
    (void)capture_standard_streams([&] { handle = dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    if (!handle) return unload_outcome::not_loaded;
    const auto create = bound<decltype(&korva_service_create)>(handle, "korva_service_create");
    const auto start = bound<decltype(&korva_service_start)>(handle, "korva_service_start");
    const auto stop = bound<decltype(&korva_service_stop)>(handle, "korva_service_stop");
    const auto destroy = bound<decltype(&korva_service_destroy)>(handle, "korva_service_destroy");
    if (!create || !start || !stop || !destroy) return unload_outcome::not_loaded;
    const korva::test::host_ports ports;
    const auto settings = korva::test::port_settings(ports.http, ports.http, ports.ws, ports.events);
    bool started = false;
    (void)capture_standard_streams([&] {
        KorvaService* service = create();
        started = service && start(service, settings.c_str());
        if (started) stop(service);
        if (service) destroy(service);
    });
    if (!started) return unload_outcome::not_started;
    if (thread_count() == before) return unload_outcome::no_thread_ran;
    if (dlclose(handle) != 0) return unload_outcome::not_loaded;
    return korva::test::eventually([&] { return thread_count() == before; }, std::chrono::seconds(5))
               ? unload_outcome::clean
               : unload_outcome::thread_left;
}

// A host unloads the library once it destroyed its service: a thread of the
// library left behind runs on in unmapped pages and crashes the host at its
// exit (the main loop's thread spun there for a moment after each tick). In a
// child, which ends with _exit: the library's singletons, never destroyed by
// design, are unreachable once it is unloaded, and the leak check would count
// them.
TEST(LibraryLoad, AStoppedServiceLeavesNoThreadOnceTheLibraryIsUnloaded) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(static_cast<int>(run_and_unload()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
    const char* const meaning[] = {"clean", "the library or its entry points did not load",
                                   "the service did not start", "the service ran no thread: the case proves nothing",
                                   "a thread of the library was still there after its unload"};
    const auto code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code < 5 ? meaning[code] : "unknown exit code");
}

}  // namespace
