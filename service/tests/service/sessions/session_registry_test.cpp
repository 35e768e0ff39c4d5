// The registry and its selection over views made from ids, without devices.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/types.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace korva::service::sessions {
namespace {

using devices::device_type;
using devices::parse_selector;
using devices::torvik_handedness;

class SessionRegistry : public ::testing::Test {
protected:
    SessionRegistry() {
        using h = torvik_handedness;
        add_arm("A1", device_type::torvik3, h::left);
        add_arm("A2", device_type::torvik3x, h::right);
        add_arm("A3", device_type::torvik3, h::left);
        add_arm("P1", device_type::pellan, h::unknown);
        add_grip("G1", device_type::sarn_grip);
        add_grip("W1", device_type::wireless_sarn_grip);
        add_grip("C1", device_type::custom_sarn_grip);
        add_grip("W2", device_type::wireless_sarn_grip);
    }
    void add_arm(const char* id, device_type t, torvik_handedness h) {
        s.devices.add(std::make_shared<torvik3>(s.id(), id, t, h));
    }
    void add_grip(const char* id, device_type t) {
        s.devices.add(std::make_shared<sarn_grip>(s.id(), id, t));
    }
    template <class View>
    std::vector<std::string> select(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& v : s.select_devices<View>(parse_selector(text))) out.push_back(v->device_id());
        return out;
    }

    test::log_capture log;
    test::io_thread io;
    devices_manager dm{io.context()};
    session s{9, dm};
};

TEST_F(SessionRegistry, SelectsByIdTypeFamilyClassAndIndex) {
    using v = std::vector<std::string>;
    const struct {
        const char* text;
        v arms, grips;
    } cases[] = {
        {"*", {"A1", "A2", "A3", "P1"}, {"G1", "W1", "C1", "W2"}},
        {"all", {"A1", "A2", "A3", "P1"}, {"G1", "W1", "C1", "W2"}},
        // An arm model names every arm of the session, as the family does.
        {"torvik3", {"A1", "A2", "A3", "P1"}, {}},
        {"torvik3x", {"A1", "A2", "A3", "P1"}, {}},
        {"pellan", {"A1", "A2", "A3", "P1"}, {}},
        {"torvik3:1", {"A2"}, {}},  // an index is the place among them all
        {"pellan:3", {"P1"}, {}},
        {"torvik3x:left:1", {"A3"}, {}},
        {"pellan:right", {"A2"}, {}},
        {"*torvik", {"A1", "A2", "A3", "P1"}, {}},
        {"*torvik:left", {"A1", "A3"}, {}},
        {"*torvik:right", {"A2"}, {}},
        {"*torvik:left:1", {"A3"}, {}},
        {"*torvik:left:0", {"A1"}, {}},
        {"torvik3:4", {}, {}},  // four matches only: the ERROR line
        {"torvik3x#A1", {"A1"}, {}},  // an id: arm models are interchangeable
        {"torvik3#G1", {}, {}},       // but the family is compared
        {"wireless_sarn_grip#G1", {}, {}},  // and so is the kind of grip
        {"sarn_grip#W1", {}, {}},
        {"*sarn_grip#W1", {}, {"W1"}},
        {"*torvik:wireless", {}, {}},
        {"*torvik:custom", {}, {}},
        {"*sarn_grip", {}, {"G1", "W1", "C1", "W2"}},
        {"*sarn_grip:left", {}, {}},
        {"*sarn_grip:right", {}, {}},
        {"*sarn_grip:wireless", {}, {"W1", "W2"}},
        {"*sarn_grip:wireless:1", {}, {"W2"}},
        {"*sarn_grip:custom", {}, {"C1"}},
        {"*sarn_grip:wireless:custom", {}, {}},
        {"sarn_grip", {}, {"G1"}},
        {"wireless_sarn_grip#C1", {}, {"C1"}},
        {"bogus", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select<torvik3>(c.text), c.arms) << c.text;
        EXPECT_EQ(select<sarn_grip>(c.text), c.grips) << c.text;
    }
}

