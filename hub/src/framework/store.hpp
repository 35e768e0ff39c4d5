#pragma once

// JSON key-value store files in the application data directory, one object
// per file and one store per name in a process; every operation is
// serialised, and a save replaces the file atomically.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::framework {

using Done = Expected<std::monostate>;

// XDG_DATA_HOME when it is absolute, else HOME/.local/share; plus the identifier.
std::optional<std::filesystem::path> data_dir(std::string_view identifier);

// Writes `text` to `path` through a temporary file, fsync and rename.
Done write_file_atomically(const std::filesystem::path& path, std::string_view text);

class Store {
public:
    explicit Store(std::filesystem::path path) : _path(std::move(path)) {}

    std::optional<device_manager::ordered_json> get(std::string_view key) const;
    void set(std::string key, device_manager::ordered_json value);
    bool has(std::string_view key) const;
    bool erase(std::string_view key);
    void clear();
    std::vector<std::string> keys() const;
    std::vector<device_manager::ordered_json> values() const;
    std::size_t length() const;
    device_manager::ordered_json entries() const;  // the whole object

    // Reads the file again; a missing file is an empty store.
    Done reload();
    Done save() const;
    const std::filesystem::path& path() const noexcept { return _path; }

private:
    std::filesystem::path _path;
    mutable std::mutex _mutex;
    device_manager::ordered_json _data = device_manager::ordered_json::object();
};

class Stores {
public:
    explicit Stores(std::filesystem::path dir) : _dir(std::move(dir)) {}

    // The one store of this name, read from its file on first use. Names
    // with "/", "..", NUL or nothing are refused; so is a file that is not a
    // JSON object, which is then never overwritten.
    Expected<std::shared_ptr<Store>> load(std::string_view name);
    std::shared_ptr<Store> get(std::string_view name) const;
    const std::filesystem::path& dir() const noexcept { return _dir; }

private:
    std::filesystem::path _dir;
    mutable std::mutex _mutex;
    std::map<std::string, std::shared_ptr<Store>, std::less<>> _stores;
};

}  // namespace device_manager::framework
