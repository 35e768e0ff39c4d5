// The arm's motor-driver fault latch: reads, releases and their waiters.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {

namespace p = protocol;

struct motor_driver_waiter {
    std::uint64_t target = 0;
    motor_driver_completion done;
    boost::asio::steady_timer timer;
    bool finished = false;  // motor-driver mutex

    motor_driver_waiter(boost::asio::io_context& io, std::uint64_t t, motor_driver_completion d)
        : target(t), done(std::move(d)), timer(io) {}
};

namespace {

constexpr std::int64_t k_latch_spacing_ms = 1000;
constexpr std::uint8_t k_latch_attempts = 3;
constexpr std::uint8_t k_stale_rereads = 10;

}  // namespace

std::uint64_t torvik3::queue_motor_driver_message(bool release, bool synchronous) {
    {
        std::lock_guard lock(_motor_driver_mutex);
        ++_md.issued;
        if (synchronous) ++_md_waiters;
        if (release) _md.stale_rereads_left = k_stale_rereads;
    }
    const bool anew = release ? _client.release_motor_driver_fault()
                              : _client.send_motor_driver_fault_request();
    std::lock_guard lock(_motor_driver_mutex);
    // The request still waiting in the client answers for both, unless a
    // time-out already forgot it: then this one counts for it, so no answer
    // that came before the request can satisfy it.
    if (!anew && _md.answered + 1 < _md.issued) --_md.issued;
    return _md.issued;
}

bool torvik3::send_motor_driver_read(bool stamp) {
    if (!is_supported(p::capability::motor_driver)) return false;
    std::lock_guard command(_command_mutex);
    if (stamp) stamp_last_request();
    queue_motor_driver_message(false, false);
    return true;
}

bool torvik3::send_motor_driver_release() {
    if (!is_supported(p::capability::motor_driver)) return false;
    KORVA_INFO("[{} #{}] releasing motor_driver hold...", get_type(), device_id());
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    queue_motor_driver_message(true, false);
    return true;
}

bool torvik3::get_motor_driver_state(motor_driver_state& out) const {
    std::lock_guard lock(_state_mutex);
    if (!_state.motor_driver_state_known) return false;
    out = _state.motor_driver;
    return true;
}

void torvik3::on_motor_driver_fault_response_received(
    const p::torvik3_device_config_motor_driver_fault_response_payload& payload) {
    motor_driver_state st;
    st.status = payload.status;
    bool stale = false;
    for (int i = 0; i < 3; ++i) {
        st.held[i] = (payload.hold_mask >> i) & 1;
        st.error_codes[i] = payload.error_codes[i];
        if (!st.held[i] && st.error_codes[i] != 0) stale = true;
    }
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        _state.motor_driver = st;
        _state.motor_driver_state_known = true;
        type = _state.type;
        id = _state.device_id;
    }
    KORVA_DEBUG("[{} #{}] motor_driver: status=0x{:02X} hold_mask=0x{:02X} errors=[{}, {}, {}]", type,
                id, payload.status, payload.hold_mask,
                p::torvik3_motor_driver_error_name(st.error_codes[0]),
                p::torvik3_motor_driver_error_name(st.error_codes[1]),
                p::torvik3_motor_driver_error_name(st.error_codes[2]));
    std::vector<std::shared_ptr<motor_driver_waiter>> answered;
    bool supported;
    {
        std::lock_guard lock(_motor_driver_mutex);
        _md.latch = st;
        _md.latch_awaited = false;
        _md.stale_error = stale;
        if (_md.answered < _md.issued) ++_md.answered;
        answered = take_answered_waiters_locked();
        supported = _motor_driver_supported;
    }
    _motor_driver_changed.notify_all();
    for (auto& w : answered) w->done(supported ? 0 : 1, st);
}

std::vector<std::shared_ptr<motor_driver_waiter>> torvik3::take_answered_waiters_locked() {
    std::vector<std::shared_ptr<motor_driver_waiter>> out;
    std::erase_if(_md_async, [&](const std::shared_ptr<motor_driver_waiter>& w) {
        if (_md.answered < w->target) return false;
        w->finished = true;
        --_md_waiters;
        out.push_back(w);
        return true;
    });
    return out;
}

void torvik3::on_motor_driver_refused() {
    {
        std::lock_guard lock(_motor_driver_mutex);
        _motor_driver_supported = false;
    }
    _motor_driver_changed.notify_all();
    finish_all_waiters(1);
}

void torvik3::finish_all_waiters(int result) {
    std::vector<std::shared_ptr<motor_driver_waiter>> all;
    {
        std::lock_guard lock(_motor_driver_mutex);
        all.swap(_md_async);
        for (auto& w : all) {
            w->finished = true;
            --_md_waiters;
        }
    }
    // Posted: a stop may come from any thread, and completions belong to the I/O thread.
    for (auto& w : all)
        boost::asio::post(_io, [done = std::move(w->done), result] { done(result, {}); });
}

void torvik3::arm_motor_driver_refresh() {
    if (!is_supported(p::capability::motor_driver)) return;
    {
        std::lock_guard lock(_motor_driver_mutex);
        _md.latch_awaited = true;
        _md.attempts = 1;
        _md.stale_rereads_left = k_stale_rereads;
        _md.last_latch_read_ms = now_ms();
    }
    send_motor_driver_read(true);
}

