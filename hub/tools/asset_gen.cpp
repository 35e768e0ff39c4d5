// Build step: turns hub/ui into the embedded asset table (every file as one
// Brotli stream with a 22-bit window, keyed by "/" + its path, sorted for
// exact-key lookup), the script hashes of every ".js", and the default window
// icon decoded to RGBA.
//   korva_hub_asset_gen OUT.cpp UI_DIR ICON_PNG
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& plain) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

void bytes(std::FILE* f, const std::string& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::fprintf(f, "%u,", static_cast<unsigned char>(data[i]));
        if (i % 24 == 23) std::fputc('\n', f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUT.cpp UI_DIR ICON_PNG\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[2];
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.emplace_back("/" + fs::relative(e.path(), root).generic_string(), e.path());
    std::sort(files.begin(), files.end());

    GError* err = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(argv[3], &err);
    if (!icon || gdk_pixbuf_get_width(icon) != 32 || gdk_pixbuf_get_height(icon) != 32 ||
        !gdk_pixbuf_get_has_alpha(icon) || gdk_pixbuf_get_rowstride(icon) != 128) {
        std::fprintf(stderr, "icon %s: not a 32 x 32 RGBA PNG\n", argv[3]);
        return 1;
    }

    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "// Generated from hub/ui by korva_hub_asset_gen; do not edit.\n"
                    "#include \"main/assets.hpp\"\n\nnamespace device_manager::assets {\nnamespace {\n");
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto plain = read_file(files[i].second);
        if (files[i].first.ends_with(".js")) hashes.push_back(script_hash(plain));
        std::fprintf(f, "const unsigned char e%zu[] = {\n", i);
        bytes(f, compress(plain));
        std::fprintf(f, "};\n");
    }
    std::fprintf(f, "const AssetEntry entries[] = {\n");
    for (std::size_t i = 0; i < files.size(); ++i)
        std::fprintf(f, "  {\"%s\", e%zu, sizeof e%zu},\n", files[i].first.c_str(), i, i);
    std::fprintf(f, "};\nconst std::string_view hashes[] = {\n");
    for (const auto& h : hashes) std::fprintf(f, "  \"%s\",\n", h.c_str());
    std::fprintf(f, "};\nconst unsigned char icon[] = {\n");
    bytes(f, std::string(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(icon)), 4096));
    std::fprintf(f, "};\n}  // namespace\n\n"
                    "AssetTable embedded_table() noexcept { return AssetTable(entries, hashes); }\n"
                    "std::span<const unsigned char, 4096> default_window_icon_rgba() noexcept {\n"
                    "    return std::span<const unsigned char, 4096>(icon, 4096);\n}\n\n"
                    "}  // namespace device_manager::assets\n");
    std::fclose(f);
    g_object_unref(icon);
    fs::rename(tmp, argv[1]);
    return 0;
}
