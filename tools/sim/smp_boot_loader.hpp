#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/scripted_device.hpp"

namespace korva::sim {

// A grip's MCUboot boot loader serving SMP on its console, on a pty: base64
// console lines, length- and CRC-checked frames and the CBOR bodies of the
// image list, upload, test and the reset, all encoded here byte by byte,
// independently of the hub's client. It stores an uploaded image at the
// offsets it is sent and answers with the offset it wants next.
class smp_boot_loader {
public:
    struct image_entry {
        std::uint32_t image = 0;
        std::uint32_t slot = 0;
        std::string version = "1.0.0";
        bytes hash;
        bool bootable = true;
        bool pending = false;
        bool confirmed = true;
        bool active = true;
        bool permanent = false;
    };
    // One upload request as received.
    struct upload_request {
        std::uint32_t off = 0;
        std::size_t data_size = 0;
        std::optional<std::uint32_t> len;
        std::optional<bytes> sha;
        std::optional<std::uint32_t> image;
    };
    struct test_request {
        bytes hash;
        std::optional<bool> confirm;
    };

    // What the next reply does instead of answering normally.
    struct fault {
        enum class kind {
            none,              // a normal answer, to space faults out
            drop,              // no answer
            corrupt_length,    // the frame's length field one less
            corrupt_checksum,  // one bit of the checksum flipped
            wrong_seq,
            wrong_op,          // a read's answer to a write and the other way round
            wrong_group,
            left_over,         // a stray line after the answer
            rc,                // "rc" = code in the answer
            endless_line,      // the first marker, then `count` base64 bytes and no newline
            custom,            // `bytes_for(seq)` as they stand
        };
        fault(kind what_ = kind::drop, std::int64_t code_ = 0, std::size_t count_ = 0,
              std::function<bytes(std::uint8_t seq)> bytes_for_ = {})
            : what(what_), code(code_), count(count_), bytes_for(std::move(bytes_for_)) {}
        kind what;
        std::int64_t code;
        std::size_t count;
        std::function<bytes(std::uint8_t seq)> bytes_for;
    };

    smp_boot_loader();

    const std::string& path() const noexcept { return _device.path(); }
    scripted_device& device() noexcept { return _device; }

    void set_images(std::vector<image_entry> images);
    // Line length of the answers (text per line: 4 less); default 128.
    void set_line_length(std::size_t n);
    // Every later answer comes this long after its request.
    void set_reply_delay(std::chrono::milliseconds delay);
    // Where an upload goes on after a chunk: (off, data bytes, total) to the
    // offset answered. Default: past the chunk, at most the total.
    void set_offset_answer(std::function<std::uint32_t(std::uint32_t, std::size_t, std::uint32_t)> answer);
    // The next answers, in order, each for one request.
    void script_fault(fault f);

    bytes image() const;
    std::vector<upload_request> uploads() const;
    std::vector<test_request> tests() const;
    std::size_t resets() const;
    std::size_t lists() const;
    // Requests whose frame could not be taken apart.
    std::size_t rejected() const;

    // Console framing of the host's requests: the size of the complete
    // request at the front, 0 while more is needed.
    static std::size_t frame(std::span<const std::uint8_t> input);
    static std::string base64(const bytes& data);
    static std::optional<bytes> unbase64(std::string_view text);
    static std::uint16_t crc(const bytes& data, std::size_t from, std::size_t to);

private:
    response answer(std::span<const std::uint8_t> message);
    bytes reply_lines(const bytes& frame) const;

    mutable std::mutex _mutex;
    std::vector<image_entry> _images;
    std::size_t _line_length = 128;
    std::chrono::milliseconds _delay{0};
    std::function<std::uint32_t(std::uint32_t, std::size_t, std::uint32_t)> _offset_answer;
    std::deque<fault> _faults;
    bytes _image;
    std::uint32_t _total = 0;
    std::vector<upload_request> _uploads;
    std::vector<test_request> _tests;
    std::size_t _resets = 0;
    std::size_t _lists = 0;
    std::size_t _rejected = 0;
    scripted_device _device;
};

}  // namespace korva::sim
