#include "hid/api/gesture_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "descriptors/descriptors.hpp"
#include "hid/dsl/condition_parser.hpp"
#include "hid/dsl/default_gestures.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/report.hpp"
#include "service/json_text.hpp"

namespace device_manager::hid::api::management {

namespace fs = std::filesystem;
using framework::Done;

namespace {

constexpr std::size_t max_name_bytes = 255;

std::string store_errno_text(int e) { return std::system_category().message(e); }

Done failed(std::string text) { return Done::failure(std::move(text)); }

template <class T>
Expected<T> fail_as(std::string prefix, const std::string& error) {
    return Expected<T>::failure(std::move(prefix) + error);
}


Expected<fs::path> named_file(framework::AppHandle& app, std::string_view filename) {
    if (auto ok = check_file_name(filename); !ok) return Expected<fs::path>::failure(ok.error());
    auto dir = gestures_dir(app);
    if (!dir) return dir;
    return *dir / std::string(filename);
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

Expected<fs::path> gestures_dir(framework::AppHandle& app) {
    auto data = app.app_data_dir();
    if (!data) return Expected<fs::path>::failure("failed to resolve app_data_dir");
    return *data / "gestures";
}

Done check_file_name(std::string_view filename) {
    if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string_view::npos ||
        filename.find('\0') != std::string_view::npos || filename.size() > max_name_bytes)
        return failed("Invalid gesture file name: " + dsl::debug_quote(filename));
    return std::monostate{};
}

Done write_file_replacing(const fs::path& path, std::string_view text, const WriteCall& write_call) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // Never a "*.json" name: the directory compile must not see it.
    const fs::path temp = dir / (std::string(".").append(path.filename().string()) + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(temp_counter.fetch_add(1)) + ".tmp");
    const int fd = descriptors::open_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return failed(store_errno_text(errno));
    const auto abandon = [&](int e) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(store_errno_text(e));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = write_call(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        if (n == 0) return abandon(EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return failed(store_errno_text(e));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return failed(store_errno_text(e));
    }
    return std::monostate{};
}

Done write_file_replacing(const fs::path& path, std::string_view text) {
    return write_file_replacing(path, text, [](int fd, const char* data, std::size_t size) {
        return ::write(fd, data, size);
    });
}

Expected<std::string> get_gestures_dir(framework::AppHandle& app) {
    auto dir = gestures_dir(app);
    if (!dir) return Expected<std::string>::failure(dir.error());
    return json::valid_utf8(dir->string());
}

Expected<std::vector<std::string>> list_gesture_files(framework::AppHandle& app) {
    using R = Expected<std::vector<std::string>>;
    auto dir = gestures_dir(app);
    if (!dir) return R::failure(dir.error());
    std::error_code ec;
    if (!fs::exists(*dir, ec)) return std::vector<std::string>{};
    fs::directory_iterator it(*dir, ec);
    if (ec) return R::failure("Failed to read gestures directory: " + ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        const auto name = p.filename().string();
        if (p.extension() == ".json" && g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
            names.push_back(name);
    }
    if (ec) return R::failure("Failed to read directory entry: " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

Expected<std::string> read_gesture_file(framework::AppHandle& app, std::string_view filename) {
    auto path = named_file(app, filename);
    if (!path) return Expected<std::string>::failure(path.error());
    auto text = dsl::read_regular_file(*path);
    if (!text) return fail_as<std::string>("Failed to read gesture file: ", text.error());
    return text;
}

Done save_gesture_file(framework::AppHandle& app, std::string_view filename, std::string_view content) {
    auto path = named_file(app, filename);
    if (!path) return failed(path.error());
    auto parsed = json::parse_value(content);
    if (!parsed) return failed("Invalid JSON: " + parsed.error());
    auto written =
        write_file_replacing(*path, parsed->is_object() ? stored_form(std::move(*parsed)) : std::string(content));
    if (!written) return failed("Failed to write gesture file: " + written.error());
    return std::monostate{};
}

Done delete_gesture_file(framework::AppHandle& app, std::string_view filename) {
    auto path = named_file(app, filename);
    if (!path) return failed(path.error());
    if (::unlink(path->c_str()) != 0) return failed("Failed to delete gesture file: " + store_errno_text(errno));
    return std::monostate{};
}

Done export_to_file(const fs::path& path, std::string_view content) {
    const auto& text = path.native();
    if (text.empty() || text.find('\0') != std::string::npos) return failed("Failed to write file: " + store_errno_text(ENOENT));
    auto written = write_file_replacing(path, content);
    if (!written) return failed("Failed to write file: " + written.error());
    return std::monostate{};
}

std::vector<std::string> validate_gestures(std::string_view content) {
    return dsl::compile_gesture_file(content).messages;
}

Expected<std::string> restore_default_gestures(framework::AppHandle& app) {
    auto dir = gestures_dir(app);
    if (!dir) return Expected<std::string>::failure(dir.error());
    std::string text = add_disclaimer(dsl::default_gestures_text());
    auto written = write_file_replacing(*dir / std::string(custom_file_name), text);
    if (!written) return fail_as<std::string>("Failed to restore defaults: ", written.error());
    return text;
}

Expected<fs::path> prepare_gestures_directory(framework::AppHandle& app) {
    auto dir = gestures_dir(app);
    if (!dir) return dir;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec || !fs::is_directory(*dir)) {
        const std::string why = ec ? ec.message() : store_errno_text(ENOTDIR);
        report(framework::LogLevel::Warn, "[DSL] Failed to create gestures directory " + dsl::debug_quote(dir->string()) + ": " + why + "\n");
        return dir;
    }
    report(framework::LogLevel::Info, "DIRECTORY: " + json::valid_utf8(dir->string()) + "\n");
    const fs::path custom = *dir / std::string(custom_file_name);
    const fs::path legacy = *dir / std::string(legacy_file_name);
    if (fs::exists(legacy, ec) && !fs::exists(custom, ec)) {
        if (::rename(legacy.c_str(), custom.c_str()) == 0)
            report(framework::LogLevel::Info, "[DSL] Migrated default.json -> custom.json\n");
        else
            report(framework::LogLevel::Warn, "[DSL] Failed to migrate default.json -> custom.json: " + store_errno_text(errno) + "\n");
    }
    if (!fs::exists(custom, ec)) {
        auto written = write_file_replacing(custom, add_disclaimer(dsl::default_gestures_text()));
        if (written)
            report(framework::LogLevel::Info, "[DSL] Created " + dsl::debug_quote(custom.string()) + " with built-in defaults\n");
        else
            report(framework::LogLevel::Warn, "[DSL] Failed to write custom.json: " + written.error() + "\n");
    }
    return dir;
}

void register_gesture_file_commands(framework::Commands& commands, framework::AppHandle& app) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    using framework::Json;
    const auto done = [](const Done& d) -> Answer {
        if (!d) return Answer::failure(d.error());
        return Json(nullptr);
    };
    commands.add_sync("get_gestures_dir", [&app](const Args&, const Invocation&) -> Answer {
        auto dir = get_gestures_dir(app);
        if (!dir) return Answer::failure(dir.error());
        return Json(*dir);
    });
    commands.add_sync("list_gesture_files", [&app](const Args&, const Invocation&) -> Answer {
        auto names = list_gesture_files(app);
        if (!names) return Answer::failure(names.error());
        return Json(*names);
    });
    commands.add_sync("read_gesture_file", [&app](const Args& args, const Invocation&) -> Answer {
        auto name = args.get<std::string>("filename");
        if (!name) return Answer::failure(name.error());
        auto text = read_gesture_file(app, *name);
        if (!text) return Answer::failure(text.error());
        return Json(*text);
    });
    commands.add_sync("save_gesture_file", [&app, done](const Args& args, const Invocation&) -> Answer {
        auto name = args.get<std::string>("filename");
        if (!name) return Answer::failure(name.error());
        auto content = args.get<std::string>("content");
        if (!content) return Answer::failure(content.error());
        return done(save_gesture_file(app, *name, *content));
    });
    commands.add_sync("delete_gesture_file", [&app, done](const Args& args, const Invocation&) -> Answer {
        auto name = args.get<std::string>("filename");
        if (!name) return Answer::failure(name.error());
        return done(delete_gesture_file(app, *name));
    });
    commands.add_sync("export_to_file", [done](const Args& args, const Invocation&) -> Answer {
        auto path = args.get<std::string>("path");
        if (!path) return Answer::failure(path.error());
        auto content = args.get<std::string>("content");
        if (!content) return Answer::failure(content.error());
        return done(export_to_file(fs::path(*path), *content));
    });
    commands.add_sync("validate_gestures", [](const Args& args, const Invocation&) -> Answer {
        auto content = args.get<std::string>("content");
        if (!content) return Answer::failure(content.error());
        auto messages = validate_gestures(*content);
        if (messages.empty()) return Json(nullptr);
        return framework::json_rejection(Json(messages));
    });
    commands.add_sync("restore_default_gestures", [&app](const Args&, const Invocation&) -> Answer {
        auto text = restore_default_gestures(app);
        if (!text) return Answer::failure(text.error());
        return Json(*text);
    });
}

}  // namespace device_manager::hid::api::management
