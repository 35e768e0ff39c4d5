#include "sim/torvik3.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korva::sim {
namespace {

// Room for the longest reply up front, so appending never reallocates.
bytes start(std::initializer_list<std::uint8_t> head) {
    bytes out;
    out.reserve(64);
    out.insert(out.end(), head);
    return out;
}

void put_f32(bytes& out, float f) {
    const auto v = std::bit_cast<std::uint32_t>(f);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f32s(bytes& out, std::initializer_list<float> floats) {
    for (float f : floats) put_f32(out, f);
}

void put_3(bytes& out, const torvik3::float3& v) { put_f32s(out, {v[0], v[1], v[2]}); }

float get_f32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return std::bit_cast<float>(v);
}

torvik3::float3 get_3(std::span<const std::uint8_t> in, std::size_t at) {
    return {get_f32(in, at), get_f32(in, at + 4), get_f32(in, at + 8)};
}

// Request sizes of header 14 by subcode, codes included.
std::size_t config_request_size(std::uint8_t subcode) {
    switch (subcode) {
        case 224: return 2;
        case 211:
        case 213:
        case 215:
        case 216:
        case 236:
        case 238: return 3;
        case 226:
        case 227:
        case 229:
        case 230:
        case 231:
        case 233: return 4;
        case 225: return 8;
        case 237: return 20;
        case 228: return 33;
        case 212: return 36;
        default: return 2;
    }
}

// Payload bytes each configuration reply carries after its status or
// protocol byte, and where a request's payload starts.
std::size_t config_payload_size(std::uint8_t subcode) {
    switch (subcode) {
        case 225: return 5;
        case 228: return 29;
        case 236:
        case 237:
        case 238: return 17;
        case 211:
        case 212:
        case 213: return 33;
        default: return 1;
    }
}

// Safety and workspace requests share a record by family.
std::uint8_t config_key(std::uint8_t sub) {
    return sub >= 236 ? 237 : (sub >= 211 && sub <= 213) ? 212 : sub;
}

}  // namespace

torvik3::torvik3()
    : _device(&torvik3::frame,
              [this](std::span<const std::uint8_t> message) { return answer(message); }) {}

void torvik3::on_boot_loader_exit(std::function<void()> exit) {
    std::lock_guard lock(_mutex);
    _boot_loader_exit = std::move(exit);
}

bool torvik3::check_boot_loader_exit() {
    std::function<void()> exit;
    {
        std::lock_guard lock(_mutex);
        if (_left_for_boot_loader) return true;
        if (_device.line_baud() != 134) return false;
        _left_for_boot_loader = true;
        exit = _boot_loader_exit;
    }
    _device.hang_up();
    if (exit) exit();
    return true;
}

void torvik3::set_info(const info& i) {
    std::lock_guard lock(_mutex);
    _info = i;
}

void torvik3::set_motion(const motion& m) {
    std::lock_guard lock(_mutex);
    _motion = m;
}

void torvik3::give_body(const arm_body::options& o, body_clock now) {
    std::lock_guard lock(_mutex);
    _body.emplace(o);
    _body_now = std::move(now);
    _body_time = _body_now();
    _motion.position = _body->position();
    _motion.velocity = _body->velocity();
    _motion.joint_angles = _body->joint_angles();
    _motion.joint_velocities = _body->joint_velocities();
}

void torvik3::step_body() {
    auto& body = *_body;
    const std::chrono::nanoseconds step(std::llround(body.settings().step * 1e9));
    const auto now = _body_now();
    const auto due = static_cast<std::size_t>(std::max<std::int64_t>(0, (now - _body_time) / step));
    // Past a second without requests the body has long come to rest: the
    // rest of the gap is skipped rather than stepped through.
    const auto cap = static_cast<std::size_t>(std::chrono::seconds(1) / step);
    body.step(std::min(due, cap));
    _body_time = due > cap ? now : _body_time + step * static_cast<std::int64_t>(due);
}

void torvik3::drive_body(std::span<const std::uint8_t> request) {
    step_body();
    auto& body = *_body;
    switch (request[0]) {
        case 10: body.go_idle(); break;
        case 28: body.set_joint_target(get_3(request, 1)); break;
        case 42: body.set_force(get_3(request, 1)); break;
        case 44: body.set_target(get_3(request, 1)); break;
        case 45:
            // A count byte, the force channel, then one of the damping
            // channels; any other layout moves nothing.
            if (request.size() == 28 && request[2] == 42 && request[15] == 208)
                body.set_force(get_3(request, 3), get_3(request, 16));
            else if (request.size() == 20 && request[2] == 42 && request[15] == 209)
                body.set_force(get_3(request, 3), get_f32(request, 16));
            break;
        default: break;
    }
    _motion.position = body.position();
    _motion.velocity = body.velocity();
    _motion.joint_angles = body.joint_angles();
    _motion.joint_velocities = body.joint_velocities();
}

