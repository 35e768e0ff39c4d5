// links: service
// A pairing sequencer over a fake link, driven by frames, port losses, port
// availability and time steps the input chooses. Checks: no crash, at most
// one finished report per run, no request index 0.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/log.hpp"
#include "devices/wireless_sarn_grip_radio_pairing.hpp"

namespace {

using namespace korva::devices::wireless_sarn_grip_radio_pairing;
namespace wsg = korva::protocol::wsg_pairing;

class fake_link final : public wsg::pairing_io {
public:
    std::array<bool, 2> opened{};
    std::array<bool, 2> available{true, true};
    std::uint8_t last_index = 0;

    bool open(port_role r) override {
        if (!available[i(r)]) return false;
        opened[i(r)] = true;
        return true;
    }
    void close(port_role r) override { opened[i(r)] = false; }
    bool is_open(port_role r) const override { return opened[i(r)]; }
    bool send(port_role r, std::span<const std::uint8_t> bytes) override {
        wsg::frame_reader reader;
        for (const auto& f : reader.feed(bytes)) {
            if (f.index == 0) std::abort();
            last_index = f.index;
        }
        return opened[i(r)];
    }
    bool port_present(port_role r) const override { return available[i(r)]; }
    void shutdown() override { opened = {}; }

private:
    static std::size_t i(port_role r) { return static_cast<std::size_t>(r); }
};

class input {
public:
    input(const std::uint8_t* d, std::size_t n) : _d(d), _n(n) {}
    bool empty() const { return _at >= _n; }
    std::uint8_t byte() { return empty() ? 0 : _d[_at++]; }

private:
    const std::uint8_t* _d;
    std::size_t _n;
    std::size_t _at = 0;
};

constexpr std::array<std::uint8_t, 7> k_types{0xC0, 0xC3, 0xC4, 0xC5, 0xD0, 0xD4, 0xD5};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korva::core::log::set_min_severity(5);
    input in(data, size);
    auto link = std::make_shared<fake_link>();
    pairing_timeouts t;
    auto seq = std::make_shared<pairing_sequencer>(link, in.byte(), t);
    int finished = 0;
    seq->on_finished = [&](const pairing_result&) { ++finished; };
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto options = [&] {
        const auto b = in.byte();
        pairing_options o{static_cast<pairing_method>(b & 1), static_cast<pairing_mode>((b >> 1) & 1), {}};
        if (b & 4) o.channel = in.byte();
        return o;
    };
    seq->start(now, options());
    for (int ops = 0; !in.empty() && ops < 4096; ++ops) {
        const auto op = in.byte();
        const auto role = static_cast<port_role>(op >> 7);
        switch (op & 7) {
        case 0:
        case 1: {
            // A reply: a known type, the likely index or another, a chosen payload.
            wsg::frame f{k_types[in.byte() % k_types.size()], 0, {}};
            f.index = (op & 8) ? in.byte() : link->last_index;
            const auto len = in.byte() % 24;
            for (int j = 0; j < len; ++j) f.payload.push_back(in.byte());
            seq->on_frame(role, f, now);
            break;
        }
        case 2: seq->on_port_lost(role, now); break;
        case 3: link->available[static_cast<std::size_t>(role)] = (op & 8) != 0; break;
        case 4: now += std::chrono::milliseconds(in.byte() * 50); seq->tick(now); break;
        case 5: now += std::chrono::milliseconds(in.byte() * 1000); seq->tick(now); break;
        case 6:
            if (!seq->running()) {
                if (finished > 1) std::abort();
                finished = 0;
                seq->start(now, options());
            }
            break;
        default: break;
        }
        if (finished > 1) std::abort();
    }
    seq->shutdown();
    return 0;
}
