#pragma once

// A pairing sequencer over a fake two-port link whose far ends are scripted
// devices: a transceiver and a handle that hold their networks, answer each
// request the way the real ones do unless a test queues another action, and
// are driven on an explicit clock, so long time limits cost nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "devices/wireless_sarn_grip_radio_pairing.hpp"

namespace korva::test::pairing {

namespace rp = devices::wireless_sarn_grip_radio_pairing;
namespace wsg = protocol::wsg_pairing;
using wsg::frame;
using wsg::port_role;
using net_cfg = protocol::wireless_sarn_grip_net_cfg;
using time_point = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

inline std::size_t at(port_role r) { return static_cast<std::size_t>(r); }

inline net_cfg make_cfg(std::uint8_t seed, std::uint8_t channel) {
    net_cfg c;
    for (std::size_t i = 0; i < 4; ++i) c.base_address_0[i] = static_cast<std::uint8_t>(0x10 + seed + i);
    for (std::size_t i = 0; i < 4; ++i) c.base_address_1[i] = static_cast<std::uint8_t>(0x30 + seed + i);
    for (std::size_t i = 0; i < 8; ++i) c.prefixes[i] = static_cast<std::uint8_t>(0x60 + seed + i);
    c.channel = channel;
    c.byte_17 = 0x42;
    return c;
}

inline net_cfg factory_cfg() {
    net_cfg c;
    c.base_address_0 = {0xE7, 0xE7, 0xE7, 0xE7};
    c.base_address_1 = {0xC2, 0xC2, 0xC2, 0xC2};
    c.prefixes = {0xE7, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    c.channel = 40;
    return c;
}

inline std::vector<std::uint8_t> cfg_payload(const net_cfg& c) {
    const auto b = wsg::net_cfg_bytes(c);
    return {b.begin(), b.end()};
}

// What a scripted device does with one request.
enum class act {
    answer,        // the device's normal behaviour
    refuse,        // a 1-byte error reply, nothing changed
    silent,        // nothing at all
    lose,          // the port goes away, nothing changed
    store_silent,  // takes the change, says nothing
    store_lose,    // takes the change, then the port goes away (a reboot)
    custom,        // replies with `payload`, nothing changed
};
struct action {
    act kind = act::answer;
    std::vector<std::uint8_t> payload;
};

// A request key: the role, the type and, for 0xC0, its argument byte.
struct key {
    port_role role;
    std::uint16_t code;
    auto operator<=>(const key&) const = default;
};
inline key on_t(std::uint8_t type, std::int32_t arg = -1) {
    return {port_role::transceiver,
            static_cast<std::uint16_t>(type << 8 | (arg < 0 ? 0 : arg))};
}
inline key on_h(std::uint8_t type) { return {port_role::handle, static_cast<std::uint16_t>(type << 8)}; }

class fake_link final : public wsg::pairing_io {
public:
    struct sent {
        port_role role;
        frame f;
    };
    std::array<bool, 2> opened{};
    std::array<bool, 2> can_open{true, true};
    std::array<bool, 2> present{true, true};
    std::vector<sent> sends;
    std::array<int, 2> open_calls{};
    int shutdowns = 0;
    std::function<void()> on_send;  // after each frame is taken

    bool open(port_role r) override {
        if (opened[at(r)]) return true;
        ++open_calls[at(r)];
        if (!can_open[at(r)]) return false;
        opened[at(r)] = true;
        return true;
    }
    void close(port_role r) override { opened[at(r)] = false; }
    bool is_open(port_role r) const override { return opened[at(r)]; }
    bool send(port_role r, std::span<const std::uint8_t> bytes) override {
        if (!opened[at(r)]) return false;
        wsg::frame_reader reader;
        for (auto& f : reader.feed(bytes)) sends.push_back({r, std::move(f)});
        if (on_send) on_send();
        return true;
    }
    bool port_present(port_role r) const override { return present[at(r)]; }
    void shutdown() override {
        ++shutdowns;
        opened = {};
    }
};

struct bench {
    rp::pairing_timeouts timeouts{};
    std::shared_ptr<fake_link> link = std::make_shared<fake_link>();
    std::shared_ptr<rp::pairing_sequencer> seq;
    time_point now = time_point{} + 1h;
    std::function<time_point()> clock;  // replaces `now` for replies when set

    // The devices.
    net_cfg transceiver = make_cfg(1, 40);
    net_cfg handle = make_cfg(7, 12);
    std::uint16_t handle_id = 0x1234;
    std::set<std::uint16_t> handles_in_range{0x1234};
    std::map<key, std::deque<action>> script;
    std::vector<std::uint8_t> requests;  // types, in order, both ports

    std::vector<rp::step> steps;
    std::vector<rp::pairing_result> results;
    std::size_t handled = 0;

    explicit bench(const rp::pairing_timeouts& t = {}, std::uint64_t seed = 7) : timeouts(t) {
        seq = std::make_shared<rp::pairing_sequencer>(link, seed, timeouts);
        seq->on_step = [this](rp::step s) { steps.push_back(s); };
        seq->on_finished = [this](const rp::pairing_result& r) { results.push_back(r); };
    }

    void queue(key k, act kind, std::size_t times = 1) {
        for (std::size_t i = 0; i < times; ++i) script[k].push_back({kind, {}});
    }
    void queue_reply(key k, std::vector<std::uint8_t> payload) {
        script[k].push_back({act::custom, std::move(payload)});
    }

    void start(rp::pairing_options o) {
        seq->start(now, o);
        pump();
    }
    void tick(std::chrono::milliseconds step) {
        now += step;
        seq->tick(now);
        pump();
    }
    // Ticks every 50 ms until the run ends or `limit` of simulated time passed.
    void run(std::chrono::milliseconds limit = 200s) {
        const auto end = now + limit;
        while (seq->running() && now < end) tick(50ms);
    }
    time_point current() const { return clock ? clock() : now; }
    void lose(port_role r) {
        link->opened[at(r)] = false;
        seq->on_port_lost(r, current());
        pump();
    }
    const rp::pairing_result& result() const { return results.at(0); }

    // Answers every request not yet answered, including those its answers cause.
    void pump() {
        while (handled < link->sends.size()) {
            const auto s = link->sends[handled++];
            requests.push_back(s.f.type);
            respond(s.role, s.f);
        }
    }

private:
    void reply(port_role r, const frame& req, std::vector<std::uint8_t> payload) {
        seq->on_frame(r, frame{req.type, req.index, std::move(payload)}, current());
    }
    static std::vector<std::uint8_t> id_reply(std::uint8_t status, std::uint16_t id) {
        return {status, 0, static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    }

    void respond(port_role r, const frame& req) {
        const std::int32_t arg =
            req.type == rp::message::pairing_mode && !req.payload.empty() ? req.payload[0] : -1;
        const key k = r == port_role::transceiver ? on_t(req.type, arg) : on_h(req.type);
        action a;
        if (auto it = script.find(k); it != script.end() && !it->second.empty()) {
            a = std::move(it->second.front());
            it->second.pop_front();
        }
        const bool stores = a.kind == act::answer || a.kind == act::store_silent ||
                            a.kind == act::store_lose;
        if (stores) apply(r, req);
        switch (a.kind) {
        case act::answer: return answer(r, req);
        case act::refuse: return reply(r, req, {1});
        case act::custom: return reply(r, req, a.payload);
        case act::lose:
        case act::store_lose:
            return lose(r);
        case act::silent:
        case act::store_silent:
            return;
        }
    }

    void apply(port_role r, const frame& req) {
        const auto cfg = wsg::parse_net_cfg(req);
        if (!cfg) return;
        if (req.type == rp::message::store_config) transceiver = *cfg;
        if (req.type == rp::message::write_handle) handle = *cfg;
        (void)r;
    }

    void answer(port_role r, const frame& req) {
        using namespace rp::message;
        if (r == port_role::handle) {
            if (req.type == handle_identity)
                return reply(r, req, {0, 1, static_cast<std::uint8_t>(handle_id & 0xFF),
                                      static_cast<std::uint8_t>(handle_id >> 8), 3, 9});
            if (req.type == read_handle_config) return reply(r, req, cfg_payload(handle));
            if (req.type == write_handle) return reply(r, req, {0});
            return;
        }
        switch (req.type) {
        case read_config: return reply(r, req, cfg_payload(transceiver));
        case pairing_mode:
        case store_config: return reply(r, req, {0});
        case scan:
            for (const auto id : handles_in_range) reply(r, req, id_reply(0, id));
            return;
        case write_handle: return reply(r, req, id_reply(0, handle_id));
        default: return;
        }
    }
};

}  // namespace korva::test::pairing
