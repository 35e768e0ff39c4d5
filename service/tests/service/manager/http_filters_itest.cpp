// Damping, force gate and force scale of the simulated arms over HTTP: what a
// session's view and the arm itself answer, and what is refused.
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/sessions/torvik3.hpp"

// ctest: one process per test

namespace korva::test {
namespace {

struct route_case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
};

// The raw class name the 404 of an ambiguous selector names.
template <class T>
std::string raw_name() {
    std::string name = typeid(T).name();
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    return name;
}

// Arm 0A3F has damping (firmware 7.12), arm 0B40 not (7.4).
class HttpFilters : public http_config_rig {
protected:
    HttpFilters() : http_config_rig({{7, 12}, {7, 4}}) {}

    void run(const std::vector<route_case>& cases) {
        for (const auto& c : cases) {
            const auto r = client->request(c.method, c.target, c.body);
            EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
            EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target << " " << c.body;
        }
    }

    std::shared_ptr<devices::torvik3> arm_device(const std::string& id) {
        std::shared_ptr<devices::torvik3> arm;
        service::engine::get_instance()->devices().get_by_id(id, arm);
        return arm;
    }

    static std::string filter(const std::string& arm, const std::string& name,
                              const std::string& query = {}) {
        return "/torvik3/" + arm + "/config/filters/" + name + (query.empty() ? "" : "?" + query);
    }
};

constexpr const char* k_zero_damping = R"({"scalar":0,"vector":{"x":0,"y":0,"z":0}})";

TEST_F(HttpFilters, DampingReachesTheSessionsArmWhenItsFirmwareHasIt) {
    const std::string s = "session=" + std::to_string(open_session());
    const auto damping = [&](const std::string& arm, const std::string& query = {}) {
        return filter(arm, "damping", query.empty() ? s : s + "&" + query);
    };
    const std::string unsupported =
        "damping (0x2D haptic channels) requires firmware >= 7.5, device reports 7.4";
    run({
        {"GET", damping("0A3F"), "", 200, ok_body(k_zero_damping)},
        // Each key alone leaves the other as the arm holds it.
        {"POST", damping("0A3F"), R"({"vector":{"x":0.5}})", 200,
         ok_body(R"({"scalar":0,"vector":{"x":0.5,"y":0,"z":0}})")},
        {"POST", damping("0A3F"), R"({"scalar":0.25,"gain":3})", 200,
         ok_body(R"({"scalar":0.25,"vector":{"x":0.5,"y":0,"z":0}})")},
        {"GET", damping("0A3F", "format=plain"), "", 200,
         R"({"scalar":0.25,"vector":{"x":0.5,"y":0,"z":0}})"},
        // Refused bodies change nothing.
        {"POST", damping("0A3F"), "{}", 400, error_body("missing field: 'scalar' or 'vector'")},
        {"POST", damping("0A3F"), R"({"scalar":-1})", 400, error_body("invalid field: 'scalar'")},
        {"POST", damping("0A3F"), R"({"scalar":"high"})", 400, error_body("parse_number_failure")},
        {"POST", damping("0A3F"), R"({"vector":[1,2,3]})", 400, error_body("expected_brace")},
        {"POST", damping("0A3F"), R"({"vector":{"x":1e99}})", 400, error_body("parse_number_failure")},
        {"POST", damping("0A3F"), "[]", 400, error_body("expected_brace")},
        {"POST", damping("0A3F"), "", 400, error_body("no_read_input")},
        {"GET", damping("0A3F"), "", 200,
         ok_body(R"({"scalar":0.25,"vector":{"x":0.5,"y":0,"z":0}})")},
        {"DELETE", damping("0A3F"), "", 200, ok_body(k_zero_damping)},
        {"GET", damping("0A3F"), "", 200, ok_body(k_zero_damping)},
        // Reading needs no firmware support; writing does, after the body's check.
        {"GET", damping("0B40"), "", 200, ok_body(k_zero_damping)},
        {"POST", damping("0B40"), R"({"scalar":0.1})", 422, error_body(unsupported)},
        {"DELETE", damping("0B40"), "", 422, error_body(unsupported)},
        {"POST", damping("0B40"), "{}", 400, error_body("missing field: 'scalar' or 'vector'")},
        // One session, one arm.
        {"GET", filter("0A3F", "damping"), "", 400, error_body("missing session selector")},
        {"GET", filter("0A3F", "damping", "session=*"), "", 400,
         error_body("wildcard session selector '*' is not allowed here")},
        {"GET", filter("0A3F", "damping", "session=studio"), "", 400,
         error_body("ambiguous session selector 'studio', multiple could match")},
        {"GET", filter("0A3F", "damping", "session=999"), "", 404,
         error_body("no session matches selector '999'")},
        {"GET", filter("*", "damping", s), "", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"GET", damping("0C41"), "", 404,
         error_body("no unique '" + raw_name<service::sessions::torvik3>() +
                    "' matches 'torvik3#0C41'")},
    });
    EXPECT_FLOAT_EQ(arm_device("0A3F")->get_state(false).uniform_damping, 0.f);
}

TEST_F(HttpFilters, ForceGateIsTheSessionsGainWithinZeroAndOne) {
    const std::string s = "session=" + std::to_string(open_session());
    const auto gate = filter("0A3F", "force_gate", s);
    const std::string no_unique = "no unique '" + raw_name<service::sessions::torvik3>() + "' matches ";
    run({
        {"GET", gate, "", 200, ok_body(R"({"gain":0.3})")},
        {"POST", gate, R"({"gain":1.5})", 200, ok_body(R"({"gain":1})")},
        {"POST", gate, R"({"gain":-0.2})", 200, ok_body(R"({"gain":0})")},
        {"POST", gate, R"({"gain":0.5,"scalar":9})", 200, ok_body(R"({"gain":0.5})")},
        {"POST", gate, "{}", 400, error_body("missing field: 'gain'")},
        {"POST", gate, R"({"gain":null})", 400, error_body("missing field: 'gain'")},
        {"POST", gate, R"({"gain":"1"})", 400, error_body("parse_number_failure")},
        {"POST", gate, R"({"gain":1e999})", 400, error_body("parse_number_failure")},
        {"POST", gate, "0.5", 400, error_body("expected_brace")},
        {"GET", gate + "&format=plain", "", 200, R"({"gain":0.5})"},
        // Back to the setting's default.
        {"DELETE", gate, "", 200, ok_body(R"({"gain":0.3})")},
        // Wildcard device selectors pass when they name one arm of the view.
        {"GET", filter("0", "force_gate", s), "", 200, ok_body(R"({"gain":0.3})")},
        {"GET", filter("*", "force_gate", s), "", 404, error_body(no_unique + "'torvik3'")},
        // The session parse admits anything the lookup then refuses.
        {"GET", filter("0A3F", "force_gate"), "", 400,
         error_body("ambiguous session selector '' is not allowed here")},
        {"GET", filter("0A3F", "force_gate", "session=*"), "", 400,
         error_body("ambiguous session selector '*' is not allowed here")},
        {"GET", filter("0A3F", "force_gate", "session=studio:0"), "", 200,
         ok_body(R"({"gain":0.3})")},
    });
    // The gain is the writing session's own.
    const std::string other = "session=" + std::to_string(open_session("other"));
    EXPECT_EQ(client->request("POST", gate, R"({"gain":0.8})").status, 200);
    EXPECT_EQ(client->get(filter("0A3F", "force_gate", other)).body, ok_body(R"({"gain":0.3})"));
}

// New sessions start at a force scale other than the arm's 1.
class HttpForceScale : public HttpFilters {
protected:
    void SetUp() override {
        extra_settings(R"(,"devices/*torvik/filters/force_scale/session_default":0.75)");
        HttpFilters::SetUp();
    }
};

TEST_F(HttpForceScale, OfTheArmOrOfASessionsView) {
    const std::string s = "session=" + std::to_string(open_session());
    const auto scale = [&](const std::string& query, const std::string& arm = "0A3F") {
        return filter(arm, "force_scale", "preview=true" + (query.empty() ? "" : "&" + query));
    };
    const std::string preview = error_body("force_scale is a preview feature");
    const std::string scope_needs_session = error_body(
        "config/filters/force_scale scope=session requires a session selector (?session=)");
    run({
        // The preview gate comes first, whatever else is wrong.
        {"GET", filter("0A3F", "force_scale"), "", 404, preview},
        {"POST", filter("0A3F", "force_scale", "preview=false"), R"({"gain":1})", 404, preview},
        {"GET", "/no%20such/x/config/filters/force_scale?scope=nope", "", 404, preview},
        // No session: the arm itself.
        {"GET", scale(""), "", 200, ok_body(R"({"gain":1})")},
        {"POST", scale(""), R"({"gain":0.5})", 200, ok_body(R"({"gain":0.5})")},
        {"GET", scale("scope=device"), "", 200, ok_body(R"({"gain":0.5})")},
        {"POST", scale("scope=device"), R"({"gain":5})", 200, ok_body(R"({"gain":2})")},
        {"POST", scale(""), R"({"gain":-1})", 200, ok_body(R"({"gain":0})")},
        {"POST", scale(""), "{}", 400, error_body("missing field: 'gain'")},
        {"POST", scale(""), R"({"gain":true})", 400, error_body("parse_number_failure")},
        {"POST", scale(""), "[0.5]", 400, error_body("expected_brace")},
        {"GET", scale(""), "", 200, ok_body(R"({"gain":0})")},
        {"DELETE", scale(""), "", 200, ok_body(R"({"gain":1})")},
        {"GET", scale("", "0B40"), "", 200, ok_body(R"({"gain":1})")},
        {"GET", scale("", "*"), "", 404,
         error_body("no unique '" + raw_name<devices::torvik3>() + "' matches 'torvik3'")},
        // The scope table.
        {"GET", scale("scope=session"), "", 400, scope_needs_session},
        {"GET", scale("scope=Device"), "", 400, error_body("invalid 'scope': 'Device'")},
        {"GET", scale("scope=all&" + s), "", 400, error_body("invalid 'scope': 'all'")},
        // A session named: its own multiplier, seeded from the setting.
        {"GET", scale(s), "", 200, ok_body(R"({"gain":0.75})")},
        {"POST", scale(s), R"({"gain":5})", 200, ok_body(R"({"gain":2})")},
        {"GET", scale("scope=session&" + s), "", 200, ok_body(R"({"gain":2})")},
        {"DELETE", scale(s), "", 200, ok_body(R"({"gain":0.75})")},
        {"GET", scale(""), "", 200, ok_body(R"({"gain":1})")},
        // ... or, in device scope, the arm behind its view.
        {"POST", scale("scope=device&" + s), R"({"gain":1.5})", 200, ok_body(R"({"gain":1.5})")},
        {"GET", scale("scope=device&" + s), "", 200, ok_body(R"({"gain":1.5})")},
        {"GET", scale(""), "", 200, ok_body(R"({"gain":1.5})")},
        {"GET", scale(s), "", 200, ok_body(R"({"gain":0.75})")},
        {"DELETE", scale("scope=device&" + s), "", 200, ok_body(R"({"gain":1})")},
        // The session path takes one named session.
        {"GET", scale("session=*"), "", 400,
         error_body("wildcard session selector '*' is not allowed here")},
        {"GET", scale("session=studio"), "", 400,
         error_body("ambiguous session selector 'studio', multiple could match")},
        {"GET", scale("session=999"), "", 404, error_body("no session matches selector '999'")},
    });
    EXPECT_FLOAT_EQ(arm_device("0A3F")->get_force_scale(), 1.f);
    EXPECT_FLOAT_EQ(arm_device("0B40")->get_force_scale(), 1.f);
}

TEST_F(HttpFilters, AViewWhoseArmLeftKeepsOnlyItsSessionValues) {
    const std::string s = "session=" + std::to_string(open_session());
    arms[1]->device().hang_up();
    ASSERT_TRUE(eventually([&] { return arm_device("0B40") == nullptr; }, std::chrono::seconds(30)));
    const auto scale = [&](const std::string& query) {
        return filter("0B40", "force_scale", "preview=true&" + s + query);
    };
    const std::string gone = error_body("no device matches selector 'torvik3#0B40'");
    run({
        {"GET", scale("&scope=device"), "", 404, gone},
        {"POST", scale("&scope=device"), R"({"gain":0.5})", 404, gone},
        {"DELETE", scale("&scope=device"), "", 404, gone},
        {"POST", scale(""), R"({"gain":0.5})", 200, ok_body(R"({"gain":0.5})")},
        {"GET", filter("0B40", "damping", s), "", 200, ok_body(k_zero_damping)},
        {"POST", filter("0B40", "damping", s), R"({"scalar":1})", 422,
         error_body("device not available")},
        {"DELETE", filter("0B40", "damping", s), "", 422, error_body("device not available")},
        {"POST", filter("0B40", "force_gate", s), R"({"gain":0.6})", 200, ok_body(R"({"gain":0.6})")},
    });
}

}  // namespace
}  // namespace korva::test
