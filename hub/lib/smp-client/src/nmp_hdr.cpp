#include "smp_client/nmp_hdr.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "smp_client/util.hpp"

namespace smp_client {

using cbor::Value;
using Kind = cbor::Value::Kind;

const char* op_name(NmpOp op) noexcept {
    switch (op) {
        case NmpOp::Read: return "Read";
        case NmpOp::ReadRsp: return "ReadRsp";
        case NmpOp::Write: return "Write";
        case NmpOp::WriteRsp: return "WriteRsp";
    }
    return "?";
}

const char* group_name(NmpGroup group) noexcept {
    switch (group) {
        case NmpGroup::Default: return "Default";
        case NmpGroup::Image: return "Image";
        case NmpGroup::Stat: return "Stat";
        case NmpGroup::Config: return "Config";
        case NmpGroup::Log: return "Log";
        case NmpGroup::Crash: return "Crash";
        case NmpGroup::Split: return "Split";
        case NmpGroup::Run: return "Run";
        case NmpGroup::Fs: return "Fs";
        case NmpGroup::Shell: return "Shell";
        case NmpGroup::PerUser: return "PerUser";
    }
    return "?";
}

std::optional<NmpOp> op_from(std::uint8_t value) noexcept {
    if (value > 3) return std::nullopt;
    return static_cast<NmpOp>(value);
}

std::optional<NmpGroup> group_from(std::uint16_t value) noexcept {
    if (value > 9 && value != 64) return std::nullopt;
    return static_cast<NmpGroup>(value);
}

void NmpHdr::serialize(std::vector<std::uint8_t>& out) const {
    const auto g = static_cast<std::uint16_t>(group);
    out.insert(out.end(), {static_cast<std::uint8_t>(op), flags, static_cast<std::uint8_t>(len >> 8),
                           static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(g >> 8),
                           static_cast<std::uint8_t>(g), seq, id});
}

Result<NmpHdr> NmpHdr::deserialize(std::span<const std::uint8_t>& in) {
    if (in.size() < size) return unexpected(error("failed to fill whole buffer"));
    const auto op = op_from(in[0]);
    if (!op) return unexpected(error("malformed reply: unknown op " + std::to_string(in[0])));
    const auto g = static_cast<std::uint16_t>((in[4] << 8) | in[5]);
    const auto group = group_from(g);
    if (!group) return unexpected(error("malformed reply: unknown group " + std::to_string(g)));
    NmpHdr h{*op, in[1], static_cast<std::uint16_t>((in[2] << 8) | in[3]), *group, in[6], in[7]};
    in = in.subspan(size);
    return h;
}

std::string NmpHdr::debug() const {
    return std::string("NmpHdr { op: ") + op_name(op) + ", flags: " + std::to_string(flags) +
           ", len: " + std::to_string(len) + ", group: " + group_name(group) + ", seq: " + std::to_string(seq) +
           ", id: " + std::to_string(id) + " }";
}

const char* split_status_name(SplitStatus s) noexcept {
    switch (s) {
        case SplitStatus::NotApplicable: return "NotApplicable";
        case SplitStatus::NotMatching: return "NotMatching";
        case SplitStatus::Matching: return "Matching";
    }
    return "?";
}

std::string ImageUploadReq::debug() const {
    std::string s = "ImageUploadReq { data: " + std::to_string(data.size()) +
                    " bytes, image_num: " + std::to_string(image_num) + ", len: ";
    s += len ? std::to_string(*len) : "none";
    s += ", off: " + std::to_string(off) + ", data_sha: ";
    s += data_sha ? util::hex(*data_sha) : "none";
    s += ", upgrade: ";
    s += upgrade ? (*upgrade ? "true" : "false") : "none";
    return s + " }";
}

// Writing.

std::vector<std::uint8_t> encode(const ImageStateReq& req) {
    std::vector<std::uint8_t> out;
    cbor::write_head(5, req.confirm ? 2 : 1, out);
    cbor::write_text("hash", out);
    cbor::write_bytes(req.hash, out);
    if (req.confirm) {
        cbor::write_text("confirm", out);
        cbor::write_bool(*req.confirm, out);
    }
    return out;
}

std::vector<std::uint8_t> encode(const ImageStateRsp& rsp) {
    std::vector<std::uint8_t> out;
    cbor::write_head(5, rsp.split_status ? 2 : 1, out);
    cbor::write_text("images", out);
    cbor::write_head(4, rsp.images.size(), out);
    for (const ImageStateEntry& e : rsp.images) {
        cbor::write_head(5, 9, out);
        cbor::write_text("image", out);
        cbor::write_head(0, e.image, out);
        cbor::write_text("slot", out);
        cbor::write_head(0, e.slot, out);
        cbor::write_text("version", out);
        cbor::write_text(e.version, out);
        cbor::write_text("hash", out);
        cbor::write_bytes(e.hash, out);
        const std::array<std::pair<const char*, bool>, 5> flags{{{"bootable", e.bootable},
                                                                  {"pending", e.pending},
                                                                  {"confirmed", e.confirmed},
                                                                  {"active", e.active},
                                                                  {"permanent", e.permanent}}};
        for (const auto& [name, flag] : flags) {
            cbor::write_text(name, out);
            cbor::write_bool(flag, out);
        }
    }
    if (rsp.split_status) {
        cbor::write_text("splitStatus", out);
        cbor::write_text(split_status_name(*rsp.split_status), out);
    }
    return out;
}

std::vector<std::uint8_t> encode(const ImageUploadReq& req) {
    std::vector<std::uint8_t> out;
    cbor::write_head(5, 3 + (req.len ? 1 : 0) + (req.data_sha ? 1 : 0) + (req.upgrade ? 1 : 0), out);
    cbor::write_text("data", out);
    cbor::write_bytes(req.data, out);
    cbor::write_text("image", out);
    cbor::write_head(0, req.image_num, out);
    if (req.len) {
        cbor::write_text("len", out);
        cbor::write_head(0, *req.len, out);
    }
    cbor::write_text("off", out);
    cbor::write_head(0, req.off, out);
    if (req.data_sha) {
        cbor::write_text("sha", out);
        cbor::write_bytes(*req.data_sha, out);
    }
    if (req.upgrade) {
        cbor::write_text("upgrade", out);
        cbor::write_bool(*req.upgrade, out);
    }
    return out;
}

// Reading.

namespace {

template <class T>
using R = Result<T>;

Error missing(std::string_view field) { return error("missing field `" + std::string(field) + "`"); }
Error duplicate(std::string_view field) { return error("duplicate field `" + std::string(field) + "`"); }
Error invalid_type(const Value& found, std::string_view expected) {
    return error(std::string("invalid type: ") + cbor::kind_name(found.kind()) + ", expected " + std::string(expected));
}
std::string integer_text(const Value& v) {
    if (v.kind() == Kind::Unsigned) return std::to_string(v.raw());
    if (v.raw() == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
    return "-" + std::to_string(v.raw() + 1);
}
Error invalid_value(const Value& v, std::string_view expected) {
    return error("invalid value: integer `" + integer_text(v) + "`, expected " + std::string(expected));
}
Error invalid_length(std::size_t n, std::string_view expected) {
    return error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
Error trailing(std::size_t n, std::string_view record) {
    return error("trailing data: " + std::to_string(n) + " elements for " + std::string(record));
}

// The field a key names, -1 for a key to skip.
R<int> field_of(const Value& key, std::span<const std::string_view> names) {
    const Value& k = key.untagged();
    switch (k.kind()) {
        case Kind::Text:
        case Kind::Bytes: {
            const std::string_view name =
                k.kind() == Kind::Text ? std::string_view(k.as_text())
                                       : std::string_view(reinterpret_cast<const char*>(k.as_bytes().data()),
                                                          k.as_bytes().size());
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == name) return static_cast<int>(i);
            return -1;
        }
        case Kind::Unsigned: return k.raw() < names.size() ? static_cast<int>(k.raw()) : -1;
        default: return unexpected(invalid_type(k, "a field name or index"));
    }
}

template <class T>
R<T> unsigned_value(const Value& value, std::string_view expected) {
    const Value& v = value.untagged();
    if (v.kind() == Kind::Negative) return unexpected(invalid_value(v, expected));
    if (v.kind() != Kind::Unsigned) return unexpected(invalid_type(v, expected));
    if (v.raw() > std::numeric_limits<T>::max()) return unexpected(invalid_value(v, expected));
    return static_cast<T>(v.raw());
}

R<bool> bool_value(const Value& value) {
    const Value& v = value.untagged();
    if (v.kind() != Kind::Bool) return unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
}

R<std::vector<std::uint8_t>> bytes_value(const Value& value) {
    const Value& v = value.untagged();
    if (v.kind() != Kind::Bytes) return unexpected(invalid_type(v, "a byte string"));
    return v.as_bytes();
}

R<std::string> text_value(const Value& value) {
    const Value& v = value.untagged();
    if (v.kind() != Kind::Text) return unexpected(invalid_type(v, "a text string"));
    return v.as_text();
}

bool is_null(const Value& value) { return value.untagged().kind() == Kind::Null; }

// Walks a record given as a map or an array: `set(index, value)` for each
// field, with duplicates refused; returns which fields were given.
template <class Set>
R<std::vector<bool>> read_fields(const Value& record, std::span<const std::string_view> names,
                                 std::string_view record_name, Set&& set) {
    std::vector<bool> given(names.size(), false);
    const Value& r = record.untagged();
    if (r.kind() == Kind::Map) {
        for (const auto& [key, value] : r.entries()) {
            auto field = field_of(key, names);
            if (!field) return unexpected(std::move(field).error());
            if (*field < 0) continue;
            const auto i = static_cast<std::size_t>(*field);
            if (given[i]) return unexpected(duplicate(names[i]));
            given[i] = true;
            if (auto ok = set(i, value); !ok) return unexpected(std::move(ok).error());
        }
        return given;
    }
    if (r.kind() == Kind::Array) {
        if (r.items().size() > names.size()) return unexpected(trailing(r.items().size(), record_name));
        for (std::size_t i = 0; i < r.items().size(); ++i) {
            given[i] = true;
            if (auto ok = set(i, r.items()[i]); !ok) return unexpected(std::move(ok).error());
        }
        return given;
    }
    return unexpected(invalid_type(r, std::string(record_name)));
}

constexpr std::array<std::string_view, 3> split_names{"NotApplicable", "NotMatching", "Matching"};

R<SplitStatus> split_variant(const Value& value) {
    const Value& v = value.untagged();
    if (v.kind() == Kind::Unsigned) {
        if (v.raw() > 2) return unexpected(invalid_value(v, "variant index 0 <= i < 3"));
        return static_cast<SplitStatus>(v.raw());
    }
    if (v.kind() == Kind::Text || v.kind() == Kind::Bytes) {
        const std::string_view name =
            v.kind() == Kind::Text ? std::string_view(v.as_text())
                                   : std::string_view(reinterpret_cast<const char*>(v.as_bytes().data()), v.as_bytes().size());
        for (std::size_t i = 0; i < split_names.size(); ++i)
            if (split_names[i] == name) return static_cast<SplitStatus>(i);
        return unexpected(error("unknown variant `" + std::string(name) +
                                "`, expected one of `NotApplicable`, `NotMatching`, `Matching`"));
    }
    return unexpected(invalid_type(v, "enum SplitStatus"));
}

R<SplitStatus> split_status(const Value& value) {
    const Value& v = value.untagged();
    if (v.kind() == Kind::Map && v.entries().size() == 1 && is_null(v.entries().front().second))
        return split_variant(v.entries().front().first);
    if (v.kind() == Kind::Array && v.items().size() == 2 && is_null(v.items()[1])) return split_variant(v.items()[0]);
    if (v.kind() == Kind::Map || v.kind() == Kind::Array) return unexpected(invalid_type(v, "enum SplitStatus"));
    return split_variant(v);
}

constexpr std::array<std::string_view, 9> entry_names{"image",     "slot",   "version",  "hash",     "bootable",
                                                      "pending",   "confirmed", "active", "permanent"};

R<ImageStateEntry> image_state_entry(const Value& value) {
    ImageStateEntry e;
    auto given = read_fields(value, entry_names, "struct ImageStateEntry", [&e](std::size_t i, const Value& v) -> R<Ok> {
        switch (i) {
            case 0:
            case 1: {
                auto n = unsigned_value<std::uint32_t>(v, "u32");
                if (!n) return unexpected(std::move(n).error());
                (i == 0 ? e.image : e.slot) = *n;
                return Ok{};
            }
            case 2: {
                auto t = text_value(v);
                if (!t) return unexpected(std::move(t).error());
                e.version = std::move(t).value();
                return Ok{};
            }
            case 3: {
                auto b = bytes_value(v);
                if (!b) return unexpected(std::move(b).error());
                e.hash = std::move(b).value();
                return Ok{};
            }
            default: {
                auto b = bool_value(v);
                if (!b) return unexpected(std::move(b).error());
                bool* flags[] = {&e.bootable, &e.pending, &e.confirmed, &e.active, &e.permanent};
                *flags[i - 4] = *b;
                return Ok{};
            }
        }
    });
    if (!given) return unexpected(std::move(given).error());
    if (value.untagged().kind() == Kind::Array) {
        const std::size_t n = value.untagged().items().size();
        if (n < 3) return unexpected(invalid_length(n, "struct ImageStateEntry with 9 elements"));
        return e;
    }
    if (!(*given)[1]) return unexpected(missing("slot"));
    if (!(*given)[2]) return unexpected(missing("version"));
    return e;
}

constexpr std::array<std::string_view, 2> rsp_names{"images", "splitStatus"};

constexpr std::array<std::string_view, 6> upload_names{"data", "image", "len", "off", "sha", "upgrade"};

}  // namespace

Result<ImageStateRsp> decode_image_state_rsp(const cbor::Value& body) {
    ImageStateRsp rsp;
    auto given = read_fields(body, rsp_names, "struct ImageStateRsp", [&rsp](std::size_t i, const Value& v) -> R<Ok> {
        if (i == 0) {
            const Value& a = v.untagged();
            if (a.kind() != Kind::Array) return unexpected(invalid_type(a, "a sequence"));
            rsp.images.reserve(a.items().size());
            for (const Value& item : a.items()) {
                auto e = image_state_entry(item);
                if (!e) return unexpected(std::move(e).error());
                rsp.images.push_back(std::move(e).value());
            }
            return Ok{};
        }
        if (is_null(v)) return Ok{};
        auto s = split_status(v);
        if (!s) return unexpected(std::move(s).error());
        rsp.split_status = *s;
        return Ok{};
    });
    if (!given) return unexpected(std::move(given).error());
    if (body.untagged().kind() == Kind::Array && body.untagged().items().size() < 2)
        return unexpected(invalid_length(body.untagged().items().size(), "struct ImageStateRsp with 2 elements"));
    if (!(*given)[0]) return unexpected(missing("images"));
    return rsp;
}

Result<ImageStateRsp> decode_image_state_rsp(std::span<const std::uint8_t> body) {
    auto v = cbor::decode(body);
    if (!v) return unexpected(std::move(v).error());
    return decode_image_state_rsp(*v);
}

Result<ImageUploadReq> decode_image_upload_req(const cbor::Value& body) {
    ImageUploadReq req;
    auto given = read_fields(body, upload_names, "struct ImageUploadReq", [&req](std::size_t i, const Value& v) -> R<Ok> {
        switch (i) {
            case 0:
            case 4: {
                if (i == 4 && is_null(v)) return Ok{};
                auto b = bytes_value(v);
                if (!b) return unexpected(std::move(b).error());
                if (i == 0)
                    req.data = std::move(b).value();
                else
                    req.data_sha = std::move(b).value();
                return Ok{};
            }
            case 1: {
                auto n = unsigned_value<std::uint8_t>(v, "u8");
                if (!n) return unexpected(std::move(n).error());
                req.image_num = *n;
                return Ok{};
            }
            case 2:
            case 3: {
                if (i == 2 && is_null(v)) return Ok{};
                auto n = unsigned_value<std::uint32_t>(v, "u32");
                if (!n) return unexpected(std::move(n).error());
                if (i == 2)
                    req.len = *n;
                else
                    req.off = *n;
                return Ok{};
            }
            default: {
                if (is_null(v)) return Ok{};
                auto b = bool_value(v);
                if (!b) return unexpected(std::move(b).error());
                req.upgrade = *b;
                return Ok{};
            }
        }
    });
    if (!given) return unexpected(std::move(given).error());
    if (body.untagged().kind() == Kind::Array && body.untagged().items().size() < 3)
        return unexpected(invalid_length(body.untagged().items().size(), "struct ImageUploadReq with 6 elements"));
    if (!(*given)[0]) return unexpected(missing("data"));
    if (!(*given)[1]) return unexpected(missing("image"));
    return req;
}

Result<ImageUploadReq> decode_image_upload_req(std::span<const std::uint8_t> body) {
    auto v = cbor::decode(body);
    if (!v) return unexpected(std::move(v).error());
    return decode_image_upload_req(*v);
}

}  // namespace smp_client
