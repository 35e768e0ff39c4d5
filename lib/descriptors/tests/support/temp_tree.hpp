#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace descriptors_test {

// A private directory under /tmp, removed with its owner; empty where none
// could be made.
class TempTree {
public:
    TempTree() {
        char pattern[] = "/tmp/korva-descriptors-XXXXXX";
        if (::mkdtemp(pattern)) _top = pattern;
    }
    ~TempTree() {
        std::error_code ignored;
        if (!_top.empty()) std::filesystem::remove_all(_top, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    const std::filesystem::path& top() const { return _top; }

private:
    std::filesystem::path _top;
};

// The whole file; empty where it cannot be read.
inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace descriptors_test
