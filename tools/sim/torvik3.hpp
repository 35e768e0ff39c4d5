#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/arm_body.hpp"
#include "sim/scripted_device.hpp"

namespace korva::sim {

// A Torvik3-family arm on a pty. Every request gets its reply: device info to
// a wakeup, a state reply to each motion command (joint state to joint
// commands, end-effector state to cursor commands), configuration answers that
// echo what was last set, with status 0. Every byte is encoded here by hand,
// independently of the service's records, so tests cross-check the layout.
class torvik3 {
public:
    using float3 = std::array<float, 3>;
    struct info {
        std::uint16_t id = 0x0A3F;
        std::uint8_t model = 5;
        std::uint8_t fw_major = 1;
        std::uint8_t fw_minor = 4;
        std::array<std::uint8_t, 16> uuid{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    };
    struct motion {
        float3 joint_angles{0.1f, 0.2f, 0.3f};
        float3 joint_velocities{0.0f, 0.0f, 0.0f};
        float3 position{0.01f, -0.02f, 0.03f};  // m
        float3 velocity{0.0f, 0.0f, 0.0f};
    };

    // The motor-driver latch: answered to 0xD7 and 0xD8 alike.
    struct motor_driver_model {
        std::uint8_t status = 0;
        std::uint8_t hold_mask = 0;  // bit n: port n+1 held
        std::array<std::uint8_t, 3> errors{};
        // A release clears the holds; the error codes stay unless this is set.
        bool release_clears_errors = false;
    };

    torvik3();

    const std::string& path() const noexcept { return _device.path(); }
    scripted_device& device() noexcept { return _device; }

    // A request's codes: header, and the subcode for headers 13, 14 and 173
    // (0 otherwise).
    struct code {
        std::uint8_t header = 0;
        std::uint8_t subcode = 0;
        friend auto operator<=>(const code&, const code&) = default;
    };
    static code code_of(std::span<const std::uint8_t> request);

    void set_info(const info& i);
    void set_motion(const motion& m);
    // Gives the arm a body: from then on its motion replies report the body,
    // stepped on this simulator's clock (`now`) up to each request, and its
    // cursor force, position and joint-angle commands drive it (a wakeup
    // leaves it idle). Without one they report what set_motion holds.
    using body_clock = std::function<std::chrono::steady_clock::time_point()>;
    void give_body(const arm_body::options& o = {},
                   body_clock now = &std::chrono::steady_clock::now);
    // The answer to 0x0C, w x y z; (0.5, 0.5, 0.5, 0.5) unless set.
    void set_body_orientation(const std::array<float, 4>& wxyz);
    // What a configuration read answers before anything was written: the
    // bytes after the status or protocol byte (for 0xE4: mode, quaternion,
    // acceleration), keyed by any subcode of the family.
    void set_config(std::uint8_t subcode, const bytes& held);
    // The 0xE4 model: the sub-command protocol its answers carry (1 unless set),
    // and the mount it holds in its own (sensor) frame. A freeze write stores
    // quaternion and acceleration, modes 1 and 2 only the mode.
    void set_imu_protocol(std::uint8_t protocol);
    void set_imu_mount(std::uint8_t mode, const std::array<float, 4>& wxyz, const float3& accel);
    // While warming up, 0xE4 answers carry an all-zero quaternion.
    void set_imu_warming_up(bool warming);
    // Holds this mount and reports it unprompted, as the arm's 0xE4 answer:
    // the host takes it as a fresh body-orientation report.
    void report_imu_mount(std::uint8_t mode, const std::array<float, 4>& wxyz, const float3& accel);
    // A finished calibration: the mount becomes `wxyz` (mode and acceleration
    // kept) and the 'C' notification goes out, so the host reads it again.
    void recapture_calibration(const std::array<float, 4>& wxyz);
    void set_motor_driver(const motor_driver_model& m);
    motor_driver_model motor_driver() const;

