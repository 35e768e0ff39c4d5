#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/wireless_sarn_grip.hpp"

namespace {

using namespace korva::protocol;
using bytes = std::vector<std::uint8_t>;

template <class M>
bytes wire_of(M message) {
    seal_wireless_sarn_grip_message(message);
    bytes raw(sizeof(M));
    std::memcpy(raw.data(), &message, sizeof(M));
    bytes out;
    encode_slip(raw, out);
    return out;
}

TEST(WirelessSlip, EncodesAndDecodesTheCodes) {
    struct encode_case {
        bytes in, out;
    } encodes[] = {
        {{0xC0, 0xDB}, {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}},
        {{}, {0xC0}},
        {{0x41, 0xDC, 0xDD}, {0x41, 0xDC, 0xDD, 0xC0}},
    };
    for (const auto& c : encodes) {
        bytes out{0x99};  // cleared first
        encode_slip(c.in, out);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(out, korva::sim::slip(c.in));
    }

    struct decode_case {
        bytes in;
        bool ok;
        bytes out;
    } decodes[] = {
        {{}, false, {0x77}},
        {{0x41, 0xDB}, false, {0x77}},
        {{0xDB, 0x41}, true, {0x77, 0x41}},
        {{0xDB, 0xDB, 0xDC}, true, {0x77, 0xC0}},
        {{0x41, 0xC0, 0x42}, true, {0x77, 0x41, 0x42}},
        {{0xDB, 0xDD, 0xDB, 0xC0, 0x01}, true, {0x77, 0xDB, 0x01}},
    };
    for (const auto& c : decodes) {
        bytes out{0x77};  // appended to, never cleared
        EXPECT_EQ(decode_slip(c.in, out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

TEST(WirelessSlip, ChecksumSumsAllButTheLastByte) {
    EXPECT_EQ(compute_buffer_checksum(bytes{0x42}), 0);
    EXPECT_EQ(compute_buffer_checksum(bytes{0xC2, 0x00, 0x00, 0xC2}), 0xC2);
    EXPECT_EQ(compute_buffer_checksum(bytes{0xFF, 0x02, 0x00}), 0x01);
}

TEST(WirelessRequests, WireBytesOfTheWorkedExamples) {
    EXPECT_EQ(wire_of(wireless_sarn_grip_transceiver_info_message{}),
              (bytes{0xC2, 0x00, 0x00, 0xC2, 0xC0}));

    wireless_sarn_grip_handle_info_message info;
    info.payload.handle_id = 0x1234;
    EXPECT_EQ(wire_of(info), (bytes{0xD0, 0x00, 0x02, 0x34, 0x12, 0x18, 0xC0}));
    info.payload.handle_id = 0x00C0;
    EXPECT_EQ(wire_of(info), (bytes{0xD0, 0x00, 0x02, 0xDB, 0xDC, 0x00, 0x92, 0xC0}));

    wireless_sarn_grip_parameter_set_message heading;
    heading.payload.handle_id = 0x1234;
    heading.payload.parameter = k_wireless_sarn_grip_heading_parameter;
    heading.payload.value = static_cast<std::uint16_t>(heading_wire_value(9.0f));
    EXPECT_EQ(wire_of(heading),
              (bytes{0xD1, 0x00, 0x05, 0x34, 0x12, 0x02, 0x5A, 0x00, 0x78, 0xC0}));

    wireless_sarn_grip_extension_data_message ext;
    ext.payload.time_stamp = 0xBEEF;
    for (std::uint8_t i = 0; i < 20; ++i) ext.payload.user_data[i] = i;
    bytes payload{0x00, 0x00, 0xEF, 0xBE};
    for (std::uint8_t i = 0; i < 20; ++i) payload.push_back(i);
    EXPECT_EQ(wire_of(ext), korva::sim::slip(korva::sim::checksummed(0xDA, 0, payload)));
}

TEST(WirelessStatus, SimulatorFramesMatchTheRecords) {
    using korva::sim::wireless_transceiver;
    wireless_transceiver::status s;
    s.index = 9;
    s.handle_id = 0xA1B2;
    s.hall = 17;
    s.buttons = 5;
    s.quaternion = {-32768, 16384, -1, 32767};
    s.battery = 0xFF;
    s.acceleration = {0x4000, -2, 3};
    s.angular_rate = 0x1234;
    for (std::uint8_t i = 0; i < 12; ++i) s.extension[i] = static_cast<std::uint8_t>(0x60 + i);

    const auto check_fields = [&](const wireless_sarn_grip_status_fields& f) {
        EXPECT_EQ(f.index, 9);
        EXPECT_EQ(hall_conversion(f.status), 17);
        EXPECT_EQ(button_conversion(f.status), 5);
        EXPECT_EQ(unsigned{f.handle_id}, 0xA1B2u);
        EXPECT_FLOAT_EQ(quaternion_conversion(f.quaternion_w), -1.0f);
        EXPECT_FLOAT_EQ(quaternion_conversion(f.quaternion_x), 0.5f);
        EXPECT_FLOAT_EQ(quaternion_conversion(f.quaternion_y), -1.0f / 32768.0f);
        EXPECT_LT(quaternion_conversion(f.quaternion_z), 1.0f);
        EXPECT_EQ(f.battery, 0xFF);
    };
    const auto as = [](const bytes& frame, auto record) {
        EXPECT_EQ(frame.size(), sizeof(record) + 1);
        std::memcpy(&record, frame.data() + 1, sizeof(record));
        return record;
    };
    {
        const auto frame = wireless_transceiver::status_frame(s, wireless_transceiver::variant::base);
        check_fields(as(frame, wireless_sarn_grip_status_update_payload{}).fields);
    }
    {
        const auto v2 = as(wireless_transceiver::status_frame(s, wireless_transceiver::variant::v2),
                           wireless_sarn_grip_v2_status_update_payload{});
        check_fields(v2.fields);
        EXPECT_FLOAT_EQ(acceleration_conversion(v2.acceleration_x), 14.709975f);
        EXPECT_EQ(unsigned{v2.acceleration_y}, 0xFFFEu);
        EXPECT_EQ(unsigned{v2.angular_rate}, 0x1234u);
    }
    {
        const auto ext =
            as(wireless_transceiver::status_frame(s, wireless_transceiver::variant::extended),
               wireless_sarn_grip_extended_status_update_payload{});
        check_fields(ext.fields);
        EXPECT_EQ(ext.extension_data, s.extension);
    }
    {
        const auto v3 = as(wireless_transceiver::status_frame(s, wireless_transceiver::variant::v3),
                           wireless_sarn_grip_v3_status_update_payload{});
        check_fields(v3.fields);
        EXPECT_EQ(v3.extension_data[6], 0x66);
        EXPECT_EQ(unsigned{v3.acceleration_z}, 3u);
        EXPECT_EQ(unsigned{v3.angular_rate}, 0x1234u);
    }
}

TEST(WirelessConversions, UnitsOfTheStatusFields) {
    EXPECT_FLOAT_EQ(battery_level_voltage_conversion(0), 3.0f);
    EXPECT_FLOAT_EQ(battery_level_voltage_conversion(255), 4.275f);
    EXPECT_EQ(battery_level_percentage_conversion(3.59f), 0.0f);
    EXPECT_NEAR(battery_level_percentage_conversion(3.9f), 0.5f, 1e-5f);
    EXPECT_EQ(battery_level_percentage_conversion(4.21f), 1.0f);
    EXPECT_FLOAT_EQ(battery_level_percentage_conversion(4.2f), 1.0f);

    EXPECT_EQ(quaternion_conversion(0x8000), -1.0f);
    EXPECT_FLOAT_EQ(quaternion_conversion(0x7FFF), 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(acceleration_conversion(0x4000), 14.709975f);
    EXPECT_FLOAT_EQ(acceleration_conversion(0xC000), -14.709975f);

    struct {
        float degrees;
        std::int32_t wire;
    } headings[] = {{-0.05f, -1}, {359.96f, 3600}, {9.0f, 90}, {0.04f, 0}, {-180.0f, -1800}};
    for (const auto& h : headings) EXPECT_EQ(heading_wire_value(h.degrees), h.wire) << h.degrees;

    EXPECT_EQ(hall_conversion(0xFF), 31);
    EXPECT_EQ(button_conversion(0xFF), 7);
    EXPECT_EQ(button_conversion(0x20), 1);
}

TEST(WirelessCodes, NamesAndValidHeaders) {
    struct {
        std::uint8_t code;
        const char* name;
        bool valid;
    } cases[] = {{0xC2, "transceiver_info", false},
                 {0xD0, "handle_info", true},
                 {0xD1, "handle_parameter_set", true},
                 {0xDA, "status_update", true},
                 {0x42, "unknown", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(wireless_sarn_grip_code_name(c.code), c.name);
        EXPECT_EQ(is_wireless_sarn_grip_header_valid(c.code), c.valid);
    }
}

TEST(WirelessLayout, FramesShorterThanTheirTypeDoNotFit) {
    using korva::sim::checksummed;
    struct {
        bytes frame;
        bool fits;
    } cases[] = {
        {checksummed(0xDA, 0, bytes(15)), true},    // 19: base
        {checksummed(0xDA, 0, bytes(3)), false},    // 7
        {checksummed(0xDA, 0, bytes(14)), false},   // 18
        {checksummed(0xD0, 0, bytes(8)), true},     // 12
        {checksummed(0xD0, 0, {0, 0, 1}), false},   // 7, result 0
        {checksummed(0xD0, 0, {3}), true},          // 5-byte failed reply
        {checksummed(0xD0, 0, {1}), true},          // error reply
        {bytes{0xD0, 0x00, 0x01, 0xD1}, false},     // byte 3 is its checksum
        {checksummed(0xC2, 0, {0, 1, 2}), true},    // 7
        {checksummed(0xC2, 0, {0}), false},         // 5, status 0
        {checksummed(0xD1, 0, {4}), true},          // parameter reply
        {checksummed(0x42, 0, {}), true},           // dropped unread
    };
    for (const auto& c : cases)
        EXPECT_EQ(wireless_sarn_grip_frame_fits_layout(c.frame), c.fits)
            << "type " << int{c.frame[0]} << " size " << c.frame.size();
}

}  // namespace