void torvik3::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(_mutex);
    _delay = delay;
}

void torvik3::set_reply_delay(code c, std::chrono::milliseconds delay) {
    std::lock_guard lock(_mutex);
    _code_delay[c] = delay;
}

void torvik3::silence(code c) {
    std::lock_guard lock(_mutex);
    _silenced.insert(c);
}

void torvik3::hold(code c) {
    std::lock_guard lock(_mutex);
    _held.try_emplace(c);
}

void torvik3::release(code c) {
    response r;
    {
        std::lock_guard lock(_mutex);
        const auto it = _held.find(c);
        if (it == _held.end()) return;
        for (auto& reply : it->second) r.push_back(after({}, std::move(reply)));
        _held.erase(it);
    }
    _device.send(std::move(r));
}

void torvik3::release_first(code c) {
    response r;
    {
        std::lock_guard lock(_mutex);
        const auto it = _held.find(c);
        if (it == _held.end() || it->second.empty()) return;
        r.push_back(after({}, std::move(it->second.front())));
        it->second.erase(it->second.begin());
    }
    _device.send(std::move(r));
}

std::size_t torvik3::held(code c) const {
    std::lock_guard lock(_mutex);
    const auto it = _held.find(c);
    return it == _held.end() ? 0 : it->second.size();
}

void torvik3::refuse(code c) {
    std::lock_guard lock(_mutex);
    _refused.insert(c);
}

void torvik3::set_body_orientation(const std::array<float, 4>& wxyz) {
    std::lock_guard lock(_mutex);
    _orientation = wxyz;
}

void torvik3::set_config(std::uint8_t subcode, const bytes& held) {
    std::lock_guard lock(_mutex);
    _config[config_key(subcode)] = held;
}

void torvik3::set_imu_protocol(std::uint8_t protocol) {
    std::lock_guard lock(_mutex);
    _imu_protocol = protocol;
}

void torvik3::set_imu_mount(std::uint8_t mode, const std::array<float, 4>& wxyz,
                            const float3& accel) {
    bytes held{mode};
    put_f32s(held, {wxyz[0], wxyz[1], wxyz[2], wxyz[3]});
    put_3(held, accel);
    std::lock_guard lock(_mutex);
    _config[228] = held;
}

void torvik3::report_imu_mount(std::uint8_t mode, const std::array<float, 4>& wxyz,
                                const float3& accel) {
    set_imu_mount(mode, wxyz, accel);
    const std::uint8_t read[] = {14, 228, 0};
    _device.send({after(std::chrono::milliseconds(0), reply_to(read))});
}

void torvik3::recapture_calibration(const std::array<float, 4>& wxyz) {
    {
        std::lock_guard lock(_mutex);
        auto& held = _config[228];
        held.resize(config_payload_size(228), 0);
        bytes q;
        put_f32s(q, {wxyz[0], wxyz[1], wxyz[2], wxyz[3]});
        std::copy(q.begin(), q.end(), held.begin() + 1);
    }
    _device.send({after(std::chrono::milliseconds(0), data_notification('C', 0, 0, 0))});
}

void torvik3::set_imu_warming_up(bool warming) {
    std::lock_guard lock(_mutex);
    _imu_warming = warming;
}

void torvik3::set_motor_driver(const motor_driver_model& m) {
    std::lock_guard lock(_mutex);
    _motor_driver = m;
}

torvik3::motor_driver_model torvik3::motor_driver() const {
    std::lock_guard lock(_mutex);
    return _motor_driver;
}

void torvik3::report(condition c, bool raised) {
    // The tiers of the arm's notifications.
    constexpr std::uint8_t info = 0x10, error = 0xA0, critical = 0xD0, brake = 0x70;
    bytes notice;
    {
        std::lock_guard lock(_mutex);
        switch (c) {
            case condition::spring_limit:
                notice = raised ? safety_notification(0x16, 0, error, info) : safety_notification(0x16, 0, info, error);
                break;
            case condition::brake:
                // It takes hold, or lets go, at this moment of the body's motion.
                if (_body) {
                    step_body();
                    _body->set_brake(raised);
                }
                notice = raised ? state_notification(0x11, 2, {brake, _control_state})
                                : state_notification(0x11, 2, {_control_state, brake});
                break;
            case condition::motor_driver:
                if (raised) {
                    _motor_driver.hold_mask |= 0b001;
                    _motor_driver.errors[0] = 3;
                } else {
                    _motor_driver.hold_mask = 0;
                    _motor_driver.errors = {};
                }
                notice = raised ? safety_notification(0x18, 0, critical, info)
                                : safety_notification(0x18, 0, info, critical);
                break;
        }
    }
    _device.send({after(std::chrono::milliseconds(0), std::move(notice))});
}

