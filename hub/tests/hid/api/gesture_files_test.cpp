#include "hid/api/gesture_files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hid/dsl/default_gestures.hpp"
#include "hid/dsl/loader.hpp"
#include "support/log_file.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace management = device_manager::hid::api::management;
namespace dsl = device_manager::hid::dsl;
using Json = device_manager::ordered_json;
using hub_test::file_text;

// Every entry under a directory, with its bytes, for "nothing changed".
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[e.path().lexically_relative(root).string()] = e.is_regular_file() ? file_text(e.path()) : "<dir>";
    return out;
}

class GestureFiles : public ::testing::Test {
protected:
    GestureFiles() { management::register_gesture_file_commands(commands, app); }

    fs::path dir() const { return app.data() / "gestures"; }
    device_manager::framework::Answer call(const std::string& name, Json args = Json::object()) {
        return hub_test::invoke(commands, name, std::move(args));
    }
    std::string error_of(const std::string& name, Json args = Json::object()) {
        const auto a = call(name, std::move(args));
        return a ? "answered " + a->dump() : a.error();
    }
    // What the preparation at start logged: its info lines and its warnings.
    std::pair<std::string, std::string> prepare() {
        hub_test::LogFile log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(management::prepare_gestures_directory(app));
        // The hub's log has the lines; the terminal gets none.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return {log.messages("info"), log.messages("warning")};
    }

    hub_test::FakeApp app;
    device_manager::framework::Commands commands{app.runtime()};
};

TEST_F(GestureFiles, AFirstStartSeedsCustomJsonWithTheBuiltInSet) {
    const auto [out, err] = prepare();
    const auto custom = dir() / "custom.json";
    EXPECT_EQ(out, "DIRECTORY: " + dir().string() + "\n[DSL] Created \"" + custom.string() + "\" with built-in defaults\n");
    EXPECT_EQ(err, "");
    const auto text = file_text(custom);
    EXPECT_EQ(text, management::add_disclaimer(dsl::default_gestures_text()));
    EXPECT_EQ(text.rfind("{\n  \"_disclaimer\"", 0), 0u);
    EXPECT_EQ(dsl::compile_gesture_file(text).gestures.size(), 10u);
    EXPECT_EQ(*call("list_gesture_files"), Json::array({"custom.json"}));
    EXPECT_EQ(*call("get_gestures_dir"), Json(dir().string()));
    EXPECT_EQ(*call("read_gesture_file", {{"filename", "custom.json"}}), Json(text));

    // A second start leaves the file alone.
    std::ofstream(custom) << R"~({"gestures": []})~";
    const auto again = prepare();
    EXPECT_EQ(again.first, "DIRECTORY: " + dir().string() + "\n");
    EXPECT_EQ(file_text(custom), R"~({"gestures": []})~");
}

TEST_F(GestureFiles, DefaultJsonIsMigratedOnlyWhenCustomJsonIsMissing) {
    fs::create_directories(dir());
    const std::string mine = R"~({"gestures": [{"name": "mine", "trigger": "buttons.a"}]})~";
    std::ofstream(dir() / "default.json") << mine;
    const auto [out, err] = prepare();
    EXPECT_EQ(out, "DIRECTORY: " + dir().string() + "\n[DSL] Migrated default.json -> custom.json\n");
    EXPECT_EQ(file_text(dir() / "custom.json"), mine);
    EXPECT_FALSE(fs::exists(dir() / "default.json"));

    std::ofstream(dir() / "default.json") << R"~({"gestures": [{"name": "old", "trigger": "buttons.b"}]})~";
    (void)prepare();
    EXPECT_EQ(file_text(dir() / "custom.json"), mine);
    EXPECT_TRUE(fs::exists(dir() / "default.json"));
    const auto both = dsl::compile_gesture_directory(dir());
    ASSERT_EQ(both.gestures.size(), 2u);
    EXPECT_EQ(both.gestures[0].name, "mine");
    EXPECT_EQ(both.gestures[1].name, "old");
}

