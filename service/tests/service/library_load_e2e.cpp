// Loading the library registers the whole catalogue from static initialisers,
// before the host could install a log callback: what that phase logs goes to
// the standard streams, so it is captured there.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korva/service.h"
#include "sim/sarn_grip.hpp"
#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/forked_host.hpp"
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

enum class unload_outcome { clean, not_loaded, not_started, no_thread_ran, thread_left, arm_not_listed };

// Loads the library, runs a service to its end and unloads the library. With
// devices, the service first drives an arm and a wired grip for a while: the
// main loop's thread then runs the modules' code for them every tick.
unload_outcome run_and_unload(bool with_devices) {
    std::optional<korva::sim::torvik3> arm;
    std::optional<korva::sim::sarn_grip> grip;
    std::string ports_setting;
    if (with_devices) {
        arm.emplace();
        grip.emplace();
        ports_setting = ",\"devices/detection/additional_ports\":[\"" + arm->path() + "\",\"" +
                        grip->path() + "\"],\"devices/detection/scan_period_ms\":100";
    }
    const auto before = thread_count();
    void* handle = nullptr;
    (void)capture_standard_streams([&] { handle = dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    korva::test::service_library lib;
    if (!lib.bind(handle)) return unload_outcome::not_loaded;
    const korva::test::host_ports ports;
    const auto settings =
        korva::test::port_settings(ports.http, ports.http, ports.ws, ports.events, ports_setting);
    bool started = false, listed = true;
    (void)capture_standard_streams([&] {
        KorvaService* service = lib.create();
        started = service && lib.start(service, settings.c_str());
        if (started && with_devices) {
            korva::test::http_client http(ports.http);
            listed = korva::test::eventually(
                [&] { return http.get("/devices").body.find("\"0A3F\"") != std::string::npos; },
                std::chrono::seconds(60));
            // Some ticks with the arm listed.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (started) lib.stop(service);
        if (service) lib.destroy(service);
    });
    if (!started) return unload_outcome::not_started;
    if (!listed) return unload_outcome::arm_not_listed;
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
    for (const bool with_devices : {false, true}) {
        SCOPED_TRACE(with_devices ? "with an arm and a grip" : "without devices");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(static_cast<int>(run_and_unload(with_devices)));
        std::string how;
        const auto code = korva::test::wait_child(child, how);
        ASSERT_GE(code, 0) << how;
        const char* const meaning[] = {"clean", "the library or its entry points did not load",
                                       "the service did not start", "the service ran no thread: the case proves nothing",
                                       "a thread of the library was still there after its unload",
                                       "the arm was never listed"};
        EXPECT_EQ(code, 0) << (code < 6 ? meaning[code] : "unknown exit code");
    }
}

enum class exit_outcome { clean, not_loaded, not_started, grip_not_ready, not_unloaded };

std::atomic<bool> g_grip_ready{false};

void note_grip_ready(int32_t, const char* message) {
    if (std::strstr(message, "] first status_update on port(")) g_grip_ready.store(true);
}

struct exit_case {
    const char* name;
    bool unload;  // the host unloads the library before it exits
    bool from_another_thread;
};

// In a child: a service polling a wired grip, left running as the process
// exits. Only a clean exit gives 0; a crash ends the child by a signal. The
// grip is simulated in the child too: a thread the parent had just started
// when it forked may hold a lock the child's threads then wait for.
[[noreturn]] void run_and_exit(const exit_case& c) {
    korva::sim::sarn_grip grip;
    void* handle = nullptr;
    (void)capture_standard_streams([&] { handle = dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    korva::test::service_library lib;
    if (!lib.bind(handle)) _exit(static_cast<int>(exit_outcome::not_loaded));
    const korva::test::host_ports ports;
    const auto settings = korva::test::port_settings(
        ports.http, ports.http, ports.ws, ports.events,
        ",\"devices/detection/additional_ports\":[\"" + grip.path() +
            "\"],\"devices/detection/scan_period_ms\":100");
    lib.register_log(note_grip_ready);
    KorvaService* service = lib.create();
    if (!service || !lib.start(service, settings.c_str()))
        _exit(static_cast<int>(exit_outcome::not_started));
    if (!korva::test::eventually([] { return g_grip_ready.load(); }, std::chrono::seconds(60)))
        _exit(static_cast<int>(exit_outcome::grip_not_ready));
    if (c.unload && dlclose(handle) != 0) _exit(static_cast<int>(exit_outcome::not_unloaded));
    // exit never returns: the joining thread waits until the process ends.
    if (c.from_another_thread) std::thread([] { std::exit(0); }).join();
    std::exit(0);  // as a return from main
}

// A host that exits with its service running (it returned from main, or
// another of its threads called exit) ends as cleanly as one that stopped it
// first: the service's threads run on while the process's static objects go,
// and nothing they reach (the modules, the log's sinks) may go with them.
TEST(LibraryExit, AHostThatExitsWithItsServiceRunningEndsCleanly) {
    const exit_case cases[] = {
        {"return from main", false, false},
        {"exit on another thread", false, true},
        {"return from main, library unloaded", true, false},
        {"exit on another thread, library unloaded", true, true},
    };
    const char* const meaning[] = {"clean", "the library or its entry points did not load",
                                   "the service did not start", "the grip did not get ready",
                                   "the library did not unload"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) run_and_exit(c);
        std::string how;
        const auto code = korva::test::wait_child(child, how);
        if (code < 0)
            ADD_FAILURE() << how;
        else
            EXPECT_EQ(code, 0) << (code < 5 ? meaning[code] : "unknown exit code");
    }
}

}  // namespace
