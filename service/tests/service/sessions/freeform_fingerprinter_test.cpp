// The recogniser of the Zuvarave plug-in, driven by parsed batches and probe
// drops on the events' clock, over a session holding views made from ids.
#include "service/sessions/freeform_fingerprinter.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace korva::service::freeform_fingerprinter {
namespace {

using sessions::device_config_preset_name;

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t fake_now() noexcept { return g_now_ms.load(); }

const std::string k_detected = "Zuvarave DLL detected ! Applying profile + pellan_zup preset...";

struct step {
    enum kind_t { sign, other_basis, drops, wait } kind;
    int count = 0;     // drops
    double value = 0;  // drops per second, or ms to wait
};

struct scenario {
    const char* name;
    std::vector<step> steps;
    int fires_at;  // index of the step after which the session is recognised; -1 never
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class Fingerprinter : public ::testing::Test {
protected:
    Fingerprinter() {
        g_now_ms = 10'000;
        events::set_gate_clock(&fake_now);
    }
    ~Fingerprinter() override {
        on_session_closed(k_id);
        events::set_gate_clock(nullptr);
    }

    std::shared_ptr<sessions::session> open() {
        auto s = std::make_shared<sessions::session>(k_id, devices);
        s->devices.add(std::make_shared<sessions::torvik3>(k_id, "P1", devices::device_type::pellan,
                                                           devices::torvik_handedness::unknown));
        s->devices.add(std::make_shared<sessions::torvik3>(k_id, "A1", devices::device_type::torvik3,
                                                           devices::torvik_handedness::right));
        s->start();
        return s;
    }
    static void send(const std::shared_ptr<sessions::session>& s, const std::string& text) {
        commands::system_commands batch;
        serialization::commands::deserialize_commands(serialization::version::v3_1, text, batch);
        observe_payload(s, batch);
    }
    void run(const std::shared_ptr<sessions::session>& s, const step& st) {
        switch (st.kind) {
        case step::sign: send(s, R"({"session": {"set_basis": {"permutation": "X-ZY"}}})"); break;
        case step::other_basis:
            // The same axes in the current format, and another permutation in the older one.
            send(s, R"({"session": {"configure": {"basis": {"permutation": "X-ZY"}},
                                    "set_basis": {"permutation": "XZ-Y"}}})");
            break;
        case step::drops:
            for (int i = 0; i < st.count; ++i) {
                _clock_ms += 1000.0 / st.value;
                g_now_ms = static_cast<std::uint64_t>(_clock_ms);
                on_probe_dropped(s);
            }
            break;
        case step::wait:
            _clock_ms += st.value;
            g_now_ms = static_cast<std::uint64_t>(_clock_ms);
            break;
        }
    }
    static device_config_preset_name preset_of(const sessions::session& s, const char* id) {
        return s.devices.get<sessions::torvik3>(id)->get_preset_name();
    }

    static constexpr std::uint32_t k_id = 41;
    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};

private:
    double _clock_ms = 10'000;
};

class FingerprinterScenarios : public Fingerprinter,
                               public ::testing::WithParamInterface<scenario> {};

TEST_P(FingerprinterScenarios, RecognisesTheClientOnlyByBothSigns) {
    const auto& c = GetParam();
    const auto s = open();
    const auto torvik_preset = preset_of(*s, "A1");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        run(s, c.steps[i]);
        const bool fired = c.fires_at >= 0 && static_cast<int>(i) >= c.fires_at;
        EXPECT_EQ(s->get_profile(), fired ? k_profile : "default");
        EXPECT_EQ(preset_of(*s, "P1") == device_config_preset_name::pellan_zup, fired);
    }
    EXPECT_EQ(log.count(k_detected), c.fires_at >= 0 ? 1u : 0u);
    // Only the Pellan arm takes the preset.
    EXPECT_EQ(preset_of(*s, "A1"), torvik_preset);
    EXPECT_EQ(log.count("not allowed"), 0u);
}

using k = step;
INSTANTIATE_TEST_SUITE_P(
    Table, FingerprinterScenarios,
    ::testing::Values(
        // 600 a second: recognised at the 200th drop, once however many follow.
        scenario{"sign_then_600hz",
                 {{k::sign}, {k::drops, 199, 600}, {k::drops, 1, 600}, {k::drops, 300, 600}},
                 2},
        scenario{"600hz_then_sign", {{k::drops, 250, 600}, {k::sign}}, 1},
        scenario{"sign_never_dropped", {{k::sign}, {k::wait, 0, 5000}, {k::sign}}, -1},
        scenario{"600hz_without_sign", {{k::other_basis}, {k::drops, 400, 600}}, -1},
        // Too fast: nothing, but the count goes on, so a pause brings the
        // rate into the band.
        scenario{"900hz_keeps_counting",
                 {{k::sign}, {k::drops, 300, 900}, {k::wait, 0, 150}, {k::drops, 1, 900}},
                 3},
        // 200 over 3 s is too slow and past the timeout: a new window starts,
        // which 200 drops at 600 a second fill.
        scenario{"slow_count_resets",
                 {{k::sign}, {k::drops, 200, 200.0 / 3.0}, {k::drops, 199, 600}, {k::drops, 1, 600}},
                 3}));

TEST_F(Fingerprinter, ASessionNamingAProfileIsNeverExamined) {
    const auto s = open();
    s->set_profile("co.korva.hub::pointer");
    run(s, {k::sign});
    run(s, {k::drops, 400, 600});
    EXPECT_EQ(s->get_profile(), "co.korva.hub::pointer");
    EXPECT_NE(preset_of(*s, "P1"), device_config_preset_name::pellan_zup);
    // Back on the default profile it starts from nothing: the earlier sign
    // and drops were never counted.
    s->set_profile("default");
    run(s, {k::drops, 200, 600});
    EXPECT_EQ(s->get_profile(), "default");
}

TEST_F(Fingerprinter, ClosingASessionErasesWhatWasSeen) {
    {
        const auto first = open();
        run(first, {k::sign});
        run(first, {k::drops, 150, 600});
        on_session_closed(k_id);
    }
    // The client's next session, with the same id: no sign yet.
    const auto next = open();
    run(next, {k::drops, 100, 600});
    EXPECT_EQ(next->get_profile(), "default");
    run(next, {k::sign});
    EXPECT_EQ(next->get_profile(), "default");
    run(next, {k::drops, 100, 600});
    EXPECT_EQ(next->get_profile(), k_profile);
}

}  // namespace
}  // namespace korva::service::freeform_fingerprinter