TEST_F(GestureFiles, ADirectoryThatCannotBeCreatedTouchesNothing) {
    std::ofstream(dir()) << "a file";
    const auto [out, err] = prepare();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "[DSL] Failed to create gestures directory \"" + dir().string() + "\": Not a directory\n");
    EXPECT_EQ(file_text(dir()), "a file");
    EXPECT_EQ(error_of("list_gesture_files"), "Failed to read gestures directory: Not a directory");
}

TEST_F(GestureFiles, SavingStoresObjectsWithTheDisclaimerAndOtherJsonUnchanged) {
    fs::create_directories(dir());
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "[]"},
        {"5", "5"},
        {R"~({"_disclaimer": "mine", "gestures": []})~",
         "{\n  \"_disclaimer\": \"" + std::string(management::disclaimer_text) + "\",\n  \"gestures\": []\n}"},
    };
    for (const auto& [content, stored] : cases) {
        EXPECT_TRUE(call("save_gesture_file", {{"filename", "a.json"}, {"content", content}})) << content;
        EXPECT_EQ(file_text(dir() / "a.json"), stored) << content;
    }
    const auto before = tree(app.data());
    const auto refused = error_of("save_gesture_file", {{"filename", "a.json"}, {"content", "{"}});
    EXPECT_EQ(refused.rfind("Invalid JSON: ", 0), 0u) << refused;
    EXPECT_EQ(tree(app.data()), before);
    // Deeper than the reader goes: refused the same way, nothing lost.
    const auto deep = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_EQ(error_of("save_gesture_file", {{"filename", "a.json"}, {"content", deep}}),
              "Invalid JSON: nesting deeper than 256 levels");
    const std::string big = "[\"" + std::string(2u << 20, 'x') + "\"]";
    EXPECT_TRUE(management::save_gesture_file(app, "big.json", big));
    std::ifstream in(dir() / "big.json", std::ios::binary);
    std::ostringstream back;
    back << in.rdbuf();
    EXPECT_TRUE(back.str() == big);

    EXPECT_TRUE(call("delete_gesture_file", {{"filename", "a.json"}}));
    EXPECT_FALSE(fs::exists(dir() / "a.json"));
    EXPECT_EQ(error_of("delete_gesture_file", {{"filename", "a.json"}}),
              "Failed to delete gesture file: No such file or directory");
    EXPECT_EQ(error_of("read_gesture_file", {{"filename", "a.json"}}),
              "Failed to read gesture file: No such file or directory");
}

TEST_F(GestureFiles, RefusedNamesTouchNoFile) {
    fs::create_directories(dir());
    std::ofstream(dir() / "custom.json") << "kept";
    std::ofstream(app.data() / "x.json") << "outside";
    const auto before = tree(app.data());
    const std::string names[] = {"", ".", "..", "a/b", "/abs.json", "../x.json", std::string("custom.json\0.txt", 16),
                                 std::string(300, 'n')};
    for (const auto& name : names) {
        std::string quoted = "\"";
        for (const char c : name) quoted += c == '\0' ? std::string("\\0") : std::string(1, c);
        const auto expected = "Invalid gesture file name: " + quoted + "\"";
        EXPECT_EQ(error_of("save_gesture_file", {{"filename", name}, {"content", "[]"}}), expected);
        EXPECT_EQ(error_of("read_gesture_file", {{"filename", name}}), expected);
        EXPECT_EQ(error_of("delete_gesture_file", {{"filename", name}}), expected);
    }
    EXPECT_EQ(tree(app.data()), before);
    const auto typed = error_of("save_gesture_file", {{"filename", 5}, {"content", "[]"}});
    EXPECT_NE(typed.find("filename"), std::string::npos) << typed;
    EXPECT_NE(typed.find("save_gesture_file"), std::string::npos) << typed;
}

