#pragma once

// What modules learn of a session's life. Calls arrive on the main-loop
// thread from the session manager's tick, or on the thread that starts,
// stops or announces a session when it has no manager.

#include <cstdint>
#include <string>

#include "core/patterns/observable.hpp"
#include "devices/types.hpp"

namespace korva::service::sessions {

class session_listener {
public:
    virtual ~session_listener() = default;

    virtual void on_session_start(const std::uint32_t& session_id);
    virtual void on_session_stop(const std::uint32_t& session_id) = 0;
    virtual void on_session_updated(const std::uint32_t& session_id, const std::string& lane);
    virtual void on_session_device_registered(const std::uint32_t& session_id,
                                              devices::device_type type,
                                              const std::string& device_id);
    virtual void on_session_closed(const std::uint32_t& session_id);
};

inline void session_listener::on_session_start(const std::uint32_t&) {}
inline void session_listener::on_session_updated(const std::uint32_t&, const std::string&) {}
inline void session_listener::on_session_device_registered(const std::uint32_t&,
                                                           devices::device_type,
                                                           const std::string&) {}
inline void session_listener::on_session_closed(const std::uint32_t&) {}

using session_observable = core::patterns::observable<session_listener>;

}  // namespace korva::service::sessions
