#pragma once
// What a live session of the service sees of its arm: the configuration in
// its latest full snapshot.

#include "framework/ordered_json.hpp"

#include "support/ws_client.hpp"

namespace hub_test {

// Sends empty batches until a full snapshot's arm configuration satisfies
// `ready` (or 200 replies went by); that configuration, or the last one seen.
template <class Ready>
device_manager::ordered_json session_arm(korva::test::ws_client& session, Ready ready) {
    device_manager::ordered_json last;
    for (int i = 0; i < 200; ++i) {
        if (!session.send("{}")) break;
        const auto reply = device_manager::ordered_json::parse(session.receive().value_or("null"), nullptr, false);
        if (!reply.is_object() || !reply.contains("torvik3") || reply["torvik3"].empty() ||
            !reply["torvik3"][0].contains("config"))
            continue;
        last = reply["torvik3"][0]["config"];
        if (ready(last)) break;
    }
    return last;
}

}  // namespace hub_test
