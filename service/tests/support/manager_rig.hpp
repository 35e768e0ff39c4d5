#pragma once
// Both session managers in the test process, peered as the engine peers them,
// over the arm view rig's engine and simulated arm. Clients are recording
// channels whose frames the test reads; the process's main loop is held still,
// so a manager ticks only when the test calls its tick.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "service/main_loop.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "support/arm_view_rig.hpp"

namespace korva::test {

// A connection whose frames stay with the test.
class recording_ws_channel final : public net::ws_channel {
public:
    recording_ws_channel() : ws_channel(net::next_channel_id(), "127.0.0.1:40000") {}

    bool send(std::string_view text) override {
        std::lock_guard lock(_mutex);
        if (!_open) return false;
        _frames.emplace_back(text);
        return true;
    }
    bool close(std::uint16_t code, std::string_view reason) override {
        std::lock_guard lock(_mutex);
        if (!_open) return false;
        _open = false;
        _close_code = code;
        _close_reason = std::string(reason);
        return true;
    }
    bool is_open() const noexcept override {
        std::lock_guard lock(_mutex);
        return _open;
    }
    std::vector<std::string> frames() const {
        std::lock_guard lock(_mutex);
        return _frames;
    }
    std::string last_frame() const {
        std::lock_guard lock(_mutex);
        return _frames.empty() ? std::string{} : _frames.back();
    }
    std::uint16_t close_code() const {
        std::lock_guard lock(_mutex);
        return _close_code;
    }

private:
    mutable std::mutex _mutex;
    bool _open = true;
    std::vector<std::string> _frames;
    std::uint16_t _close_code = 0;
    std::string _close_reason;
};

class managers_fixture : public arm_view_fixture {
protected:
    using sessions_manager = service::sessions::sessions_manager;
    using channel_ptr = std::shared_ptr<recording_ws_channel>;

    explicit managers_fixture(protocol::fw_version fw = {7, 12}) : arm_view_fixture(fw) {
        core::log::set_min_severity(0);
        v30.set_peer(&v31);
        v31.set_peer(&v30);
    }
    ~managers_fixture() override {
        v30.set_peer(nullptr);
        v31.set_peer(nullptr);
    }

    // A client with these upgrade query parameters, e.g. {{"preview", "true"}}.
    channel_ptr connect(sessions_manager& m,
                        std::vector<std::pair<std::string, std::string>> query = {}) {
        auto ch = std::make_shared<recording_ws_channel>();
        net::http_request upgrade;
        upgrade.method = "GET";
        upgrade.path = "/";
        upgrade.params = std::move(query);
        m.on_client_connect(ch, upgrade);
        return ch;
    }
    // A client whose session carries this profile.
    channel_ptr connect_as(sessions_manager& m, const std::string& profile) {
        return connect(m, {{"preview", "true"}, {"profile", profile}});
    }
    // One batch and its reply.
    std::string exchange(sessions_manager& m, const channel_ptr& ch, std::string_view batch = "{}") {
        const auto before = ch->frames().size();
        m.on_message_received(ch, batch);
        const auto frames = ch->frames();
        return frames.size() > before ? frames.back() : std::string{};
    }
    std::shared_ptr<session> session_of(sessions_manager& m, const channel_ptr& ch) {
        return m.get_session(ch->id());
    }
    std::shared_ptr<view> arm_of(sessions_manager& m, const channel_ptr& ch) {
        const auto s = session_of(m, ch);
        return s ? s->devices.get<view>(id) : nullptr;
    }

    sessions_manager v30{serialization::version::v3_0, engine.context(), engine.devices()};
    sessions_manager v31{serialization::version::v3_1, engine.context(), engine.devices()};
};

}  // namespace korva::test
