#include "framework/autostart.hpp"

#include <cstdlib>
#include <system_error>

namespace device_manager::framework {

namespace {

constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";

std::optional<std::string> exec_word(const std::string& word) {
    if (word.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    std::string out;
    const bool quote = word.empty() || word.find_first_of(reserved) != std::string::npos;
    if (quote) out += '"';
    for (const char c : word) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Inside quotes these take a backslash; the string escape then doubles every backslash.
        if (quote && (c == '"' || c == '`' || c == '$')) out += "\\\\";
        else if (c == '\\') out += quote ? "\\\\\\\\" : "\\\\";
        if (c != '\\') out += c;
    }
    if (quote) out += '"';
    return out;
}

}  // namespace

std::optional<std::string> desktop_exec(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        auto q = exec_word(w);
        if (!q) return std::nullopt;
        if (!out.empty()) out += ' ';
        out += *q;
    }
    return out;
}

std::optional<std::filesystem::path> Autostart::dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && std::filesystem::path(x).is_absolute())
        return std::filesystem::path(x) / "autostart";
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config" / "autostart";
    return std::nullopt;
}

Done Autostart::enable() const {
    const auto d = dir();
    if (!d) return Done::failure("no autostart directory: neither XDG_CONFIG_HOME nor HOME is set");
    std::vector<std::string> words{exec.string()};
    words.insert(words.end(), args.begin(), args.end());
    const auto line = desktop_exec(words);
    if (!line) return Done::failure("the program's path cannot be written in a desktop entry");
    std::error_code ec;
    std::filesystem::create_directories(*d, ec);
    if (ec) return Done::failure("cannot create " + d->string() + ": " + ec.message());
    const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + *line +
                             "\nStartupNotify=false\nTerminal=false\n";
    return write_file_atomically(*d / file_name, text);
}

Done Autostart::disable() const {
    const auto d = dir();
    if (!d) return Done::failure("no autostart directory: neither XDG_CONFIG_HOME nor HOME is set");
    std::error_code ec;
    std::filesystem::remove(*d / file_name, ec);
    if (ec) return Done::failure("cannot remove " + (*d / file_name).string() + ": " + ec.message());
    return std::monostate{};
}

Expected<bool> Autostart::is_enabled() const {
    const auto d = dir();
    if (!d) return Expected<bool>::failure("no autostart directory: neither XDG_CONFIG_HOME nor HOME is set");
    std::error_code ec;
    const bool there = std::filesystem::exists(*d / file_name, ec);
    if (ec) return Expected<bool>::failure(ec.message());
    return there;
}

}  // namespace device_manager::framework
