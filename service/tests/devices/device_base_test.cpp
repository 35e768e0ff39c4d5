#include "devices/device_base.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace korva::devices;
using korva::protocol::capability;
using korva::protocol::fw_version;

// The smallest device of a kind: a type, a firmware version, a veto.
class fake_device : public device_base {
public:
    fake_device(device_type type, fw_version fw, bool runtime = true)
        : _type(type), _fw(fw), _runtime(runtime) {}
    std::string device_id() const override { return "1"; }
    std::string port_name() const override { return "/dev/ttyACM0"; }
    device_type get_type() const override { return _type; }
    device_family get_family() const override { return family_of(_type); }
    fw_version get_firmware_version() const override { return _fw; }
    bool runtime_supported(capability) const override { return _runtime; }

private:
    device_type _type;
    fw_version _fw;
    bool _runtime;
};

struct check_case {
    const char* name;
    device_type type;
    fw_version fw;
    bool runtime;
    capability cap;
    bool supported;
    const char* reason;
};

constexpr auto continuous = capability::imu_orientation_continuous;
constexpr auto heading = capability::grip_heading_set;

const check_case k_checks[] = {
    {"outside the registry", device_type::torvik3, {}, false, static_cast<capability>(42), true,
     ""},
    {"grip row on an arm", device_type::torvik3x, {1, 0}, true, heading, true, ""},
    {"grip row on a wired grip", device_type::sarn_grip, {1, 0}, false, heading, true, ""},
    {"arm row on a grip", device_type::wireless_sarn_grip, {0, 0}, false, continuous, true, ""},
    {"ossery counts as wireless", device_type::ossery, {3, 0}, true, heading, false,
     "grip heading set (0xD1 param 0x02) requires firmware >= 3.1, device reports 3.0"},
    {"minor too low", device_type::torvik3, {7, 9}, true, continuous, false,
     "IMU-orientation continuous mode (0xE4 mode 0x02) requires firmware >= 7.10, device "
     "reports 7.9"},
    {"later major", device_type::pellan, {8, 0}, true, continuous, true, ""},
    {"equal version", device_type::torvik3, {7, 10}, true, continuous, true, ""},
    {"not yet reported", device_type::torvik3, {0, 0}, true, continuous, false,
     "IMU-orientation continuous mode (0xE4 mode 0x02): device firmware version not yet known"},
    {"run-time veto", device_type::torvik3, {7, 12}, false, capability::motor_driver, false,
     "motor driver (0xD7/0xD8) not supported by the device firmware"},
};

class DeviceBase : public ::testing::TestWithParam<check_case> {};

TEST_P(DeviceBase, ChecksKindVersionAndVeto) {
    const auto& c = GetParam();
    const fake_device device(c.type, c.fw, c.runtime);
    std::string reason = "left over from a failed check";
    EXPECT_EQ(device.check_supported(c.cap, reason), c.supported);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(device.is_supported(c.cap), c.supported);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceBase, ::testing::ValuesIn(k_checks),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (auto& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
