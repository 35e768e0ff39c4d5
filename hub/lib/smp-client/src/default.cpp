#include "smp_client/default.hpp"

#include "smp_client/util.hpp"

namespace smp_client::default_group {

namespace {
constexpr std::string_view target = "smp_client::default";
}

Result<> reset(Transport& transport) {
    log(Level::Info, target, "send reset request");
    auto reply = transport.transceive(NmpOp::Write, NmpGroup::Default, default_id_reset, {});
    if (!reply) return unexpected(std::move(reply).error());
    if (log_enabled(Level::Debug, target)) log(Level::Debug, target, "response_body: " + cbor::to_json(reply->body));
    if (auto rc = util::check_rc(reply->body); !rc) return rc;
    log(Level::Info, target, "reset complete");
    return {};
}

}  // namespace smp_client::default_group
