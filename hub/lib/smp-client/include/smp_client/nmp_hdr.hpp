#pragma once

// The SMP header and the CBOR bodies of the image group: image state (read
// and test) and image upload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "smp_client/cbor.hpp"
#include "smp_client/error.hpp"

namespace smp_client {

enum class NmpOp : std::uint8_t { Read = 0, ReadRsp = 1, Write = 2, WriteRsp = 3 };

enum class NmpGroup : std::uint16_t {
    Default = 0,
    Image = 1,
    Stat = 2,
    Config = 3,
    Log = 4,
    Crash = 5,
    Split = 6,
    Run = 7,
    Fs = 8,
    Shell = 9,
    PerUser = 64,
};

enum class NmpIdImage : std::uint8_t { State = 0, Upload = 1 };
inline constexpr std::uint8_t default_id_reset = 5;

const char* op_name(NmpOp op) noexcept;
const char* group_name(NmpGroup group) noexcept;
std::optional<NmpOp> op_from(std::uint8_t value) noexcept;
std::optional<NmpGroup> group_from(std::uint16_t value) noexcept;

struct NmpHdr {
    static constexpr std::size_t size = 8;

    NmpOp op = NmpOp::Read;
    std::uint8_t flags = 0;
    std::uint16_t len = 0;  // body bytes
    NmpGroup group = NmpGroup::Default;
    std::uint8_t seq = 0;
    std::uint8_t id = 0;

    void serialize(std::vector<std::uint8_t>& out) const;
    // Reads 8 bytes from the front of `in` and moves it past them. Fewer
    // bytes, an op above 3 or a group outside the table fail.
    static Result<NmpHdr> deserialize(std::span<const std::uint8_t>& in);
    std::string debug() const;
    bool operator==(const NmpHdr&) const = default;
};

enum class SplitStatus : std::uint8_t { NotApplicable = 0, NotMatching = 1, Matching = 2 };
const char* split_status_name(SplitStatus s) noexcept;

struct ImageStateReq {
    std::vector<std::uint8_t> hash;
    std::optional<bool> confirm;
};

struct ImageStateEntry {
    std::uint32_t image = 0;
    std::uint32_t slot = 0;
    std::string version;
    std::vector<std::uint8_t> hash;
    bool bootable = false;
    bool pending = false;
    bool confirmed = false;
    bool active = false;
    bool permanent = false;
    bool operator==(const ImageStateEntry&) const = default;
};

struct ImageStateRsp {
    std::vector<ImageStateEntry> images;
    std::optional<SplitStatus> split_status;
    bool operator==(const ImageStateRsp&) const = default;
};

struct ImageUploadReq {
    std::vector<std::uint8_t> data;
    std::uint8_t image_num = 0;
    std::optional<std::uint32_t> len;
    std::uint32_t off = 0;
    std::optional<std::vector<std::uint8_t>> data_sha;
    std::optional<bool> upgrade;
    bool operator==(const ImageUploadReq&) const = default;
    std::string debug() const;
};

std::vector<std::uint8_t> encode(const ImageStateReq& req);
std::vector<std::uint8_t> encode(const ImageStateRsp& rsp);
std::vector<std::uint8_t> encode(const ImageUploadReq& req);

// Decode errors name what failed ("missing field `images`", "duplicate field
// `data`", "invalid type: ...", ...).
Result<ImageStateRsp> decode_image_state_rsp(std::span<const std::uint8_t> body);
Result<ImageStateRsp> decode_image_state_rsp(const cbor::Value& body);
Result<ImageUploadReq> decode_image_upload_req(std::span<const std::uint8_t> body);
Result<ImageUploadReq> decode_image_upload_req(const cbor::Value& body);

}  // namespace smp_client
