// The document root's files are served, and what lies outside it is not,
// whether openat2 walks the path or is refused (old kernels, seccomp
// profiles) and the files open name by name.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "net/static_files.hpp"
#include "refused_openat2.hpp"

namespace {

namespace fs = std::filesystem;

// 0: openat2 as the kernel answers it; else the error it is made to answer.
class StaticFilesWays : public ::testing::TestWithParam<int> {};

TEST_P(StaticFilesWays, TheRootsFilesAreServedAndNothingOutside) {
    char pattern[] = "/tmp/korva-static-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    const fs::path top(pattern);
    const fs::path root = top / "root";
    fs::create_directories(root / "docs");
    fs::create_directories(root / "assets");
    std::ofstream(top / "secret.txt") << "outside";
    std::ofstream(root / "index.html") << "<p>home</p>";
    std::ofstream(root / "docs" / "index.html") << "<p>docs</p>";
    std::ofstream(root / "assets" / "app.js") << "run()";
    fs::create_symlink("../assets/app.js", root / "docs" / "app.js");
    fs::create_symlink("../secret.txt", root / "up.txt");
    fs::create_symlink(top / "secret.txt", root / "absolute.txt");

    const struct {
        const char* path;
        int status;
        const char* body;
    } requests[] = {
        {"/", 200, "<p>home</p>"},
        {"/docs/", 200, "<p>docs</p>"},
        {"/assets/app.js", 200, "run()"},
        {"/docs/app.js", 200, "run()"},
        {"/up.txt", 404, ""},
        {"/absolute.txt", 404, ""},
        {"/missing.txt", 404, ""},
    };
    const auto serve_all = [&] {
        std::string wrong;
        for (const auto& r : requests) {
            const auto file = korva::net::load_static_file(root.string(), r.path);
            if (file.status != r.status || file.body != r.body)
                wrong += std::string(r.path) + ": " + std::to_string(file.status) + " '" + file.body + "'\n";
        }
        return wrong;
    };
    const int refused = GetParam();
    const auto wrong = refused ? descriptors_test::without_openat2(refused, serve_all) : serve_all();
    fs::remove_all(top);
    if (wrong.starts_with("no seccomp filter here")) GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(StaticFiles, StaticFilesWays, ::testing::Values(0, ENOSYS, EPERM), [](const auto& info) { return descriptors_test::way_name(info.param); });

}  // namespace
