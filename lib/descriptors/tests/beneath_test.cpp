// Paths opened beneath a directory: what lies inside opens, through links
// inside too, and what leads out is refused with its reason, whether the
// kernel walks the path or openat2 is refused and the library walks it.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors/descriptors.hpp"
#include "refused_openat2.hpp"
#include "temp_tree.hpp"

namespace {

namespace fs = std::filesystem;
using descriptors::Outside;

using descriptors_test::TempTree;

std::string text_of(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A directory to open beneath, with files and links in and around it.
class BeneathTree : public TempTree {
public:
    BeneathTree() : root(top() / "root") {
        fs::create_directories(root / "sub");
        fs::create_directories(root / "logs");
        std::ofstream(top() / "outside.txt") << "outside";
        std::ofstream(root / "file.txt") << "inside";
        std::ofstream(root / "sub" / "inner.txt") << "inner";
        std::ofstream(root / "logs" / "Korva Hub.log") << "log";
        fs::create_symlink("../logs/Korva Hub.log", root / "logs" / "latest.log");
        fs::create_symlink("sub", root / "to_sub");
        fs::create_symlink("..", root / "up");
        fs::create_symlink("../outside.txt", root / "out");
        fs::create_symlink(root / "sub" / "inner.txt", root / "absolute_in");
        fs::create_symlink(root / "sub", root / "absolute_dir");
        fs::create_symlink(top() / "outside.txt", root / "absolute_out");
        fs::create_symlink(root / "sub" / ".." / ".." / "outside.txt", root / "absolute_climbs");
        fs::create_symlink("/", root / "slash");
        fs::create_symlink("loop", root / "loop");
    }
    const fs::path root;
};

struct Case {
    const char* path;
    int flags;
    bool with_roots;   // the root's own name given for absolute links
    const char* text;  // read back; null: refused
    int error = 0;
    Outside outside = Outside::no;
};

constexpr int rd = O_RDONLY;
constexpr int dir = O_RDONLY | O_DIRECTORY;
const Case cases[] = {
    {"file.txt", rd, false, "inside"},
    {"sub/inner.txt", rd, false, "inner"},
    {"sub/../file.txt", rd, false, "inside"},
    {"./sub//inner.txt", rd, false, "inner"},
    {"logs/latest.log", rd, false, "log"},
    {"to_sub/inner.txt", rd, false, "inner"},
    {"to_sub/../file.txt", rd, false, "inside"},
    {"sub/", dir, false, ""},
    {"sub/..", dir, false, ""},
    {".", dir, false, ""},
    {"absolute_in", rd, true, "inner"},
    {"absolute_dir/inner.txt", rd, true, "inner"},
    {"missing", rd, false, nullptr, ENOENT},
    {"file.txt/x", rd, false, nullptr, ENOTDIR},
    {"loop", rd, false, nullptr, ELOOP},
    {"logs/latest.log", rd | O_NOFOLLOW, false, nullptr, ELOOP},
    {"../outside.txt", rd, false, nullptr, EXDEV, Outside::climbs},
    {"sub/../../outside.txt", rd, false, nullptr, EXDEV, Outside::climbs},
    {"up/outside.txt", rd, false, nullptr, EXDEV, Outside::climbs},
    {"out", rd, false, nullptr, EXDEV, Outside::climbs},
    {"/etc/hostname", rd, false, nullptr, EXDEV, Outside::absolute_path},
    {"absolute_in", rd, false, nullptr, EXDEV, Outside::absolute_link},
    {"absolute_out", rd, false, nullptr, EXDEV, Outside::absolute_link},
    {"absolute_out", rd, true, nullptr, EXDEV, Outside::absolute_link},
    {"absolute_climbs", rd, true, nullptr, EXDEV, Outside::absolute_link},
    {"slash/etc/hostname", rd, true, nullptr, EXDEV, Outside::absolute_link},
};

// Every case through both forms; what went wrong, one line each.
std::string check_cases(const BeneathTree& tree) {
    std::string wrong;
    const descriptors::Fd base(descriptors::open_file(tree.root.c_str(), O_PATH | O_DIRECTORY));
    if (!base) return "the root does not open: " + std::string(std::strerror(errno));
    const std::vector<std::string> roots{tree.root.string()};
    for (const auto& c : cases) {
        const std::string name = std::string(c.path) + (c.with_roots ? " (with the root's name)" : "") + ": ";
        descriptors::Beneath how;
        if (c.with_roots) how.roots = roots;
        errno = 0;
        const descriptors::Fd fd(descriptors::open_beneath(base.get(), c.path, c.flags, how));
        const int error = fd ? 0 : errno;
        if (!c.text && fd) wrong += name + "opened, reading '" + text_of(fd.get()) + "'\n";
        if (!c.text && error != c.error)
            wrong += name + "refused with '" + std::strerror(error) + "', not '" + std::strerror(c.error) + "'\n";
        if (!c.text && how.outside != c.outside)
            wrong += name + "refused as outside " + std::to_string(static_cast<int>(how.outside)) + ", not " +
                     std::to_string(static_cast<int>(c.outside)) + "\n";
        if (c.text && !fd) wrong += name + "refused: " + std::strerror(error) + "\n";
        if (c.text && fd && !(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC)) wrong += name + "not close-on-exec\n";
        if (c.text && fd && *c.text && text_of(fd.get()) != c.text) wrong += name + "read something else\n";
        if (c.with_roots) continue;
        // The plain form refuses alike.
        errno = 0;
        const descriptors::Fd plain(descriptors::open_beneath(base.get(), c.path, c.flags));
        if (bool(plain) != bool(c.text) || (!plain && errno != c.error))
            wrong += name + "the plain form " +
                     (plain ? "opened it" : "refused: " + std::string(std::strerror(errno))) + "\n";
    }
    // A link of /proc's leads wherever its process looks.
    const descriptors::Fd self(descriptors::open_file("/proc/self", O_PATH | O_DIRECTORY));
    descriptors::Beneath how;
    const descriptors::Fd magic(descriptors::open_beneath(self.get(), "fd/0", O_RDONLY, how));
    if (magic || errno != ELOOP) wrong += "a link of /proc's was not refused with ELOOP\n";
    return wrong;
}

// 0: openat2 as the kernel answers it; else the error it is made to answer.
class BeneathWays : public ::testing::TestWithParam<int> {};

TEST_P(BeneathWays, InsideOpensAndWhatLeadsOutIsRefusedWithItsReason) {
    const BeneathTree tree;
    ASSERT_FALSE(tree.top().empty()) << std::strerror(errno);
    const int refused = GetParam();
    const auto wrong = refused ? descriptors_test::without_openat2(refused, [&] { return check_cases(tree); })
                               : check_cases(tree);
    if (wrong.starts_with("no seccomp filter here")) GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
}

// "sub" and "swap" trade places over and over: a directory beneath the
// root, then a link that climbs out of it. Every open is of one or the other.
TEST_P(BeneathWays, ADirectorySwappedForALinkOutMeanwhileOpensNothingOutside) {
    const TempTree tree;
    ASSERT_FALSE(tree.top().empty()) << std::strerror(errno);
    const auto root = tree.top() / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(tree.top() / "outside");
    std::ofstream(root / "sub" / "page.txt") << "inside";
    std::ofstream(tree.top() / "outside" / "page.txt") << "outside";
    fs::create_directory_symlink("../outside", root / "swap");
    const auto opens = [&] {
        const descriptors::Fd base(descriptors::open_file(root.c_str(), O_PATH | O_DIRECTORY));
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop)
                ::renameat2(base.get(), "sub", base.get(), "swap", RENAME_EXCHANGE);
        });
        int inside = 0, outside = 0;
        for (int i = 0; i < 5000; ++i) {
            const descriptors::Fd fd(descriptors::open_beneath(base.get(), "sub/page.txt", O_RDONLY));
            const auto text = fd ? text_of(fd.get()) : std::string();
            inside += text == "inside";
            outside += text == "outside";
        }
        stop = true;
        swapper.join();
        if (outside > 0 || inside == 0)
            return "read inside " + std::to_string(inside) + " times, outside " + std::to_string(outside) + " times";
        return std::string();
    };
    const int refused = GetParam();
    const auto wrong = refused ? descriptors_test::without_openat2(refused, opens) : opens();
    if (wrong.starts_with("no seccomp filter here")) GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(OpenBeneath, BeneathWays, ::testing::Values(0, ENOSYS, EPERM),
                         [](const auto& info) { return descriptors_test::way_name(info.param); });

