// The arms' "safety" session command through the command processor, on a
// simulated arm adopted by an unstarted engine, the limiter on the gate clock.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/sessions/commands_processor.hpp"
#include "support/arm_view_rig.hpp"

namespace korva::service {
namespace {

constexpr sim::torvik3::code k_release{0x0E, 0xD8};

template <std::uint8_t Minor>
class safety_fixture : public test::arm_view_fixture {
protected:
    safety_fixture() : arm_view_fixture({7, Minor}) {}
    void SetUp() override {
        arm_view_fixture::SetUp();
        module = std::make_unique<torvik_ux_module>();
        target = open(1);
        set_experimental(true);
    }
    void TearDown() override { module.reset(); }
    void set_experimental(bool on) {
        auto o = target->get_serial_options();
        o.experimental.enabled = on;
        target->set_serial_options(o);
    }
    // One batch carrying one "safety" command for `device`.
    void send(const std::string& payload, const std::string& device = {}) {
        commands::system_commands batch;
        batch.session_id = batch.origin_session_id = 1;
        batch.torvik_extra_commands[device.empty() ? id : device] = {{"safety", payload}};
        proc.process_commands(target, batch);
    }
    std::string warning(const std::string& device, const std::string& reason) const {
        return "[session #1][torvik3 #" + device + "] motor_driver release ignored: " + reason;
    }

    command_processor proc{engine.context()};
    std::shared_ptr<sessions::session> target;
    std::unique_ptr<torvik_ux_module> module;
};

using SafetyCommand = safety_fixture<12>;
using SafetyCommandOldFirmware = safety_fixture<11>;

TEST_F(SafetyCommand, ReleasesOnlyWhatItShouldAndSaysWhy) {
    struct {
        const char* name;
        std::string payload;
        bool experimental = true;
        std::string device = {};
        bool released = false;
        std::string warning = {};
        bool read_error = false;
    } cases[] = {
        {"a release", R"({"motor_driver":{"release":{}}})", true, {}, true},
        {"with execute true", R"({"motor_driver":{"release":{"execute":true}}})", true, {}, true},
        {"execute false", R"({"motor_driver":{"release":{"execute":false}}})"},
        {"no release", R"({"motor_driver":{}})"},
        {"nothing", "{}"},
        {"a boolean release is no record", R"({"motor_driver":{"release":true}})", true, {}, false,
         {}, true},
        {"not JSON", "safety!", true, {}, false, {}, true},
        {"the stage off", R"({"motor_driver":{"release":{}}})", false, {}, false,
         "the motor_driver stage is not enabled for this session"},
        {"an arm nobody holds", R"({"motor_driver":{"release":{}}})", true, "FFFF", false,
         "unknown device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_experimental(c.experimental);
        advance_ms(5000);  // past the limiter
        const auto before = rig.arm.received(k_release);
        log.clear();
        send(c.payload, c.device);
        if (c.released) {
            EXPECT_TRUE(rig.wait_received(k_release, before + 1));
        }
        EXPECT_EQ(exactly(core::log::severity::WARNING, warning(c.device.empty() ? id : c.device,
                                                                c.warning)),
                  c.warning.empty() ? 0u : 1u);
        std::size_t warnings = 0, errors = 0;
        for (const auto& r : log.records()) {
            warnings += r.severity == core::log::severity::WARNING;
            errors += r.severity == core::log::severity::ERROR &&
                      r.message.starts_with("Unexpected JSON reading error.");
        }
        EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u);
        EXPECT_EQ(errors, c.read_error ? 1u : 0u);
        if (!c.released) {
            EXPECT_EQ(rig.arm.received(k_release), before);
        }
    }
}

TEST_F(SafetyCommand, OneWarningInFiveSecondsForEveryReason) {
    set_experimental(false);
    send(R"({"motor_driver":{"release":{}}})");
    advance_ms(1000);
    set_experimental(true);
    send(R"({"motor_driver":{"release":{}}})", "FFFF");
    advance_ms(3999);
    send(R"({"motor_driver":{"release":{}}})", "FFFF");
    EXPECT_EQ(log.count("motor_driver release ignored"), 1u);
    advance_ms(1);
    send(R"({"motor_driver":{"release":{}}})", "FFFF");
    EXPECT_EQ(log.count("motor_driver release ignored"), 2u);
    EXPECT_EQ(exactly(core::log::severity::WARNING, warning("FFFF", "unknown device")), 1u);
}

TEST_F(SafetyCommand, ClaimedForArmsOnlyByItsExactName) {
    struct {
        devices::device_family family;
        const char* name;
        bool claimed;
    } cases[] = {
        {devices::device_family::torvik, "safety", true},
        {devices::device_family::torvik, "Safety", false},
        {devices::device_family::sarn_grip, "safety", false},
        {devices::device_family::none, "safety", false},
    };
    for (const auto& c : cases) {
        int tag = 42;
        EXPECT_EQ(module->can_handle_command(c.family, c.name, tag), c.claimed) << c.name;
        EXPECT_EQ(tag, c.claimed ? 1 : 42);
    }
    // A grip's "safety" goes by untouched.
    commands::system_commands batch;
    batch.session_id = batch.origin_session_id = 1;
    batch.sarn_grip_extra_commands["0101"] = {{"safety", R"({"motor_driver":{"release":{}}})"}};
    log.clear();
    proc.process_commands(target, batch);
    EXPECT_EQ(log.count("motor_driver"), 0u);
}

TEST_F(SafetyCommandOldFirmware, SaysTheFirmwareLacksTheMotorDriver) {
    const auto before = rig.arm.received(k_release);
    send(R"({"motor_driver":{"release":{}}})");
    EXPECT_EQ(exactly(core::log::severity::WARNING,
                      warning(id, "unsupported by the device firmware")),
              1u);
    EXPECT_TRUE(dispatched("device-protocol-unsupported", 1));
    EXPECT_EQ(rig.arm.received(k_release), before);
}

}  // namespace
}  // namespace korva::service