void torvik3::set_calibrated(bool calibrated) {
    std::lock_guard lock(_mutex);
    _calibrated = calibrated;
}

void torvik3::set_save_changed(std::uint8_t changed) {
    std::lock_guard lock(_mutex);
    _save_changed = changed;
}

void torvik3::set_workspace_status(std::uint8_t status) {
    std::lock_guard lock(_mutex);
    _workspace_status = status;
}

void torvik3::set_safety_status(std::uint8_t status) {
    std::lock_guard lock(_mutex);
    _safety_status = status;
}

torvik3::code torvik3::code_of(std::span<const std::uint8_t> request) {
    if (request.empty()) return {};
    const std::uint8_t h = request[0];
    const bool sub = (h == 13 || h == 14 || h == 173) && request.size() > 1;
    return {h, static_cast<std::uint8_t>(sub ? request[1] : 0)};
}

void torvik3::stay_silent() {
    std::lock_guard lock(_mutex);
    _silent = true;
}

void torvik3::refuse_all() {
    std::lock_guard lock(_mutex);
    _refuse = true;
}

void torvik3::answer_normally() {
    std::lock_guard lock(_mutex);
    _silent = false;
    _refuse = false;
    _refused.clear();
    _silenced.clear();
    _code_delay.clear();
}

std::size_t torvik3::frame(std::span<const std::uint8_t> input) {
    if (input.empty()) return 0;
    std::size_t size = 1;
    switch (input[0]) {
        case 13:
        case 173:
        case 174: size = 2; break;
        case 26:
        case 28:
        case 42:
        case 44: size = 13; break;
        case 45:
            if (input.size() < 2) return 0;
            size = 2 + std::size_t{input[1]};
            break;
        case 14:
            if (input.size() < 2) return 0;
            size = config_request_size(input[1]);
            break;
        default: break;
    }
    return input.size() >= size ? size : 0;
}

bytes torvik3::device_info(const info& i) {
    bytes out = start({11, static_cast<std::uint8_t>(i.id & 0xFF), static_cast<std::uint8_t>(i.id >> 8),
              i.model, i.fw_major, i.fw_minor});
    out.insert(out.end(), i.uuid.begin(), i.uuid.end());
    return out;
}

bytes torvik3::joints_state(const float3& angles, const float3& velocities) {
    bytes out = start({27});
    put_3(out, angles);
    put_3(out, velocities);
    return out;
}

bytes torvik3::end_effector_state(const float3& position, const float3& velocity) {
    bytes out = start({43});
    put_3(out, position);
    put_3(out, velocity);
    return out;
}

