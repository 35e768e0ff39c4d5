// The frame end to end on a private Xvfb: a stroke of snapshots fed to a
// real manager over the desktop's own driver moves the X pointer, and the
// force of its frames holds the pen on the floor.
#include <chrono>
#include <thread>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "framework/input_synth.hpp"
#include "hid/io/system_input_driver.hpp"
#include "hid/manager/manager_fixture.hpp"
#include "support/xvfb.hpp"

namespace {

namespace hio = device_manager::hid::io;
namespace hm = device_manager::hid::manager;
using namespace std::chrono_literals;

// The X pointer read back on a connection of its own.
struct Pointer {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Pointer() { xcb_disconnect(c); }
    std::optional<hio::Position> where() {
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
        if (!r) return std::nullopt;
        const hio::Position p{r->root_x, r->root_y};
        free(r);
        return p;
    }
    // Until `ok` holds of the pointer (30 s at most).
    template <class F>
    bool until(F ok) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto p = where(); p && ok(*p)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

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
    static inline hub_test::Xvfb* xvfb = nullptr;
};

TEST_F(HidFrameX, AStrokeAlongTheFloorMovesTheXPointerAndTheFloorHoldsThePen) {
    auto synth = device_manager::framework::InputSynth::open();
    ASSERT_TRUE(synth) << synth.error();
    auto made = hio::create_threaded_driver(std::make_unique<hio::SystemInputDriver>(std::move(*synth), nullptr));
    ASSERT_TRUE(made) << made.error();
    std::shared_ptr<hio::ChannelOutputDriver> driver(std::move(*made));
    Pointer pointer;
    ASSERT_FALSE(xcb_connection_has_error(pointer.c));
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
        EXPECT_TRUE(pointer.until([](hio::Position p) { return p.first >= 1075 && p.first <= 1080 && p.second == 540; }))
            << "the pointer is at " << pointer.where().value_or(hio::Position{-1, -1}).first;
    }
    ASSERT_TRUE(driver->drain(std::chrono::steady_clock::now() + 30s));
}

}  // namespace