TEST_F(SessionRegistry, AnIndexPastTheMatchesLogsAndSelectsNothing) {
    log.clear();
    EXPECT_TRUE(select<torvik3>("  *torvik:left:2 ").empty());
    EXPECT_EQ(log.count("index out of bounds ('*torvik:left:2', 2 match(es))"), 1u);
    // A parse error selects nothing without a line of its own.
    log.clear();
    EXPECT_TRUE(select<torvik3>("torvik3:left:x").empty());
    EXPECT_EQ(log.count("index out of bounds"), 0u);
}

TEST_F(SessionRegistry, TheConnectedClassIsRefusedForEveryViewThatReachesIt) {
    log.clear();
    EXPECT_TRUE(select<torvik3>("*torvik:connected").empty());
    EXPECT_EQ(log.count("`:connected` meta class is not supported yet"), 4u);
    log.clear();
    // Views the family already refused never reach the class.
    EXPECT_TRUE(select<sarn_grip>("sarn_grip:connected").empty());
    EXPECT_EQ(log.count("`:connected` meta class is not supported yet"), 1u);
}

TEST_F(SessionRegistry, AUniqueSelectionNeedsExactlyOneMatch) {
    std::shared_ptr<torvik3> arm = std::make_shared<torvik3>(1, "stale", device_type::torvik3,
                                                             torvik_handedness::left);
    EXPECT_FALSE(s.select_unique_device(parse_selector("*torvik:left"), arm));
    EXPECT_EQ(arm, nullptr);
    EXPECT_TRUE(s.select_unique_device(parse_selector("*torvik:right"), arm));
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->device_id(), "A2");
    std::shared_ptr<sarn_grip> grip;
    EXPECT_FALSE(s.select_unique_device(parse_selector("torvik3"), grip));
    EXPECT_TRUE(s.select_unique_device(parse_selector("*sarn_grip:custom"), grip));
    EXPECT_EQ(grip->device_id(), "C1");
}

TEST_F(SessionRegistry, LookupIsExactAndHasDeviceNamesTheFamily) {
    EXPECT_EQ(s.devices.get<torvik3>("A2")->device_id(), "A2");
    EXPECT_EQ(s.devices.get<torvik3>("A"), nullptr);
    EXPECT_EQ(s.devices.get<torvik3>("A22"), nullptr);
    EXPECT_EQ(s.devices.get<torvik3>("G1"), nullptr);
    EXPECT_EQ(s.devices.get<sarn_grip>("W2")->device_id(), "W2");
    EXPECT_TRUE(s.has_device(devices::device_family::torvik, "P1"));
    EXPECT_FALSE(s.has_device(devices::device_family::torvik, "W1"));
    EXPECT_TRUE(s.has_device(devices::device_family::sarn_grip, "W1"));
    log.clear();
    EXPECT_FALSE(s.has_device(devices::device_family::none, "A1"));
    EXPECT_FALSE(s.has_device(static_cast<devices::device_family>(9), "A1"));
    EXPECT_EQ(log.count("Condition \"true\" is true. Returning: false\nInvalid device family"), 2u);
}

// A reader's snapshot keeps its content and its views after later additions.
TEST_F(SessionRegistry, PublishedListsNeverChange) {
    const auto before = s.devices.snapshot();
    std::weak_ptr<torvik3> first = before->arms.front();
    add_arm("A4", device_type::torvik3, torvik_handedness::right);
    EXPECT_EQ(before->arms.size(), 4u);
    EXPECT_EQ(s.devices.snapshot()->arms.size(), 5u);
    EXPECT_EQ(s.devices.snapshot()->arms.front(), before->arms.front());
    EXPECT_FALSE(first.expired());
}

}  // namespace
}  // namespace korva::service::sessions
