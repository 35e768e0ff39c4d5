// Loading the library registers the whole catalogue from static initialisers,
// before the host could install a log callback: the records of that phase go
// to the standard streams, so they are captured there.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

TEST(LibraryLoad, RegistersTheCatalogueWithoutCollisionOrAliasError) {
    void* handle = nullptr;
    const std::string output = capture_standard_streams(
        [&] { handle = dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    ASSERT_NE(handle, nullptr) << dlerror();
    // The capture saw the registrations (every record is printed by default).
    EXPECT_NE(output.find("Registered setting at `devices/presets`"), std::string::npos) << output;
    EXPECT_NE(output.find("Registered setting at `communication/serial/enabled`"),
              std::string::npos);
    for (const char* fault :
         {"Key collision", "Cannot register alias", "Couldn't find setting", "Condition \""})
        EXPECT_EQ(output.find(fault), std::string::npos) << fault << "\n" << output;
    EXPECT_EQ(dlclose(handle), 0);
}

}  // namespace
