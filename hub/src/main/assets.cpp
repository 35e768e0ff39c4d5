#include "main/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace device_manager::assets {

const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
    const auto it = std::lower_bound(_entries.begin(), _entries.end(), key,
                                     [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != _entries.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    const auto* e = find(key);
    if (!e) return std::nullopt;
    std::string out;
    if (!brotli_decode(e->data, e->size, out)) return std::nullopt;
    return out;
}

std::vector<std::string_view> AssetTable::page_script_hashes(std::string_view) const {
    return {_hashes.begin(), _hashes.end()};
}

bool brotli_decode(const unsigned char* data, std::size_t size, std::string& out) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return false;
    out.clear();
    std::size_t avail_in = size;
    const uint8_t* next_in = data;
    std::size_t produced = 0;
    BrotliDecoderResult r;
    do {
        if (out.size() - produced < 4096) out.resize(std::max<std::size_t>(out.size() * 2, size * 3 + 4096));
        std::size_t avail_out = out.size() - produced;
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(s);
    out.resize(produced);
    // Trailing bytes after the stream count as corruption too.
    return r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
}

}  // namespace device_manager::assets
