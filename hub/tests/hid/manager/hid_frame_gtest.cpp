// The frame end to end on a private Xvfb: a stroke of snapshots fed to a
// real manager over the desktop's own driver moves the X pointer, and the
// force of its frames holds the pen on the floor.
#include <chrono>

#include <gtest/gtest.h>

#include "framework/input_synth.hpp"
#include "hid/io/system_input_driver.hpp"
#include "hid/manager/manager_fixture.hpp"
#include "hid/manager/recorded_snapshots.hpp"
#include "support/x_pointer.hpp"
#include "support/xvfb.hpp"

namespace {

namespace hio = device_manager::hid::io;
namespace hm = device_manager::hid::manager;
using namespace std::chrono_literals;

class HidFrameX : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb = new hub_test::Xvfb("1920x1080x24"); }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        hm::clear_hid_debug_state();
    }
    void TearDown() override { hm::clear_hid_debug_state(); }
    // The desktop's own driver behind the output thread, the pointer at the centre.
    void start() {
        auto synth = device_manager::framework::InputSynth::open();
        ASSERT_TRUE(synth) << synth.error();
        auto made = hio::create_threaded_driver(std::make_unique<hio::SystemInputDriver>(std::move(*synth), nullptr));
        ASSERT_TRUE(made) << made.error();
        driver = std::shared_ptr<hio::ChannelOutputDriver>(std::move(*made));
        ASSERT_TRUE(pointer.ok());
        ASSERT_TRUE(pointer.warp(960, 540));
    }
    // Until the pointer is on the centre's row between `left` and `right`.
    void expect_pointer_between(int left, int right) {
        EXPECT_TRUE(pointer.until([&](hub_test::XPointer::Position p) {
            return p.first >= left && p.first <= right && p.second == 540;
        })) << "the pointer is at " << pointer.where().value_or(hub_test::XPointer::Position{-1, -1}).first;
    }
    std::shared_ptr<hio::ChannelOutputDriver> driver;
    hub_test::XPointer pointer;
    static inline hub_test::Xvfb* xvfb = nullptr;
};

TEST_F(HidFrameX, AStrokeAlongTheFloorMovesTheXPointerAndTheFloorHoldsThePen) {
    ASSERT_NO_FATAL_FAILURE(start());
    {
        hub_test::ManagerRig rig({}, driver);
        rig.reach_none();
        rig.reach_move();
        rig.pen.velocity = {0.05f, 0, 0};
        for (int i = 0; i < 10; ++i) {
            rig.pen.position.x += 0.001f;
            rig.frame(20);
            EXPECT_GE(rig.force_vector().z, 1.5f) << "frame " << i;
        }
        // 960 + 10000 px/m x 0.01 m x (1 + 70 x 0.05²)
        expect_pointer_between(1075, 1080);
    }
    ASSERT_TRUE(driver->drain(std::chrono::steady_clock::now() + 30s));
}

TEST_F(HidFrameX, TheStrokeRecordedFromTheServiceMovesTheXPointerAndTheFloorHoldsThePen) {
    const auto stroke = hub_test::recorded_snapshots("stroke.jsonl");
    ASSERT_EQ(stroke.size(), hub_test::stroke_lifted + 1);
    ASSERT_NO_FATAL_FAILURE(start());
    {
        hub_test::ManagerRig rig({}, driver);
        rig.reach_none();
        rig.feed(stroke[hub_test::stroke_above]);
        rig.feed(stroke[hub_test::stroke_into]);
        ASSERT_EQ(rig.manager->state(), hm::HIDGesture::Move);
        for (std::size_t i = hub_test::stroke_along; i < hub_test::stroke_lifted; ++i) {
            rig.feed(stroke[i], 20);
            EXPECT_GE(rig.force_vector().z, 1.5f) << "line " << i;
        }
        // 960 + 117 ± 2
        expect_pointer_between(1075, 1079);
    }
    ASSERT_TRUE(driver->drain(std::chrono::steady_clock::now() + 30s));
}

}  // namespace
