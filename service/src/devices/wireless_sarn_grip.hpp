#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <glm/ext/quaternion_float.hpp>
#include <glm/vec3.hpp>

#include "core/math/one_euro_filter.hpp"
#include "core/setting_value.hpp"
#include "core/time_gate.hpp"
#include "devices/device_base.hpp"
#include "devices/device_update_listener.hpp"
#include "devices/grip_clocks.hpp"
#include "protocol/detail/timers.hpp"
#include "protocol/device_client_listener.hpp"
#include "protocol/firmware/wireless_sarn_grip/client.hpp"
#include "protocol/firmware/wireless_sarn_grip/listener.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::devices::settings {

// The wireless grip's orientation-filter configuration: the value of the
// boot setting "devices/*sarn_grip/filters/orientation_filter".
struct filter {
    // One-euro filter parameters.
    struct _oef {
        float min_cutoff = 0.5f;  // Hz
        float beta = 1.8f;        // cutoff increase per unit of speed
        float d_cutoff = 1.0f;    // Hz, cutoff of the derivative filter

        friend bool operator==(const _oef&, const _oef&) = default;
    };

    bool enabled = false;  // apply the one-euro stage
    _oef oef;

    friend bool operator==(const filter&, const filter&) = default;
};
BOOST_DESCRIBE_STRUCT(filter::_oef, (), (min_cutoff, beta, d_cutoff))
BOOST_DESCRIBE_STRUCT(filter, (), (enabled, oef))

// Parameters the one-euro stage can run on: positive finite cutoffs and a
// finite beta that is not negative.
bool is_usable(const filter& f) noexcept;

// Read when a grip device is created: changes after start are refused.
extern core::setting_value<filter> grip_filter;

// Gyro-adaptive orientation smoothing, read on every status update.
inline core::setting_value<bool> s_adaptive_filter_enabled{false};
inline core::setting_value<float> s_adaptive_min_cutoff_hz{4.0f};   // Hz, pen still
inline core::setting_value<float> s_adaptive_beta{0.6f};            // Hz per deg/s
inline core::setting_value<float> s_adaptive_max_cutoff_hz{80.0f};  // Hz, ceiling

// Buffered extension_data: drain rate (Hz) and how long (ms) the last value is replayed.
inline core::setting_value<std::uint32_t> s_extension_data_send_rate_hz{100};
inline core::setting_value<std::uint32_t> s_extension_data_repeat_timeout_ms{200};

}  // namespace korva::devices::settings

