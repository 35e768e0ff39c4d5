#include "smp_client/image.hpp"

#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "descriptors/descriptors.hpp"
#include "smp_client/stat.hpp"
#include "smp_client/util.hpp"

namespace smp_client::image {

namespace {

constexpr std::string_view target = "smp_client::image";

// Past this many acknowledged requests per request the file needs, the
// device is sending the upload round in circles.
constexpr std::size_t progress_bound = 4;

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::FILE* f = descriptors::open_stream(path.c_str(), "rb");
    if (!f) return unexpected(error(path + ": " + std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (n < sizeof buffer) break;
    }
    const bool failed = std::ferror(f) != 0;
    const int e = errno;
    std::fclose(f);
    if (failed) return unexpected(error(path + ": " + std::strerror(e)));
    return bytes;
}

}  // namespace

Result<ImageStateRsp> list(Transport& transport) {
    log(Level::Info, target, "send image list request");
    const auto body = util::empty_cbor_body();
    auto reply = transport.transceive(NmpOp::Read, NmpGroup::Image, static_cast<std::uint8_t>(NmpIdImage::State), body);
    if (!reply) return unexpected(std::move(reply).error());
    auto state = decode_image_state_rsp(reply->body);
    if (!state) return unexpected(error("unexpected answer from device | " + state.error().message));
    return state;
}

Result<> test(Transport& transport, std::span<const std::uint8_t> hash, std::optional<bool> confirm) {
    log(Level::Info, target, "set image pending request");
    const auto body = encode(ImageStateReq{{hash.begin(), hash.end()}, confirm});
    auto reply = transport.transceive(NmpOp::Write, NmpGroup::Image, static_cast<std::uint8_t>(NmpIdImage::State), body);
    if (!reply) return unexpected(std::move(reply).error());
    if (auto rc = util::check_rc(reply->body); !rc) return rc;
    if (log_enabled(Level::Debug, target)) log(Level::Debug, target, cbor::to_json(reply->body, false));
    return {};
}

std::uint8_t image_for(const std::string& path, std::uint8_t image_num) {
    // The file's own name only: a directory's name says nothing of the image.
    std::string name = std::filesystem::path(path).filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("slot1") != std::string::npos) image_num = 1;
    if (name.find("slot3") != std::string::npos) image_num = 3;
    return image_num;
}

Result<> upload_image(Transport& transport, const std::string& path, std::uint8_t image_num, std::uint32_t retries,
                      std::uint32_t chunk_timeout_ms, const Progress& progress) {
    log(Level::Info, target, "upload file: " + path);
    image_num = image_for(path, image_num);
    log(Level::Info, target, "flashing to slot " + std::to_string(image_num));

    auto file = read_file(path);
    if (!file) return unexpected(std::move(file).error());
    const std::vector<std::uint8_t>& bytes = *file;
    const std::size_t length = bytes.size();
    if (length > 0xFFFFFFFFu) return unexpected(error(path + ": larger than an upload can announce"));
    log(Level::Info, target, std::to_string(length) + " bytes to transfer");

    const std::size_t chunk = transport.mtu();
    const std::size_t needed = chunk == 0 ? 1 : (length + chunk - 1) / chunk;
    const auto started = std::chrono::steady_clock::now();
    std::size_t offset = 0, sent = 0, acknowledged = 0;
    const bool debug = log_enabled(Level::Debug, target);

    while (offset < length) {
        std::uint32_t budget = retries;
        const std::size_t n = std::min(chunk, length - offset);
        ImageUploadReq req;
        req.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
        req.image_num = image_num;
        req.off = static_cast<std::uint32_t>(offset);
        for (;;) {
            if (offset == 0) {
                req.len = static_cast<std::uint32_t>(length);
                std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
                SHA256(bytes.data(), bytes.size(), digest.data());
                req.data_sha = std::move(digest);
            }
            if (debug) log(Level::Debug, target, "req: " + req.debug());
            const auto body = encode(req);
            ++sent;
            auto reply = transport.transceive(NmpOp::Write, NmpGroup::Image, static_cast<std::uint8_t>(NmpIdImage::Upload), body);
            if (reply) {
                if (debug) log(Level::Debug, target, "response_body: " + cbor::to_json(reply->body));
                if (auto rc = util::check_rc(reply->body); !rc) return rc;
                std::size_t next = offset;
                if (const cbor::Value* off = util::integer_entry(reply->body, "off");
                    off && off->kind() == cbor::Value::Kind::Unsigned)
                    next = static_cast<std::size_t>(off->raw());
                if (next == offset) return unexpected(error("wrong offset received"));
                offset = next;
                break;
            }
            if (budget == 0) return unexpected(std::move(reply).error());
            --budget;
            log(Level::Warn, target,
                "missed answer (off=" + std::to_string(offset) + "), retries left: " + std::to_string(budget));
            if (progress && offset == 0) progress(0, length);
        }
        if (progress) progress(offset, length);
        ++acknowledged;
        if (offset >= length) break;
        if (acknowledged > progress_bound * needed) return unexpected(error("upload is not progressing"));
        if (auto r = transport.set_timeout(std::chrono::milliseconds(chunk_timeout_ms)); !r) return r;
    }

    log(Level::Info, target, "upload took " + stat::format_duration(std::chrono::steady_clock::now() - started));
    if (acknowledged < sent)
        log(Level::Warn, target,
            "upload packet loss " + std::to_string(stat::packet_loss_percent(sent, acknowledged)) + "%");
    return {};
}

}  // namespace smp_client::image