TEST_F(GestureFiles, ListingKeepsValidUtf8JsonNamesInByteOrder) {
    EXPECT_EQ(*call("list_gesture_files"), Json::array());
    fs::create_directories(dir());
    for (const char* name : {"b.json", "B.json", "a.JSON", "c.txt", ".json", "\xff.json"}) std::ofstream(dir() / name) << "{}";
    fs::create_directory(dir() / "x.json");
    ASSERT_EQ(::mkfifo((dir() / "y.json").c_str(), 0600), 0);
    EXPECT_EQ(*call("list_gesture_files"), Json::array({"B.json", "b.json", "x.json", "y.json"}));
    EXPECT_EQ(error_of("read_gesture_file", {{"filename", "y.json"}}), "Failed to read gesture file: not a regular file");
    EXPECT_EQ(error_of("read_gesture_file", {{"filename", "x.json"}}), "Failed to read gesture file: not a regular file");
}

TEST_F(GestureFiles, RestoreWritesTheStoredDefaultsButNeverTheDirectory) {
    EXPECT_EQ(error_of("restore_default_gestures"), "Failed to restore defaults: No such file or directory");
    EXPECT_FALSE(fs::exists(dir()));
    fs::create_directories(dir());
    std::ofstream(dir() / "custom.json") << "mine";
    const auto answer = call("restore_default_gestures");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(management::add_disclaimer(dsl::default_gestures_text())));
    EXPECT_EQ(file_text(dir() / "custom.json"), answer->get<std::string>());
    EXPECT_EQ(tree(dir()).size(), 1u);
    EXPECT_EQ(error_of("save_gesture_file", {{"filename", "custom.json"}, {"content", "[]"}}), "answered null");
    fs::remove_all(dir());
    EXPECT_EQ(error_of("save_gesture_file", {{"filename", "custom.json"}, {"content", "[]"}}),
              "Failed to write gesture file: No such file or directory");
}

TEST_F(GestureFiles, ValidateRefusesWithTheCompilersMessagesAsAJsonList) {
    EXPECT_EQ(error_of("validate_gestures", {{"content", R"~({"gestures": []})~"}}), "answered null");
    const auto refused = device_manager::framework::rejection_value(
        error_of("validate_gestures", {{"content", R"~({"gestures": [{"name": "x", "trigger": ""}, {"name": "y", "trigger": "q"}]})~"}}));
    EXPECT_EQ(refused, Json::array({"gesture[0] \"x\": trigger: unexpected end of expression",
                                    "gesture[1] \"y\": trigger: unknown condition: q"}));
    EXPECT_EQ(device_manager::framework::rejection_value(error_of("validate_gestures", {{"content", "{}"}})),
              Json::array({"invalid JSON gesture file: missing field `gestures`"}));
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(GestureFiles, ExportWritesTheContentAsGiven) {
    hub_test::TempDir elsewhere;
    const auto target = elsewhere.path() / "mine.json";
    EXPECT_TRUE(call("export_to_file", {{"path", target.string()}, {"content", "{\"a\": 1}"}}));
    EXPECT_EQ(file_text(target), "{\"a\": 1}");
    EXPECT_TRUE(call("export_to_file", {{"path", target.string()}, {"content", "not json"}}));
    EXPECT_EQ(file_text(target), "not json");
    EXPECT_EQ(error_of("export_to_file", {{"path", (elsewhere.path() / "no" / "x").string()}, {"content", ""}}),
              "Failed to write file: No such file or directory");
    EXPECT_EQ(tree(elsewhere.path()).size(), 1u);
}

TEST(GestureFileWrites, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    hub_test::TempDir dir;
    const auto target = dir.path() / "custom.json";
    std::ofstream(target) << "old bytes";
    int calls = 0;
    const auto half_then_full = [&](int fd, const char* data, std::size_t size) -> long {
        if (calls++ == 0) return ::write(fd, data, size / 2);
        errno = ENOSPC;
        return -1;
    };
    const auto written = management::write_file_replacing(target, "new bytes, many of them", half_then_full);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No space left on device");
    EXPECT_EQ(file_text(target), "old bytes");
    EXPECT_EQ(tree(dir.path()).size(), 1u);
    EXPECT_TRUE(management::write_file_replacing(target, "new"));
    EXPECT_EQ(file_text(target), "new");
    EXPECT_EQ(tree(dir.path()).size(), 1u);
}

}  // namespace