namespace korva::devices {

// Battery percentages for the low and critical warnings, and the margin
// above a threshold before its warning clears.
inline core::setting_value<std::uint8_t> BATTERY_LOW_THRESHOLD{25};
inline core::setting_value<std::uint8_t> BATTERY_CRITICAL_THRESHOLD{10};
inline core::setting_value<std::uint8_t> BATTERY_RESET_MARGIN{5};

// One wireless grip handle behind its USB radio transceiver. Client callbacks
// and the ping run on the I/O thread; the state is read from any thread.
// Lock order: state mutex, then parameter-set mutex, then the client's.
class wireless_sarn_grip : public device_base,
                           public device_update_observable,
                           public protocol::device_client_listener,
                           public protocol::wireless_sarn_grip_protocol_listener,
                           public std::enable_shared_from_this<wireless_sarn_grip> {
public:
    enum class subtype : std::uint32_t { prototype = 0, stylus = 1, tamo = 2, ossery = 3 };

    struct buttons_state {
        bool a = false;
        bool b = false;
        bool c = false;
        friend bool operator==(const buttons_state&, const buttons_state&) = default;
    };

    using extension_block = std::array<std::uint8_t, 20>;

    struct state {
        std::string port;
        std::string device_id = "invalid_id";
        protocol::fw_version firmware_version{};  // of the handle
        std::uint8_t hardware_version = 0;
        subtype sub_type = subtype::stylus;
        protocol::fw_version transceiver_firmware_version{};
        std::uint32_t transceiver_info_state = 0;  // 1 once the transceiver answered
        bool orientation_filter_enabled = false;
        std::uint8_t hall = 0;  // 0-31
        buttons_state buttons;
        float battery_voltage = 0.0f;  // V
        float battery_level = 0.0f;    // 0 to 1
        bool charging = false;
        glm::quat orientation{0.0f, 0.0f, 0.0f, 0.0f};  // after the filters
        glm::vec3 acceleration{0.0f};                    // m/s², v2 and v3 only
        float angular_rate_dps = 0.0f;                   // v2 and v3 only
        std::array<std::uint8_t, 12> extension_data{};
        bool started = false;
        bool awake = false;  // a status arrived less than 100 ms ago
        bool ready = false;  // classified from its handle info
        std::optional<extension_block> next_extension_data;
        std::optional<extension_block> last_extension_data;
    };

    // The part every status variant shares.
    struct status_update_ctx {
        std::uint16_t handle_id = 0;
        std::uint8_t status = 0;  // hall and buttons
        std::array<std::uint16_t, 4> quaternion{};  // raw words q0..q3
        std::uint8_t battery = 0;
        glm::vec3 acceleration{0.0f};  // m/s²
        float angular_rate_dps = 0.0f;
        bool has_imu = false;
    };

    struct adaptive_filter_config {
        float min_cutoff_hz = 0.0f;
        float beta = 0.0f;  // Hz per deg/s
        float max_cutoff_hz = 0.0f;
    };

    struct pending_parameter_set {
        std::uint32_t seq = 0;
        std::uint8_t param = 0;
        double staged_s = 0.0;  // steady clock
    };

    enum class heading_failure : std::uint8_t {
        none = 0,
        firmware_error = 1,
        response_lost = 2,
        overwritten = 3,
    };
    enum class heading_send_policy : std::uint8_t { checked = 0, unchecked = 1 };

    // All zero while pending or unknown.
    struct heading_ack {
        bool resolved = false;
        bool applied = false;
        heading_failure failure = heading_failure::none;
        std::uint8_t error_code = 0;
        friend bool operator==(const heading_ack&, const heading_ack&) = default;
    };

    static constexpr std::int64_t k_reply_timeout_ms = 1000;
    static constexpr std::int64_t k_ping_period_ms = 500;
    static constexpr std::int64_t k_awake_silence_ms = 100;
    static constexpr std::int64_t k_battery_check_interval_ms = 5000;
    static constexpr double k_parameter_set_timeout_s = 3.0;
    static constexpr std::uint64_t k_overwrite_log_interval_ms = 1000;
    static constexpr std::uint64_t k_normalization_log_interval_ms = 1000;
    // A longer pause between status updates restarts the filters.
    static constexpr double k_filter_gap_s = 0.5;
    // The one-euro time stays below this many seconds, where a float still
    // resolves far better than a millisecond.
    static constexpr double k_filter_rebase_s = 1000.0;

    // Tests lengthen or shorten the reply time-out.
    wireless_sarn_grip(std::string port, boost::asio::io_context& io, grip_clocks clocks = {},
                       std::int64_t reply_timeout_ms = k_reply_timeout_ms);
    ~wireless_sarn_grip() override;
    wireless_sarn_grip(const wireless_sarn_grip&) = delete;
    wireless_sarn_grip& operator=(const wireless_sarn_grip&) = delete;

    // The object must be held by a shared_ptr.
    bool start();
    void stop();

    // With the published-yaw transition applied.
    state get_state();
    // The ready flag without a copy of the state.
    bool is_ready() const;
    // False from the moment the client stops, before the device reports it.
    bool client_running() const noexcept { return _client.is_started(); }
    // Without it.
    state get_device_state();
    // The same into `out`, whose strings keep their storage: no allocation
    // once grown.
    void get_device_state(state& out);
    // Steady nanoseconds of the last status packet received, 0 before the
    // first: a new value means a new packet.
    std::int64_t last_status_stamp() const;

    std::string device_id() const override;
    std::string port_name() const override { return _port; }
    device_type get_type() const override;
    device_family get_family() const override { return device_family::sarn_grip; }
    protocol::fw_version get_firmware_version() const override;

    // None when nothing was staged: a non-finite heading, firmware without
    // heading sets (checked), or no decimal device id yet.
    std::optional<std::uint32_t> send_handle_heading(float heading_deg,
                                                     heading_send_policy policy);
    // Responses carry no sequence number and are credited oldest first, so a
    // response that comes after its set was declared lost is credited to the
    // next pending set.
    heading_ack heading_ack_for(std::uint32_t seq) const;
    std::uint32_t stage_handle_parameter_set(std::uint8_t param, std::uint16_t handle_id,
                                             std::uint16_t value, const std::string& device_id);
    void sweep_pending_parameter_sets();
    void clear_pending_parameter_set();
    std::uint32_t applied_heading_count() const noexcept { return _applied_headings.load(); }

    void begin_published_yaw_transition(float angle_deg, float rate_dps);
    void cancel_published_yaw_transition();
    static float transition_offset_deg(float offset_deg, float rate_dps, double start_s,
                                       double now_s) noexcept;
    static float carry_transition_initial_deg(float offset_deg, float rate_dps, double start_s,
                                              double now_s, float angle_deg) noexcept;
    static glm::quat rotate_published_heading(const glm::quat& orientation,
                                              float offset_deg) noexcept;

    void set_next_extension_data(const extension_block& block);
    void send_extension_data();

    static glm::quat adaptive_filter_step(const glm::quat& previous, glm::quat current, float dt,
                                          float gyro_dps,
                                          const adaptive_filter_config& config) noexcept;

    // Client callbacks, on the I/O thread.
    void on_stop() override;
    void on_timeout() override;
    void on_message_received() override;
    void on_status_update_received(
        const protocol::wireless_sarn_grip_status_update_payload& payload) override;
    void on_status_update_received(
        const protocol::wireless_sarn_grip_extended_status_update_payload& payload) override;
    void on_status_update_received(
        const protocol::wireless_sarn_grip_v2_status_update_payload& payload) override;
    void on_status_update_received(
        const protocol::wireless_sarn_grip_v3_status_update_payload& payload) override;
    void on_handle_device_info_received(
        const protocol::wireless_sarn_grip_device_handle_info_payload& payload) override;
    void on_transceiver_device_info_received(
        const protocol::wireless_sarn_grip_device_transceiver_info_payload& payload) override;
    void on_handle_parameter_set_response(
        const protocol::wireless_sarn_grip_error_payload& payload) override;

    // The ping timer's work; every 500 ms on the I/O thread.
    void ping_tick();

private:
    struct heading_result {
        std::uint32_t seq = 0;
        bool applied = false;
        heading_failure failure = heading_failure::none;
        std::uint8_t error_code = 0;
    };

    double steady_s() const;
    std::int64_t steady_ms() const;

    // With the state mutex held; false, nothing written, once stopped.
    bool update_status_locked(const status_update_ctx& ctx);
    void check_battery_locked();
    void update_awake_locked();
    void apply_filters_locked(std::chrono::steady_clock::time_point now);
    void check_normalization_locked(std::uint64_t now_ms);
    void publish_sleep_locked();
    void publish_battery_locked(bool critical, int threshold);

    // With the parameter-set mutex held.
    void refresh_hints_locked();
    void record_heading_locked(std::uint32_t seq, heading_failure failure,
                               std::uint8_t error_code);
    void sweep_stale_locked(double now_s, const std::string& device_id);

    const std::string _port;
    const grip_clocks _clocks;
    const std::int64_t _reply_timeout_ms;
    protocol::wireless_sarn_grip_firmware_client _client;
    protocol::repeat _ping;

    mutable std::mutex _state_mutex;
    state _state;
    // Set by stop(), cleared by start(): callbacks that were already on their
    // way when the client stopped write nothing.
    bool _halted = false;
    std::optional<std::int64_t> _last_battery_check_ms;
    std::uint32_t _status_since_battery_check = 0;
    bool _battery_low_latched = false;
    bool _battery_critical_latched = false;
    std::uint32_t _charging_clear_count = 0;
    bool _first_status_seen = false;
    bool _handle_info_received = false;
    bool _transceiver_answered = false;  // since the last ping
    std::uint32_t _missed_transceiver_replies = 0;  // pings in a row without an answer
    std::optional<std::chrono::steady_clock::time_point> _last_status_time;
    core::time_gate _normalization_gate{k_normalization_log_interval_ms};

    // Orientation filters, under the state mutex.
    std::array<core::math::one_euro_filter, 4> _component_filters;  // w, x, y, z
    std::optional<std::chrono::steady_clock::time_point> _filter_epoch;
    std::chrono::steady_clock::time_point _filter_last_sample{};
    glm::quat _adaptive_previous{1.0f, 0.0f, 0.0f, 0.0f};
    double _adaptive_previous_s = -1.0;

    // Published-yaw transition, under the state mutex.
    float _yaw_offset_deg = 0.0f;
    float _yaw_rate_dps = 0.0f;
    double _yaw_start_s = -1.0;

    // Extension pacing: the main loop and stop() touch these from two threads.
    std::atomic<std::int64_t> _extension_period_ms{10};
    std::atomic<std::int64_t> _last_extension_send_ms{0};  // 0 = never
    std::atomic<std::uint32_t> _extension_ticks_skipped{0};
    std::int64_t _last_extension_block_ms = 0;  // under the state mutex

    // Parameter sets.
    std::atomic<std::uint32_t> _sequence{0};
    mutable std::mutex _parameter_mutex;
    std::deque<pending_parameter_set> _pending;
    std::array<heading_result, 8> _heading_results{};
    std::size_t _heading_result_index = 0;
    std::atomic<std::uint32_t> _pending_hint{0};
    std::atomic<double> _deadline_hint{0.0};
    core::time_gate _overwrite_gate{k_overwrite_log_interval_ms};
    std::atomic<std::uint32_t> _applied_headings{0};
};

BOOST_DESCRIBE_ENUM(wireless_sarn_grip::subtype, prototype, stylus, tamo, ossery)
BOOST_DESCRIBE_ENUM(wireless_sarn_grip::heading_failure, none, firmware_error, response_lost,
                    overwritten)

// The handle variant of a handle-info device-type code.
wireless_sarn_grip::subtype grip_subtype_from_hex(std::uint8_t code);
// "unknown" for a value outside the enumeration.
std::string_view subtype_name(wireless_sarn_grip::subtype s) noexcept;

}  // namespace korva::devices
