#pragma once

// The file reads the pages may make: naming the hub's own directories, and
// listing and reading text files inside them (the log window and the
// support page read the hub's log), never anywhere else.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "main/page_facilities.hpp"

namespace device_manager::shell {

struct PageDirs {
    std::filesystem::path config, data, local_data, cache, log;
};

// The hub's directories for `identifier`, the log directory where the log writes.
PageDirs page_dirs(const std::string& identifier, const std::filesystem::path& data, const std::filesystem::path& log);

// Texts longer than this are refused whole rather than sent to a page.
inline constexpr std::uintmax_t max_page_read_bytes = 4u << 20;

// "path.resolve_directory", "fs.read_dir" and "fs.read_text_file".
std::vector<std::pair<std::string, PageFacility>> page_file_facilities(PageDirs dirs);

}  // namespace device_manager::shell
