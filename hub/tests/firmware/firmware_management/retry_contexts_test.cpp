// The table of contexts failed flashes leave, and a table poisoned by a
// failure inside its lock.
#include <gtest/gtest.h>

#include "firmware/firmware_management/retry_contexts.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;

class RetryContextTable : public ::testing::Test {
protected:
    RetryContextTable() { fm::retry_contexts().reset_for_test(); }
    ~RetryContextTable() override { fm::retry_contexts().reset_for_test(); }
    fm::RetryContexts& table = fm::retry_contexts();
};

TEST_F(RetryContextTable, OneContextPerArm) {
    EXPECT_FALSE(table.lookup("arm-1"));
    table.remove("arm-1");  // nothing to remove: nothing changes
    EXPECT_FALSE(table.lookup("arm-1"));

    table.insert("arm-1", {"/dev/ttyACM0", false, false, std::nullopt});
    table.insert("arm-1", {"/dev/ttyACM3", true, true, serial_port::UsbLocation{1, "1-2"}});
    table.insert("arm-2", {"/dev/ttyACM1", false, false, std::nullopt});
    const auto kept = table.lookup("arm-1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (fm::RetryContext{"/dev/ttyACM3", true, true, serial_port::UsbLocation{1, "1-2"}}));
    table.remove("arm-1");
    EXPECT_FALSE(table.lookup("arm-1"));
    EXPECT_TRUE(table.lookup("arm-2"));
}

TEST_F(RetryContextTable, APoisonedTableIsTreatedAsEmpty) {
    table.insert("arm-1", {"/dev/ttyACM0", true, false, std::nullopt});
    table.lock_for_test().throw_once_for_test();
    EXPECT_THROW(table.insert("arm-2", {}), std::runtime_error);
    EXPECT_TRUE(table.lock_for_test().poisoned());
    EXPECT_FALSE(table.lookup("arm-1"));
    table.insert("arm-3", {"/dev/ttyACM2", false, false, std::nullopt});
    table.remove("arm-1");
    EXPECT_FALSE(table.lookup("arm-3"));
}

}  // namespace
