// The HTTP API as an everyday client sees it: curl against the loaded library.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_host.hpp"

extern char** environ;

namespace korva::test {
namespace {

constexpr const char* k_curl = "/usr/bin/curl";

// curl's output: the body, then a line with the status.
std::string curl(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{k_curl, "-s", "--max-time", "20", "-w", "\n%{http_code}"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, k_curl, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return text;
}

TEST(Curl, VersionAndSettingsRoundTrip) {
    if (::access(k_curl, X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(host.ports.http);

    const auto version = curl({base + "/version"});
    EXPECT_NE(version.find(R"({"project_name":"korva-torvik-service","project_version":")"),
              std::string::npos)
        << version;
    EXPECT_TRUE(version.ends_with("\n200")) << version;
    // A refused HEAD: the headers, and not one byte after them.
    const auto refused = curl({"-I", "-H", "Host: evil.com", base + "/version"});
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
    EXPECT_NE(refused.find("Content-Length: 39\r\n"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\n\n403")) << refused;

    const auto posted = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                              R"({"devices":{"detection":{"max_retries":7}}})", base + "/settings"});
    EXPECT_EQ(posted, "{\"ok\":true,\"error\":\"\"}\n200");
    EXPECT_EQ(curl({base + "/settings/devices/detection/max_retries"}),
              "{\"ok\":true,\"error\":\"\",\"data\":\"7\"}\n200");
    EXPECT_EQ(curl({"-X", "POST", "--data", R"({"communication/http/port":1})", base + "/settings"}),
              "{\"ok\":false,\"error\":\"failed to apply settings: communication/http/port\"}\n400");

    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace korva::test
