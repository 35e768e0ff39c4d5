#pragma once

// The records that describe a radio pairing job: the job record and the
// status views of the "/radio/pairing" route (also payload members of the
// radio-pairing events), the request body and the validated request.
// Optional members are left out of the JSON when empty, never written null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/json/meta.hpp"
#include "devices/wireless_sarn_grip_radio_pairing_types.hpp"
#include "service/manager/detection_manager.hpp"

namespace korva::service::radio_pairing {

namespace rp = devices::wireless_sarn_grip_radio_pairing;
using rp::failure;
using rp::network_outcome;
using rp::pairing_method;
using rp::pairing_mode;
using rp::pairing_options;

enum class job_state : std::uint8_t { idle = 0, running = 1, succeeded = 2, failed = 3 };

enum class job_step : std::uint8_t {
    claiming_ports = 0,
    reading_transceiver_config = 1,
    reading_handle_config = 2,
    transceiver_entering_pairing = 3,
    scanning = 4,
    configuring_handle = 5,
    configuring_transceiver = 6,
    restarting_transceiver = 7,
    verifying_link = 8,
};

// Wire strings; a value outside the table as its decimal number.
std::string to_text(job_step value);
std::string_view to_string(job_state value) noexcept;

// Each sequencer step to the job step of the same name; anything else to
// reading_transceiver_config.
job_step to_job_step(rp::step value) noexcept;

struct port_view {
    std::string port;
};
BOOST_DESCRIBE_STRUCT(port_view, (), (port))

struct transceiver_view {
    std::string port;
    std::optional<network_outcome> network;
};
BOOST_DESCRIBE_STRUCT(transceiver_view, (), (port, network))

struct handle_view {
    std::optional<std::string> port;
    std::optional<std::string> device_id;
    std::optional<network_outcome> network;
};
BOOST_DESCRIBE_STRUCT(handle_view, (), (port, device_id, network))

struct network_view {
    std::optional<std::uint8_t> channel;
};
BOOST_DESCRIBE_STRUCT(network_view, (), (channel))

struct error_view {
    failure reason = failure::none;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(error_view, (), (reason, message))

struct job_view {
    std::uint32_t id = 0;  // 0 before the first job
    job_state state = job_state::idle;
    std::optional<job_step> step;  // current, or where it failed
    std::optional<pairing_method> method;
    std::optional<pairing_mode> mode;
    std::optional<transceiver_view> transceiver;
    std::optional<handle_view> handle;
    std::optional<network_view> network;
    std::optional<error_view> error;
    std::optional<bool> link_verified;
};
BOOST_DESCRIBE_STRUCT(job_view, (),
                      (id, state, step, method, mode, transceiver, handle, network, error,
                       link_verified))

struct candidates_view {
    std::vector<port_view> transceivers;
    std::vector<port_view> handles;
};
BOOST_DESCRIBE_STRUCT(candidates_view, (), (transceivers, handles))

struct status_view {
    job_view job;
    candidates_view candidates;
};
BOOST_DESCRIBE_STRUCT(status_view, (), (job, candidates))

candidates_view to_view(const radio_pairing_ports& ports);

// The POST body. Every key is optional and null counts as absent; unknown
// keys, nested ones too, are refused by the strict read.
struct port_field {
    std::optional<std::string> port;  // empty names no port
};
BOOST_DESCRIBE_STRUCT(port_field, (), (port))

struct network_field {
    std::optional<std::int32_t> channel;
};
BOOST_DESCRIBE_STRUCT(network_field, (), (channel))

struct post_body {
    std::optional<std::string> mode;
    std::optional<std::string> method;
    std::optional<port_field> transceiver;
    std::optional<port_field> handle;  // cable method only
    std::optional<network_field> network;
};
BOOST_DESCRIBE_STRUCT(post_body, (), (mode, method, transceiver, handle, network))

// The validated request handed to the job engine.
struct request_plan {
    pairing_options options;
    std::string transceiver_port;
    std::string handle_port;  // empty for the wireless method

    bool operator==(const request_plan&) const = default;
};

struct rejection {
    int status = 400;
    std::string text;

    bool operator==(const rejection&) const = default;
};

rejection invalid_field(std::string_view name);
// One port of `list`: the requested one if it is listed byte for byte, else
// the only one; `kind` names it in the refusal.
std::optional<rejection> choose(const std::vector<std::string>& list,
                                const std::optional<port_field>& requested, std::string_view kind,
                                std::string& out);
// Ports come only from the candidate lists, never from the body itself.
std::variant<request_plan, rejection> check_request(const post_body& body,
                                                    const radio_pairing_ports& candidates);

}  // namespace korva::service::radio_pairing

namespace korva::core::json {

template <>
struct meta<service::radio_pairing::job_state> {
    using E = service::radio_pairing::job_state;
    static constexpr enumerator<E> enumerators[] = {
        {E::idle, "idle"}, {E::running, "running"}, {E::succeeded, "succeeded"}, {E::failed, "failed"}};
};

template <>
struct meta<service::radio_pairing::job_step> {
    using E = service::radio_pairing::job_step;
    static constexpr enumerator<E> enumerators[] = {
        {E::claiming_ports, "claiming_ports"},
        {E::reading_transceiver_config, "reading_transceiver_config"},
        {E::reading_handle_config, "reading_handle_config"},
        {E::transceiver_entering_pairing, "transceiver_entering_pairing"},
        {E::scanning, "scanning"},
        {E::configuring_handle, "configuring_handle"},
        {E::configuring_transceiver, "configuring_transceiver"},
        {E::restarting_transceiver, "restarting_transceiver"},
        {E::verifying_link, "verifying_link"}};
};

template <>
struct meta<devices::wireless_sarn_grip_radio_pairing::pairing_method> {
    using E = devices::wireless_sarn_grip_radio_pairing::pairing_method;
    static constexpr enumerator<E> enumerators[] = {{E::cable, "cable"}, {E::wireless, "wireless"}};
};

template <>
struct meta<devices::wireless_sarn_grip_radio_pairing::pairing_mode> {
    using E = devices::wireless_sarn_grip_radio_pairing::pairing_mode;
    static constexpr enumerator<E> enumerators[] = {{E::replace, "replace"}, {E::add, "add"}};
};

template <>
struct meta<devices::wireless_sarn_grip_radio_pairing::network_outcome> {
    using E = devices::wireless_sarn_grip_radio_pairing::network_outcome;
    static constexpr enumerator<E> enumerators[] = {
        {E::restored, "restored"}, {E::new_, "new"}, {E::unknown, "unknown"}};
};

template <>
struct meta<devices::wireless_sarn_grip_radio_pairing::failure> {
    using E = devices::wireless_sarn_grip_radio_pairing::failure;
    static constexpr enumerator<E> enumerators[] = {
        {E::none, "none"},
        {E::port_unavailable, "port_unavailable"},
        {E::transceiver_no_response, "transceiver_no_response"},
        {E::handle_no_response, "handle_no_response"},
        {E::transceiver_rejected_pairing_mode, "transceiver_rejected_pairing_mode"},
        {E::transceiver_not_reenumerated, "transceiver_not_reenumerated"},
        {E::no_handle_found, "no_handle_found"},
        {E::unexpected_handles_found, "unexpected_handles_found"},
        {E::handle_configuration_failed, "handle_configuration_failed"},
        {E::transceiver_configuration_failed, "transceiver_configuration_failed"},
        {E::transceiver_on_default_network, "transceiver_on_default_network"}};
};

}  // namespace korva::core::json
