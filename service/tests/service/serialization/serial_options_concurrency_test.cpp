#include "service/serialization/serial_options.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace {

using korva::core::settings;
using korva::serialization::serial_options;

// Copies of the defaults stay whole while the registry writes single knobs.
TEST(ConcurrencySerialOptions, CopiesRaceNoWriter) {
    korva::test::log_capture quiet;  // outlives `restore`, whose resets log too
    korva::test::setting_reset restore{{"session/serialization/euler/output",
                                         "session/serialization/mount/scope"}};
    // The writer goes on until the reader is through: on a stalled machine
    // its 200 writes alone could be over before the reader's first copy.
    std::atomic<bool> reading{true};
    std::thread writer([&] {
        for (int i = 0; i < 200 || reading; ++i) {
            settings::apply_json("session/serialization/euler/output", i % 2 ? "true" : "false");
            settings::apply_json("session/serialization/mount/scope",
                                 i % 2 ? "\"device\"" : "\"session\"");
        }
    });
    for (int n = 0; n < 1000; ++n) {
        const auto o = serial_options::from_global_settings();
        EXPECT_LE(static_cast<int>(o.mount.scope), 1);
    }
    reading = false;
    writer.join();
}

}  // namespace