    // Safety conditions a user can raise on the arm, reported as the arm
    // reports them: the spring limit and a latched motor driver (port 1,
    // over-current) as safety notifications at the error and critical
    // tiers, the emergency brake as a change of its control state from the
    // one its last motion command set. Clearing reports the way back; a
    // cleared motor driver also lets go of its latch, as a release does.
    // While the brake is on, a body (give_body) stands still where it was.
    enum class condition { spring_limit, brake, motor_driver };
    void report(condition c, bool raised);
    // The calibration status answer (calibrated unless set).
    void set_calibrated(bool calibrated);
    // The parameter count a save answers with.
    void set_save_changed(std::uint8_t changed);
    // Workspace writes and resets answer with this status; a non-zero one
    // keeps the box held before.
    void set_workspace_status(std::uint8_t status);
    // Likewise for safety writes and resets.
    void set_safety_status(std::uint8_t status);
    // Every later answer comes this long after its request.
    void set_reply_delay(std::chrono::milliseconds delay);
    // Answers to one code only: after `delay`, or never.
    void set_reply_delay(code c, std::chrono::milliseconds delay);
    void silence(code c);
    // Answers to one code wait until released: an answer that comes late by
    // as much as the test needs, whatever the machine's speed.
    void hold(code c);
    // Sends every held answer of that code, in order, and answers it at once
    // from then on.
    void release(code c);
    // Sends the oldest held answer of that code and goes on holding it.
    void release_first(code c);
    // Requests of that code whose answer is held.
    std::size_t held(code c) const;
    // Answers nothing until answer_normally().
    void stay_silent();
    // Answers every request with "command not recognised".
    void refuse_all();
    // Answers this code only with "command not recognised".
    void refuse(code c);
    void answer_normally();

    // The board's boot-loader exit: a host that sets the port to 134 baud
    // asks the board to restart into its USB boot loader. On each check the
    // arm looks at its line; at 134 baud it hangs up, as the board leaves
    // serial mode, and `exit` runs once (where a test brings the boot loader
    // onto its stand-in bus). True once it has left.
    void on_boot_loader_exit(std::function<void()> exit);
    bool check_boot_loader_exit();

    // Host-to-arm framing, from the codes; a byte no request starts with
    // stands alone.
    static std::size_t frame(std::span<const std::uint8_t> input);

    // Arm-to-host messages, header included.
    static bytes device_info(const info& i);
    static bytes joints_state(const float3& angles, const float3& velocities);
    static bytes end_effector_state(const float3& position, const float3& velocity);
    // 186, id, length, then `length` body bytes (at least two are always sent
    // by the arm; pass what the wire should carry).
    static bytes state_notification(std::uint8_t id, std::uint8_t length, const bytes& body);
    static bytes safety_notification(std::uint8_t id, std::uint8_t a, std::uint8_t b,
                                     std::uint8_t c);
    static bytes data_notification(std::uint8_t id, std::uint8_t data, std::uint8_t flags,
                                   std::uint8_t subcode);
    static bytes command_not_recognized(std::span<const std::uint8_t> request);

    // The reply this arm sends to one request, empty when it sends none.
    bytes reply_to(std::span<const std::uint8_t> request);
    // Requests received so far whose first byte is `header`.
    std::size_t received(std::uint8_t header) const;
    // Requests received so far with these codes.
    std::size_t received(code c) const;

private:
    using clock = std::chrono::steady_clock;

    response answer(std::span<const std::uint8_t> message);
    // Steps the body up to now, hands it the request's command and reports it
    // in the motion; the caller holds the mutex.
    void drive_body(std::span<const std::uint8_t> request);
    // Steps the body up to now; the caller holds the mutex.
    void step_body();

    mutable std::mutex _mutex;
    info _info;
    motion _motion;
    std::optional<arm_body> _body;
    body_clock _body_now;
    clock::time_point _body_time;
    // Configuration payloads by subcode, as last set.
    std::map<std::uint8_t, bytes> _config;
    std::array<float, 4> _orientation{0.5f, 0.5f, 0.5f, 0.5f};
    std::uint8_t _workspace_status = 0;
    std::uint8_t _safety_status = 0;
    std::uint8_t _imu_protocol = 1;
    bool _imu_warming = false;
    motor_driver_model _motor_driver;
    // The control state its last motion command set, as its state
    // notifications name it (0x40 idle).
    std::uint8_t _control_state = 0x40;
    bool _calibrated = true;
    std::uint8_t _save_changed = 0;
    std::chrono::milliseconds _delay{0};
    std::map<code, std::chrono::milliseconds> _code_delay;
    std::set<code> _silenced;
    std::map<code, std::vector<bytes>> _held;  // a key for each held code
    std::set<code> _refused;
    bool _silent = false;
    bool _refuse = false;
    std::function<void()> _boot_loader_exit;
    bool _left_for_boot_loader = false;
    scripted_device _device;
};

}  // namespace korva::sim
