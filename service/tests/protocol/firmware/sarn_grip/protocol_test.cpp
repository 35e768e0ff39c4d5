#include "protocol/firmware/sarn_grip/protocol.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace korva::protocol;
using bytes = std::vector<std::uint8_t>;

template <class Record>
bytes wire(const Record& r) {
    bytes out(sizeof(Record));
    std::memcpy(out.data(), &r, sizeof(Record));
    return out;
}

TEST(SarnGripProtocol, HeadersAndTheirNames) {
    struct row {
        std::uint8_t header;
        bool valid;
        std::string_view name;
    };
    const row rows[] = {{10, true, "wakeup"},         {208, true, "device_info"},
                        {218, true, "status_update"}, {219, true, "state_update"},
                        {234, true, "error_query"},   {0, false, "unknown"},
                        {11, false, "unknown"},       {255, false, "unknown"}};
    for (const auto& r : rows) {
        EXPECT_EQ(is_sarn_grip_header_valid(r.header), r.valid) << int{r.header};
        EXPECT_EQ(sarn_grip_code_name(r.header), r.name) << int{r.header};
    }
    int valid = 0;
    for (int h = 0; h < 256; ++h) valid += is_sarn_grip_header_valid(static_cast<std::uint8_t>(h));
    EXPECT_EQ(valid, 5);
}

TEST(SarnGripProtocol, OutgoingRecordsAreTheirWireForm) {
    EXPECT_EQ(wire(sarn_grip_wakeup_message{}), (bytes{0x0A}));
    EXPECT_EQ(wire(sarn_grip_state_update_message{}), (bytes{0xDB, 0, 0, 0, 0}));
    sarn_grip_error_query_message query;
    query.payload = create_sarn_grip_error_query_payload(0x1234);
    EXPECT_EQ(wire(query), (bytes{0xEA, 0x34, 0x12}));
}

TEST(SarnGripProtocol, BuildersFillEveryFieldInWireOrder) {
    sarn_grip_status_update_message status;
    status.payload = create_sarn_grip_status_update_payload(
        0xBEEF, 3, 200, {1.0f, 0.0f, -2.0f, 0.5f}, 2, {1, 22, 23, 24});
    EXPECT_EQ(wire(status),
              (bytes{0xDA, 0xEF, 0xBE, 3,    200,  0x00, 0x00, 0x80, 0x3F, 0, 0,  0,  0,
                     0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F, 2,    1, 22, 23, 24}));

    sarn_grip_device_info_message info;
    info.payload = create_sarn_grip_device_info_payload(9, 0x0102, 4, 5, 6);
    EXPECT_EQ(wire(info), (bytes{0xD0, 9, 0x02, 0x01, 4, 5, 6}));

    sarn_grip_error_update_message error;
    error.payload = create_sarn_grip_error_update_payload(0xA0B0, 7);
    EXPECT_EQ(wire(error), (bytes{0xEA, 0xB0, 0xA0, 7}));

    const auto state = create_sarn_grip_state_update_payload(0x0304);
    EXPECT_EQ(wire(state), (bytes{0x04, 0x03, 1, 0}));
}

}  // namespace
