#include "hid/api/gesture_files.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "hid/dsl/loader.hpp"
#include "support/fake_app.hpp"

namespace {

namespace management = device_manager::hid::api::management;
namespace dsl = device_manager::hid::dsl;

// A compile of the directory racing the saves sees one whole file or the
// other, never a truncated one.
TEST(GestureFileSaves, ACompileNeverSeesAHalfWrittenFile) {
    hub_test::FakeApp app;
    const auto dir = app.data() / "gestures";
    std::filesystem::create_directories(dir);
    // Stored as written (not an object), so a save costs one parse.
    const auto file_of = [](char fill) { return "[\"" + std::string(1u << 20, fill) + "\"]"; };
    const std::string texts[] = {file_of('a'), file_of('b')};
    ASSERT_TRUE(management::save_gesture_file(app, "custom.json", texts[0]));

    std::atomic<bool> saving{true};
    std::atomic<int> compiles{0}, broken{0};
    std::thread reader([&] {
        while (saving.load() || compiles.load() == 0) {
            const auto r = dsl::compile_gesture_directory(dir);
            // A whole file is a record of the wrong type; a cut one a syntax error.
            if (r.messages.size() != 1 || r.messages[0].find("found an array") == std::string::npos) ++broken;
            ++compiles;
        }
    });
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(management::save_gesture_file(app, "custom.json", texts[k % 2]));
    saving = false;
    reader.join();
    EXPECT_EQ(broken.load(), 0) << "of " << compiles.load() << " compiles";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

}  // namespace
