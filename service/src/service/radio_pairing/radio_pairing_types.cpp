#include "service/radio_pairing/radio_pairing_types.hpp"

#include <fmt/format.h>

namespace korva::service::radio_pairing {

std::string to_text(job_step value) {
    const auto& names = core::json::enumerators_of<job_step>;
    const auto index = static_cast<std::size_t>(value);
    if (index < names.size()) return std::string(names[index].name);
    return std::to_string(index);
}

std::string_view to_string(job_state value) noexcept {
    const auto& names = core::json::enumerators_of<job_state>;
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() ? names[index].name : std::string_view("unknown");
}

job_step to_job_step(rp::step value) noexcept {
    const auto v = static_cast<std::uint8_t>(value);
    if (v > static_cast<std::uint8_t>(rp::step::restarting_transceiver))
        return job_step::reading_transceiver_config;
    return static_cast<job_step>(v + 1);
}

candidates_view to_view(const radio_pairing_ports& ports) {
    candidates_view out;
    for (const auto& p : ports.transceivers) out.transceivers.push_back({p});
    for (const auto& p : ports.handles) out.handles.push_back({p});
    return out;
}

rejection invalid_field(std::string_view name) {
    return {400, fmt::format("invalid field: '{}'", name)};
}

std::optional<rejection> choose(const std::vector<std::string>& list,
                                const std::optional<port_field>& requested, std::string_view kind,
                                std::string& out) {
    if (requested && requested->port && !requested->port->empty()) {
        const auto& wanted = *requested->port;
        for (const auto& p : list)
            if (p == wanted) {
                out = p;
                return std::nullopt;
            }
        return rejection{404, fmt::format("'{}' is not a {} port", wanted, kind)};
    }
    if (list.empty()) return rejection{404, fmt::format("no {} is connected", kind)};
    if (list.size() > 1)
        return rejection{400, fmt::format("several {}s are connected: name one", kind)};
    out = list.front();
    return std::nullopt;
}

std::variant<request_plan, rejection> check_request(const post_body& body,
                                                    const radio_pairing_ports& candidates) {
    request_plan plan;
    if (body.method) {
        const auto m = rp::parse_pairing_method(*body.method);
        if (!m) return invalid_field("method");
        plan.options.method = *m;
    }
    if (body.mode) {
        const auto m = rp::parse_pairing_mode(*body.mode);
        if (!m) return invalid_field("mode");
        plan.options.mode = *m;
    }
    if (body.network && body.network->channel) {
        // As unsigned, a negative channel is out of range too.
        const auto channel = static_cast<std::uint32_t>(*body.network->channel);
        if (plan.options.mode == pairing_mode::add || channel > 83)
            return invalid_field("network.channel");
        plan.options.channel = static_cast<std::uint8_t>(channel);
    }
    const bool wireless = plan.options.method == pairing_method::wireless;
    if (wireless && body.handle && body.handle->port && !body.handle->port->empty())
        return invalid_field("handle.port");
    if (auto r = choose(candidates.transceivers, body.transceiver, "transceiver",
                        plan.transceiver_port))
        return *r;
    if (!wireless)
        if (auto r = choose(candidates.handles, body.handle, "cabled handle", plan.handle_port))
            return *r;
    return plan;
}

}  // namespace korva::service::radio_pairing
