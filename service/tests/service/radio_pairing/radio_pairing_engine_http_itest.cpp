// The radio pairing route as a started engine serves it, nothing plugged in.
#include <gtest/gtest.h>

#include "service/manager/http_fixture.hpp"

// ctest: one process per test

namespace korva::service::radio_pairing {
namespace {

class RadioPairingOnTheEngine : public test::engine_http {};

TEST_F(RadioPairingOnTheEngine, NothingPluggedIn) {
    EXPECT_EQ(client->get("/radio/pairing").status, 404);
    EXPECT_EQ(client->get("/radio/pairing?experimental=true").body,
              R"({"ok":true,"error":"","data":{"job":{"id":0,"state":"idle"},"candidates":{"transceivers":[],"handles":[]}}})");
    const auto post = client->request("POST", "/radio/pairing?experimental=1", "");
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(post.body, R"({"ok":false,"error":"no transceiver is connected"})");
}

}  // namespace
}  // namespace korva::service::radio_pairing
