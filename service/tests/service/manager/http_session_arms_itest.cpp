// The arm a route names within a session, on every route that takes one: a
// started engine with a simulated Torvik3 and a WebSocket session holding it.

#include <string>

#include <gtest/gtest.h>

#include "service/manager/http_config_fixture.hpp"

// ctest: one process per test

namespace korva::test {
namespace {

class SessionArmRoutes : public http_config_rig {};

// Another model's type, or the family, names the session's arm as the arm's
// own type does: each route answers it alike, by index and for every arm.
TEST_F(SessionArmRoutes, AnyArmModelNamesTheSessionsArmOnEveryRoute) {
    const auto query = "?preview=true&experimental=true&session=%23" + std::to_string(open_session());
    const char* const routes[] = {
        "config/mount",          "config/mount/pivot",      "state/transform",
        "config/basis",          "config/preset",           "config/body_orientation",
        "config/filters/damping", "config/filters/force_gate", "config/filters/force_scale",
        "config/safety",         "config/navigation",       "oscillator",
    };
    for (const auto* route : routes) {
        for (const std::string at : {"0", "*"}) {
            const auto target = [&](const std::string& type) {
                return "/" + type + "/" + at + "/" + route + query;
            };
            const auto own = client->get(target("torvik3"));
            SCOPED_TRACE(target("torvik3") + " answered " + own.body);
            // Found by its own type, whatever the route answers of it then.
            if (at == "0") EXPECT_EQ(own.body.find("selector"), std::string::npos);
            for (const auto* type : {"torvik3x", "pellan", "*torvik"}) {
                const auto reply = client->get(target(type));
                EXPECT_EQ(reply.status, own.status) << type << ": " << reply.body;
                EXPECT_EQ(reply.body, own.body) << type;
            }
        }
    }
}

}  // namespace
}  // namespace korva::test
