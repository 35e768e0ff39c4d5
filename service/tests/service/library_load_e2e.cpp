// Loading the library registers the whole catalogue from static initialisers,
// before the host could install a log callback: what that phase logs goes to
// the standard streams, so it is captured there.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