// Renames anywhere make the kernel's walk through ".." ask to be tried
// again: reads through a link with ".." beside them never fail for it.
TEST(OpenBeneath, ReadsThroughALinkWithDotDotBesideARenameStormAllSucceed) {
    const BeneathTree tree;
    ASSERT_FALSE(tree.top().empty()) << std::strerror(errno);
    const TempTree elsewhere;
    std::ofstream(elsewhere.top() / "a") << "a";
    const auto a = (elsewhere.top() / "a").string(), b = (elsewhere.top() / "b").string();
    std::atomic<bool> stop{false};
    std::atomic<long> renames{0};
    std::thread storm([&] {
        while (!stop) {
            ::rename(a.c_str(), b.c_str());
            ::rename(b.c_str(), a.c_str());
            renames += 2;
        }
    });
    const descriptors::Fd base(descriptors::open_file(tree.root.c_str(), O_PATH | O_DIRECTORY));
    int failed = 0;
    std::string first;
    constexpr int reads = 20000;
    for (int i = 0; i < reads; ++i) {
        const descriptors::Fd fd(descriptors::open_beneath(base.get(), "logs/latest.log", O_RDONLY));
        if (fd) continue;
        if (failed++ == 0) first = std::strerror(errno);
    }
    stop = true;
    storm.join();
    EXPECT_EQ(failed, 0) << "of " << reads << " reads beside " << renames << " renames; the first: " << first;
}

}  // namespace
