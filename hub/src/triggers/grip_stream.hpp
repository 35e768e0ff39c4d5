#pragma once

// The hub's own service session that watches the grips' buttons: about
// thirty snapshots a second, each reduced to one reading per grip and
// broadcast as one shared batch to every subscriber in the hub. Dropping the
// stream stops its session and tells every subscriber "closed"; it never
// waits for the session's task. A stream started after one was dropped
// connects once the dropped one's session has ended.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "service/session_socket.hpp"
#include "triggers/broadcast.hpp"
#include "triggers/grip_frame.hpp"

namespace device_manager::triggers {

using GripBatch = std::shared_ptr<const std::vector<GripReading>>;
using GripChannel = Broadcast<GripBatch>;
using GripReceiver = GripChannel::Receiver;
using GripReceived = Received<GripBatch>;

constexpr std::size_t grip_channel_capacity = 16;
constexpr std::string_view grip_stream_role = "pie-grip-stream";
constexpr std::string_view serialization_message =
    R"({"session":{"configure":{"serialization":{"preview":{"enabled":true,"wireless_sarn_grip":{"legacy_mode":true},"euler_conversion":{"output":false}}}}}})";
constexpr std::string_view full_state_message = R"({"session":{"force_render_full_state":{}}})";
constexpr std::string_view next_snapshot_message = "{}";
constexpr std::chrono::milliseconds snapshot_pacing{33};

// What the session's task asks of the rest of the hub; the running hub's by default.
struct GripStreamServices {
    std::function<framework::Task<std::string>()> ws_url;
    std::function<framework::Task<std::string>()> service_version;
    std::function<std::string(std::string)> preview_params;
    std::shared_ptr<service::session_socket::Clock> clock;
    std::chrono::milliseconds handshake_timeout = service::session_socket::handshake_limit;
    // Sends one text; the error, or nothing once sent.
    std::function<framework::Task<std::optional<std::string>>(service::session_socket::SessionSocket&,
                                                              std::string_view)>
        send;

    static GripStreamServices platform(framework::AppHandle& app);
};

class GripStream {
public:
    static GripStream start(framework::AppHandle& app);
    static GripStream start(framework::AppHandle& app, GripStreamServices services);

    GripStream(GripStream&&) noexcept = default;
    GripStream& operator=(GripStream&& o) noexcept;
    GripStream(const GripStream&) = delete;
    GripStream& operator=(const GripStream&) = delete;
    ~GripStream();

    // Sees every batch sent from now on.
    GripReceiver subscribe() const;
    const GripChannel::Sender& sender() const noexcept { return *_sender; }

private:
    GripStream(std::shared_ptr<framework::OneShot> stop, std::shared_ptr<GripChannel::Sender> sender)
        : _stop(std::move(stop)), _sender(std::move(sender)) {}
    void drop() noexcept;

    std::shared_ptr<framework::OneShot> _stop;
    std::shared_ptr<GripChannel::Sender> _sender;
};

}  // namespace device_manager::triggers
