#include "hid/manager/adapters.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace adapters_test {

namespace hm = device_manager::hid::manager;
namespace bridge = device_manager::hid::api::browser_url_receiver;

TEST(HIDManagerAdapters, TheBridgeCellsAndTheApplicationsEvents) {
    hm::BridgeCells cells;
    const auto url = bridge::shared_url()->get();
    const auto element = bridge::shared_haptic_element()->get();
    bridge::shared_url()->set("https://cad.onshape.com/documents");
    bridge::shared_haptic_element()->set(bridge::HapticElementState{"bump", 0.5f, 40});
    std::string out;
    cells.current_url(out);
    EXPECT_EQ(out, "https://cad.onshape.com/documents");
    EXPECT_EQ(cells.current_haptic_element(), (hm::HapticElement{"bump", 0.5f, 40}));
    bridge::shared_haptic_element()->set(std::nullopt);
    EXPECT_FALSE(cells.current_haptic_element());
    bridge::shared_url()->set(url);
    bridge::shared_haptic_element()->set(element);

    hub_test::FakeApp app;
    hm::AppEventSink sink(app);
    sink.emit("hid-framerate-update", 250.0);
    const auto got = app.events("hid-framerate-update");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, 250.0);
}

}  // namespace adapters_test
