#pragma once

// The SDF effect store over real sessions and arm views on a simulated arm,
// with the store's clock in the test's hands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"
#include "support/arm_view_rig.hpp"
#include "support/glm_expect.hpp"
#include "support/setting_reset.hpp"

namespace korva::modules::sdf_hfx {

inline std::atomic<std::int64_t> g_now_ns{5'000'000'000};
inline std::int64_t now_ns() noexcept { return g_now_ns.load(); }
inline void advance_s(double s) { g_now_ns += static_cast<std::int64_t>(s * 1e9); }

inline constexpr std::uint8_t k_cursor_force = 42;
inline constexpr const char* k_created = "sdf-sdf_hfx-created";
inline constexpr const char* k_updated = "sdf-sdf_hfx-updated";
inline constexpr const char* k_deleted = "sdf-sdf_hfx-deleted";
inline constexpr const char* k_range_entered = "sdf-sdf_hfx-range-entered";
inline constexpr const char* k_field_entered = "sdf-sdf_hfx-field-entered";

class SdfStore : public test::arm_view_fixture {
protected:
    // A sphere of radius 1 cm, its ramp over 2 cm, centred `offset` from the
    // arm's cursor in the workspace.
    sdf_hfx sphere(const std::string& id, glm::vec3 offset = {0.015f, 0, 0}) {
        sdf_hfx e;
        e.id = id;
        e.shape.parameters.r = 0.01f;
        e.range = 0.02f;
        e.transform.position = cursor + offset;
        return e;
    }
    void SetUp() override {
        arm_view_fixture::SetUp();
        v = registered_view(1);
        s = sessions.back();
        // The arm's first motion reply may still be on its way: the cursor
        // the effects are placed around must be the one the ticks read.
        const glm::vec3 reported{0.01f, -0.02f, 0.03f};  // the simulator's default
        ASSERT_TRUE(test::eventually([&] {
            return test::near(v->get_cursor_position(space::device), reported, 1e-6f);
        }));
        cursor = v->get_cursor_position(space::workspace);
    }
    std::string envelope(const char* name, std::uint32_t session, const std::string& hfx) const {
        return fmt::format(
            R"({{"name":"{}","category":"feature","level":"notice","data":{{"session_id":{},"device_id":"{}","hfx_id":"{}"}},"message":""}})",
            name, session, id, hfx);
    }
    std::size_t drained(const std::string& name) {
        service::events::event_bus::instance().dispatch_all();
        return seen.count(name);
    }
    // The store's tag names the family's model, whatever the arm's type.
    std::string tag_of(std::uint32_t session) const {
        return "[session #" + std::to_string(session) + "][torvik3 #" + id + "] ";
    }
    void set_setting(const std::string& key, const std::string& json) {
        ASSERT_TRUE(core::settings::apply_json(key, json)) << key;
    }

    test::setting_reset reset{{"features/sdf/events/created", "features/sdf/events/updated",
                               "features/sdf/events/deleted", "features/sdf/max_count",
                               "features/sdf/probe_on_zero_force/enabled",
                               "features/sdf/probe_on_zero_force/delay", "features/sdf/enabled",
                               "features/sdf/state_output"}};
    std::shared_ptr<sdf_hfx_manager> store = std::make_shared<sdf_hfx_manager>(&now_ns);
    std::shared_ptr<view> v;
    std::shared_ptr<session> s;
    glm::vec3 cursor{0.f};
};

}  // namespace korva::modules::sdf_hfx
