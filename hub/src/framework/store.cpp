#include "framework/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"
#include "service/json_text.hpp"

namespace device_manager::framework {

namespace fs = std::filesystem;

std::optional<fs::path> data_dir(std::string_view identifier) {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute())
        return fs::path(x) / identifier;
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share" / identifier;
    return std::nullopt;
}

namespace {

// Whether every object's keys, at any depth, stand in ascending byte order.
bool keys_ascend(const device_manager::ordered_json& v) {
    if (v.is_array()) return std::all_of(v.begin(), v.end(), keys_ascend);
    if (!v.is_object()) return true;
    const std::string* last = nullptr;
    for (const auto& [key, member] : v.get_ref<const device_manager::ordered_json::object_t&>()) {
        if (last && !(*last < key)) return false;
        if (!keys_ascend(member)) return false;
        last = &key;
    }
    return true;
}

Done failure(std::string what) { return Done::failure(std::move(what)); }

std::string errno_text(const std::string& what, const fs::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

Done write_file_atomically(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failure("cannot create " + path.parent_path().string() + ": " + ec.message());
    std::random_device rd;
    const auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(rd()));
    const int fd = descriptors::open_file(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return failure(errno_text("cannot create", tmp));
    std::size_t off = 0;
    while (off < text.size()) {
        const auto n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto e = errno_text("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return failure(e);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const auto e = errno_text("cannot flush", tmp);
        ::unlink(tmp.c_str());
        return failure(e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const auto e = errno_text("cannot replace", path);
        ::unlink(tmp.c_str());
        return failure(e);
    }
    if (const int dfd = descriptors::open_file(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::monostate{};
}

std::optional<device_manager::ordered_json> Store::get(std::string_view key) const {
    std::lock_guard lock(_mutex);
    const auto it = _data.find(key);
    if (it == _data.end()) return std::nullopt;
    return *it;
}

void Store::set(std::string key, device_manager::ordered_json value) {
    std::lock_guard lock(_mutex);
    _data[std::move(key)] = std::move(value);
}

bool Store::has(std::string_view key) const {
    std::lock_guard lock(_mutex);
    return _data.contains(key);
}

bool Store::erase(std::string_view key) {
    std::lock_guard lock(_mutex);
    const auto it = _data.find(key);
    if (it == _data.end()) return false;
    _data.erase(it);
    return true;
}

void Store::clear() {
    std::lock_guard lock(_mutex);
    _data = device_manager::ordered_json::object();
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> k;
    for (const auto& [key, v] : _data.items()) k.push_back(key);
    return k;
}

std::vector<device_manager::ordered_json> Store::values() const {
    std::lock_guard lock(_mutex);
    std::vector<device_manager::ordered_json> out;
    for (const auto& v : _data) out.push_back(v);
    return out;
}

std::size_t Store::length() const {
    std::lock_guard lock(_mutex);
    return _data.size();
}

device_manager::ordered_json Store::entries() const {
    std::lock_guard lock(_mutex);
    return _data;
}

Done Store::reload() {
    std::error_code ec;
    const auto text = descriptors::read_whole(_path, ec);
    if (!text) {
        if (ec == std::errc::no_such_file_or_directory) {
            std::lock_guard lock(_mutex);
            _data = device_manager::ordered_json::object();
            return std::monostate{};
        }
        return failure("cannot read " + _path.string() + ": " + ec.message());
    }
    auto v = json::parse_value(*text);
    if (!v) return failure(_path.string() + ": " + v.error());
    if (!v->is_object()) return failure(_path.string() + ": the store is not a JSON object");
    std::lock_guard lock(_mutex);
    _data = std::move(*v);
    return std::monostate{};
}

Done Store::save() const {
    // The lock covers the write too, so saves of one store never interleave.
    // Stored files keep their keys in byte order, whatever order they were set in.
    std::lock_guard lock(_mutex);
    constexpr auto replace = device_manager::ordered_json::error_handler_t::replace;
    // Most saves find the keys in order already: then no copy of the store is made.
    return write_file_atomically(_path, keys_ascend(_data) ? _data.dump(2, ' ', false, replace)
                                                           : json::key_ordered(_data).dump(2, ' ', false, replace));
}

Expected<std::shared_ptr<Store>> Stores::load(std::string_view name) {
    using R = Expected<std::shared_ptr<Store>>;
    if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return R::failure("invalid store name `" + std::string(name) + "`");
    std::lock_guard lock(_mutex);
    if (const auto it = _stores.find(name); it != _stores.end()) return it->second;
    auto store = std::make_shared<Store>(_dir / std::string(name));
    if (auto r = store->reload(); !r) return R::failure(r.error());
    _stores.emplace(std::string(name), store);
    return store;
}

std::shared_ptr<Store> Stores::get(std::string_view name) const {
    std::lock_guard lock(_mutex);
    const auto it = _stores.find(name);
    return it == _stores.end() ? nullptr : it->second;
}

}  // namespace device_manager::framework
