// The main of every test binary. A process that ran only skipped tests exits
// with 77, which CTest reports as skipped: a suite that cannot run here never
// passes silently.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (failed == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0)
        return 77;
    return failed;
}