void torvik3::refresh_motor_driver_latch() {
    if (!is_supported(p::capability::motor_driver)) return;
    bool known;
    {
        std::lock_guard lock(_state_mutex);
        known = _state.motor_driver_state_known;
    }
    enum class why { confirm, stale } reason;
    bool stamp;
    {
        std::lock_guard lock(_motor_driver_mutex);
        const auto t = now_ms();
        if (!known || _md.latch_awaited) {
            if (_md.attempts >= k_latch_attempts) return;
            const bool first = _md.attempts == 0;
            if (!first && t - _md.last_latch_read_ms < k_latch_spacing_ms) return;
            ++_md.attempts;
            reason = why::confirm;
            stamp = true;
            // Nobody waits for the unanswered reads: forget them.
            if (!first && _md_waiters == 0) _md.issued = _md.answered;
        } else {
            if (!_md.stale_error || _md.stale_rereads_left == 0 ||
                t - _md.last_latch_read_ms < k_latch_spacing_ms)
                return;
            --_md.stale_rereads_left;
            reason = why::stale;
            stamp = false;
            if (_md_waiters == 0) _md.issued = _md.answered;
        }
        _md.last_latch_read_ms = t;
    }
    if (!send_motor_driver_read(stamp)) return;
    if (reason == why::stale)
        KORVA_DEBUG("[{} #{}] motor_driver released port still reports its error - read requested",
                    get_type(), device_id());
    else
        KORVA_DEBUG("[{} #{}] motor_driver latch not confirmed - read requested", get_type(),
                    device_id());
}

int torvik3::request_motor_driver(bool release, std::int64_t timeout_ms, motor_driver_state& out) {
    if (!is_supported(p::capability::motor_driver)) return 1;
    KORVA_DETAIL_FAIL_IF(_io.get_executor().running_in_this_thread(),
                         "Condition \"running_in_this_thread()\" is true. Returning: 2", return 2,
                         "[{} #{}] request_motor_driver would block the I/O thread that delivers "
                         "its answer: not waiting",
                         get_type(), device_id());
    if (release) KORVA_INFO("[{} #{}] releasing motor_driver hold...", get_type(), device_id());
    std::uint64_t target;
    {
        std::lock_guard command(_command_mutex);
        stamp_last_request();
        target = queue_motor_driver_message(release, true);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(_motor_driver_mutex);
    const auto epoch = _md_epoch;
    auto leave = [&] { --_md_waiters; };
    while (true) {
        if (_md_epoch != epoch) {  // the arm stopped
            leave();
            return 2;
        }
        if (_md.answered >= target) {
            leave();
            if (!_motor_driver_supported) return 1;
            out = _md.latch;
            return 0;
        }
        if (!_motor_driver_supported) {
            leave();
            return 1;
        }
        if (_motor_driver_changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    leave();
    if (_md_epoch == epoch && _md.answered >= target) {
        if (!_motor_driver_supported) return 1;
        out = _md.latch;
        return 0;
    }
    if (!_motor_driver_supported) return 1;
    if (_md_epoch == epoch && _md_waiters == 0) _md.issued = _md.answered;
    return 2;
}

void torvik3::request_motor_driver(bool release, std::int64_t timeout_ms,
                                   motor_driver_completion done) {
    if (!is_supported(p::capability::motor_driver)) {
        boost::asio::post(_io, [done = std::move(done)] { done(1, {}); });
        return;
    }
    if (release) KORVA_INFO("[{} #{}] releasing motor_driver hold...", get_type(), device_id());
    auto waiter = std::make_shared<motor_driver_waiter>(_io, 0, std::move(done));
    {
        std::lock_guard command(_command_mutex);
        stamp_last_request();
        // Listed before the request can be answered.
        {
            std::lock_guard lock(_motor_driver_mutex);
            waiter->target = ~std::uint64_t{0};
            _md_async.push_back(waiter);
            ++_md_waiters;
        }
        const auto target = queue_motor_driver_message(release, false);
        std::lock_guard lock(_motor_driver_mutex);
        waiter->target = target;
    }
    // The answer may have come between queuing and setting the target.
    std::vector<std::shared_ptr<motor_driver_waiter>> answered;
    motor_driver_state latch;
    bool supported;
    {
        std::lock_guard lock(_motor_driver_mutex);
        if (!waiter->finished && _md.answered >= waiter->target) {
            std::erase(_md_async, waiter);
            waiter->finished = true;
            --_md_waiters;
            answered.push_back(waiter);
        }
        latch = _md.latch;
        supported = _motor_driver_supported;
    }
    if (!answered.empty()) {
        boost::asio::post(_io, [done = std::move(waiter->done), supported, latch] {
            done(supported ? 0 : 1, latch);
        });
        return;
    }
    waiter->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    waiter->timer.async_wait(
        [weak = weak_from_this(), waiter](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->on_motor_driver_deadline(waiter);
        });
}

void torvik3::on_motor_driver_deadline(const std::shared_ptr<motor_driver_waiter>& waiter) {
    int result;
    motor_driver_state latch;
    {
        std::lock_guard lock(_motor_driver_mutex);
        if (waiter->finished) return;
        waiter->finished = true;
        std::erase(_md_async, waiter);
        --_md_waiters;
        latch = _md.latch;
        if (_md.answered >= waiter->target) {
            result = _motor_driver_supported ? 0 : 1;
        } else if (!_motor_driver_supported) {
            result = 1;
        } else {
            if (_md_waiters == 0) _md.issued = _md.answered;
            result = 2;
        }
    }
    waiter->done(result, result == 0 ? latch : motor_driver_state{});
}

}  // namespace korva::devices
