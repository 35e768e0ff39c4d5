// A static file is decided on what is opened: a directory of the document
// root swapped for a link out of it while requests run never serves what
// lies outside.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/static_files.hpp"

namespace {

namespace fs = std::filesystem;

TEST(StaticFiles, ADirectorySwappedForALinkOutDuringARequestServesNothingOutside) {
    char pattern[] = "/tmp/korva-static-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path top(pattern);
    const fs::path root = top / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(top / "outside");
    std::ofstream(root / "sub" / "page.txt") << "inside";
    std::ofstream(top / "outside" / "page.txt") << "outside";
    // "sub" and "swap" trade places over and over: a directory of the root,
    // then a link to the directory outside.
    fs::create_directory_symlink(top / "outside", root / "swap");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE);
    });
    int inside = 0;
    int outside = 0;
    for (int i = 0; i < 20000 && outside == 0; ++i) {
        const auto file = korva::net::load_static_file(root.string(), "/sub/page.txt");
        if (file.body == "inside") ++inside;
        if (file.body == "outside") ++outside;
    }
    stop = true;
    swapper.join();
    fs::remove_all(top);

    EXPECT_EQ(outside, 0) << "the file outside the root was served (" << inside << " times the one inside)";
    EXPECT_GT(inside, 0) << "the file inside the root was never served while the swap ran";
}

}  // namespace