bytes torvik3::state_notification(std::uint8_t id, std::uint8_t length, const bytes& body) {
    bytes out = start({186, id, length});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes torvik3::safety_notification(std::uint8_t id, std::uint8_t a, std::uint8_t b,
                                   std::uint8_t c) {
    return {187, id, a, b, c};
}

bytes torvik3::data_notification(std::uint8_t id, std::uint8_t data, std::uint8_t flags,
                                 std::uint8_t subcode) {
    return {188, id, data, flags, subcode};
}

bytes torvik3::command_not_recognized(std::span<const std::uint8_t> request) {
    const bool two = request.size() > 1 && (request[0] == 13 || request[0] == 14 ||
                                            request[0] == 173);
    return {234, static_cast<std::uint8_t>(two ? 2 : 1), request[0],
            static_cast<std::uint8_t>(two ? request[1] : 0)};
}

bytes torvik3::reply_to(std::span<const std::uint8_t> request) {
    std::lock_guard lock(_mutex);
    if (_refuse || _refused.contains(code_of(request))) return command_not_recognized(request);
    if (_body) drive_body(request);
    switch (request[0]) {
        case 10: _control_state = 0x40; break;
        case 28: _control_state = 0x44; break;
        case 42:
        case 45: _control_state = 0x45; break;
        case 44: _control_state = 0x46; break;
        default: break;
    }
    const auto& m = _motion;
    switch (request[0]) {
        case 10: return device_info(_info);
        case 12: {
            bytes out = start({12});
            put_f32s(out, {_orientation[0], _orientation[1], _orientation[2], _orientation[3]});
            return out;
        }
        case 13: {
            if (request[1] != 209 && request[1] != 210) break;
            bytes out = start({13, request[1], 16});
            for (std::uint8_t i = 0; i < 16; ++i)
                out.push_back(static_cast<std::uint8_t>(request[1] == 209 ? 0xA0 + i : 0xF0 - i));
            return out;
        }
        case 26:
        case 28: return joints_state(m.joint_angles, m.joint_velocities);
        case 42:
        case 44:
        case 45: return end_effector_state(m.position, m.velocity);
        case 170: {
            bytes out = start({170});
            put_f32(out, 36.5f);
            return out;
        }
        case 171: {
            bytes out = start({171});
            put_f32s(out, {0.5f, 0.25f, 0.125f});
            return out;
        }
        case 172: return {172, 1};
        case 173:
            if (request[1] == 1) return {173, 1, 0x01, 0x02, 0x03};
            if (request[1] == 2) return {173, 2, 69, 0};
            if (request[1] == 3) return {173, 3, static_cast<std::uint8_t>(_calibrated ? 1 : 0), 0};
            break;
        case 174: {
            bytes out = start({174, 1});
            put_3(out, m.joint_angles);
            put_3(out, m.joint_velocities);
            put_3(out, m.position);
            put_3(out, m.velocity);
            return out;
        }
        case 14: {
            const std::uint8_t sub = request[1];
            if (sub == 224) return {14, 224, _save_changed};
            if (sub == 215 || sub == 216) {
                auto& md = _motor_driver;
                if (sub == 216) {
                    md.hold_mask = 0;
                    if (md.release_clears_errors) md.errors = {};
                }
                return {14, sub, md.status, md.hold_mask, md.errors[0], md.errors[1], md.errors[2]};
            }
            const std::size_t size = config_payload_size(sub);
            // Safety and workspace requests share a record by family.
            const std::uint8_t key = config_key(sub);
            auto& stored = _config[key];
            stored.resize(size, 0);
            const std::size_t codes = sub == 228 ? 4 : 3;
            const bool set = request.size() > codes - 1 && request[codes - 1] == 1;
            // A refused workspace write or reset leaves the box held before.
            const std::uint8_t status = key == 212 ? _workspace_status : key == 237 ? _safety_status : 0;
            const bool refused = status != 0 && sub != 211 && sub != 236;
            if (!refused && (sub == 213 || sub == 238)) std::fill(stored.begin(), stored.end(), 0);
            // Modes other than freeze carry zeros in place of the mount.
            const std::size_t stored_size =
                sub == 228 && request.size() > codes && request[codes] != 0 ? 1 : size;
            if (!refused && set && request.size() >= codes + size)
                std::copy_n(request.begin() + static_cast<std::ptrdiff_t>(codes), stored_size,
                            stored.begin());
            bytes out = start({14, sub});
            if (sub == 228) {
                out.push_back(_imu_protocol);
                out.push_back(stored[0]);
                if (_imu_warming)
                    out.insert(out.end(), 16, 0);
                else
                    out.insert(out.end(), stored.begin() + 1, stored.begin() + 17);
                out.insert(out.end(), stored.begin() + 17, stored.end());
                return out;
            }
            if (key == 237 || key == 212) out.push_back(refused ? status : 0);
            out.insert(out.end(), stored.begin(), stored.end());
            return out;
        }
        default: break;
    }
    return command_not_recognized(request);
}

std::size_t torvik3::received(code c) const {
    const auto all = _device.received();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const bytes& m) { return code_of(m) == c; }));
}

std::size_t torvik3::received(std::uint8_t header) const {
    const auto all = _device.received();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const bytes& m) { return m.front() == header; }));
}

response torvik3::answer(std::span<const std::uint8_t> message) {
    std::chrono::milliseconds delay;
    const auto c = code_of(message);
    {
        std::lock_guard lock(_mutex);
        if (_silent || _silenced.contains(c)) return {};
        const auto it = _code_delay.find(c);
        delay = it != _code_delay.end() ? it->second : _delay;
    }
    auto reply = reply_to(message);
    std::lock_guard lock(_mutex);
    if (const auto held = _held.find(c); held != _held.end()) {
        held->second.push_back(std::move(reply));
        return {};
    }
    return {after(delay, std::move(reply))};
}

}  // namespace korva::sim
