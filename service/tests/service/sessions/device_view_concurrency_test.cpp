#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/sessions/device_base.hpp"

namespace korva::service::sessions {
namespace {

using glm::quat;
using glm::vec3;

class bare_view : public device_base {
public:
    bare_view() : device_base(1, "0001", devices::device_type::torvik3) {}
    device_config_preset get_default_preset() const override { return {}; }
    bool get_preset(device_config_preset_name, device_config_preset&) const override {
        return false;
    }
    std::shared_ptr<devices::device_base> resolve_device_base() const override { return {}; }
};

// Every transform written has all position components equal to k and every
// scale component k + 1: a reader seeing anything else saw a torn write.
core::transform nth(int k) {
    const float f = static_cast<float>(k);
    return {vec3(f), quat(1.f, 0.f, 0.f, 0.f), vec3(f + 1.f)};
}

bool whole(const core::transform& t) {
    return t.position.x == t.position.y && t.position.y == t.position.z &&
           t.scale.x == t.position.x + 1.f && t.scale.y == t.scale.x && t.scale.z == t.scale.x;
}

TEST(DeviceViewConcurrency, WorkspaceReadersNeverSeeAHalfWrittenTransform) {
    bare_view view;
    constexpr int writes = 20'000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!whole(view.get_workspace_transform(space::workspace))) ++torn;
                // A point through the chain: (k, k, k) scaled by k + 1 then moved by k.
                const vec3 p = view.convert_point(vec3(1.f), space::mount, space::workspace,
                                                  conversion_scope::full);
                if (!(p.x == p.y && p.y == p.z)) ++torn;
                (void)view.get_workspace_transform_velocity(space::application);
                (void)view.get_workspace_pivot();
            }
        });
    std::thread other_writer([&] {
        for (int k = 0; k < writes / 10 && !done.load(); ++k) {
            view.reset_workspace_transform_velocity();
            view.clear_runtime_state();
        }
    });
    for (int k = 1; k <= writes; ++k)
        ASSERT_TRUE(view.set_workspace_transform(nth(k), k % 7 == 0, space::workspace));
    done = true;
    other_writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(whole(view.get_workspace_transform(space::workspace)));
}

TEST(DeviceViewConcurrency, ApplicationDeviceConversionsNeverMixTwoWorkspaces) {
    bare_view view;
    constexpr int writes = 20'000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    const auto app = space::application, dev = space::device;
    const auto full = conversion_scope::full;

    // Under nth(k) every axis maps alike, so unequal components come from a
    // map read while it was rewritten.
    const auto even = [](const vec3& p) { return p.x == p.y && p.y == p.z; };
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!even(view.convert_vector(vec3(1.f), app, dev, full))) ++torn;
                if (!even(view.convert_point(vec3(1.f), app, dev, full))) ++torn;
                if (!even(view.convert_point(vec3(1.f), dev, app, full))) ++torn;
            }
        });
    for (int k = 1; k <= writes; ++k)
        ASSERT_TRUE(view.set_workspace_transform(nth(k), k % 3 == 0, space::workspace));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(view.convert_point(vec3(1.f), dev, app, full), vec3(2.f * writes + 1.f));
}

TEST(DeviceViewConcurrency, MotionLockReadersSeeNoLockOrACompleteOne) {
    bare_view view;
    constexpr int rounds = 5'000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Every lock engaged has anchor (s, s, s) for its scale s, so the
            // locked point of the origin is (s - s*s) on every axis.
            const vec3 p = view.motion_locked_point(vec3(0.f));
            if (!(p.x == p.y && p.y == p.z)) ++wrong;
            if (const auto s = view.motion_lock_snapshot())
                if (s->anchor.x != s->scale || !s->lock_position) ++wrong;
        }
    });
    for (int k = 0; k < rounds; ++k) {
        const float s = static_cast<float>(k % 100) / 100.f;
        view.set_motion_lock(vec3(s), quat(1.f, 0.f, 0.f, 0.f), s, true, false);
        if (k % 3 == 0) view.clear_motion_lock();
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korva::service::sessions
