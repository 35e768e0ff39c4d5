// Device-scope writes seen by the other sessions holding the arm: queued by
// the writing session, flagged on the manager's tick.
#include <gtest/gtest.h>

#include "devices/types.hpp"
#include "support/log_capture.hpp"
#include "support/manager_rig.hpp"

// ctest: one process per test

namespace korva::test {
namespace {

class SessionNotices : public managers_fixture {};

TEST_F(SessionNotices, ADeviceScopeWriteFlagsEveryOtherHolderOnTheNextDispatch) {
    log_capture log;
    const channel_ptr clients[] = {connect(v31), connect(v31), connect(v31)};
    const auto& writer = clients[2];
    for (const auto& c : clients) {
        ASSERT_NE(arm_of(v31, c), nullptr);
        session_of(v31, c)->get_and_reset_config_changed();
    }

    session_of(v31, writer)->_notify_peers_of_device_config_change(devices::device_family::torvik, id,
                                                                   "config.mount");
    // Queued only: nothing is flagged before the dispatch.
    for (const auto& c : clients) EXPECT_FALSE(session_of(v31, c)->get_and_reset_config_changed());

    v31.dispatch_config_notices();
    for (const auto& c : clients) {
        const auto flagged = session_of(v31, c)->get_and_reset_config_changed();
        EXPECT_EQ(flagged, c != writer) << c->id();
        EXPECT_EQ(log.count("[session #" + std::to_string(c->id()) +
                            "] 'config.mount' lane flagged by a device-scope write"),
                  c != writer ? 1u : 0u);
    }

    // A device nobody holds flags nobody.
    v31.notify_sessions_of_config_change(devices::device_family::torvik, std::string("no-such-arm"),
                                         "config.mount", std::nullopt);
    for (const auto& c : clients) EXPECT_FALSE(session_of(v31, c)->get_and_reset_config_changed());
}

TEST_F(SessionNotices, AFlaggedPeerGetsOneFullReplyThenStreamingAgain) {
    const auto peer = connect(v31);
    const auto writer = connect(v31);
    exchange(v31, peer);
    const auto streaming = exchange(v31, peer);
    session_of(v31, writer)->_notify_peers_of_device_config_change(devices::device_family::torvik, id,
                                                                   "config.mount");
    v31.dispatch_config_notices();
    const auto full = exchange(v31, peer);
    EXPECT_NE(full.find("\"config\""), std::string::npos) << full;
    EXPECT_EQ(streaming.find("\"config\""), std::string::npos) << streaming;
    EXPECT_EQ(exchange(v31, peer).find("\"config\""), std::string::npos);
    v31.on_client_disconnect(peer);
    v31.on_client_disconnect(writer);
}

}  // namespace
}  // namespace korva::test
