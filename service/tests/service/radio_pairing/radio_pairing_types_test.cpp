#include "service/radio_pairing/radio_pairing_types.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "service/events/radio_pairing_events.hpp"

namespace korva::service::radio_pairing {
namespace {

namespace json = core::json;
namespace ev = events;

template <class T>
std::string to_json(const T& v) {
    std::string out;
    json::write(v, out);
    return out;
}

TEST(RadioPairingRecords, GoldenJson) {
    EXPECT_EQ(to_json(job_view{}), R"({"id":0,"state":"idle"})");
    EXPECT_EQ(to_json(network_view{}), "{}");
    EXPECT_EQ(to_json(network_view{11}), R"({"channel":11})");
    EXPECT_EQ(to_json(handle_view{{}, {}, network_outcome::unknown}), R"({"network":"unknown"})");
    EXPECT_EQ(to_json(handle_view{{}, {}, network_outcome::new_}), R"({"network":"new"})");
    EXPECT_EQ(to_json(handle_view{{}, {}, network_outcome::restored}), R"({"network":"restored"})");
    job_view odd;
    odd.state = static_cast<job_state>(4);
    odd.step = static_cast<job_step>(9);
    EXPECT_EQ(to_json(odd), R"({"id":0,"state":4,"step":9})");
    EXPECT_EQ(to_text(static_cast<job_step>(9)), "9");
    EXPECT_EQ(to_text(job_step::verifying_link), "verifying_link");
    EXPECT_EQ(to_json(status_view{}),
              R"({"job":{"id":0,"state":"idle"},"candidates":{"transceivers":[],"handles":[]}})");

    job_view full;
    full.id = 3;
    full.state = job_state::failed;
    full.step = job_step::configuring_transceiver;
    full.method = pairing_method::cable;
    full.mode = pairing_mode::replace;
    full.transceiver = transceiver_view{"/dev/ttyACM0", network_outcome::unknown};
    full.handle = handle_view{"/dev/ttyACM1", "4660", network_outcome::new_};
    full.network = network_view{76};
    full.error = error_view{failure::transceiver_configuration_failed, "the transceiver port was lost"};
    full.link_verified = false;
    EXPECT_EQ(to_json(status_view{full, to_view({{"/dev/ttyACM0"}, {"/dev/ttyACM1", "/dev/ttyACM2"}})}),
              R"({"job":{"id":3,"state":"failed","step":"configuring_transceiver","method":"cable",)"
              R"("mode":"replace","transceiver":{"port":"/dev/ttyACM0","network":"unknown"},)"
              R"("handle":{"port":"/dev/ttyACM1","device_id":"4660","network":"new"},)"
              R"("network":{"channel":76},"error":{"reason":"transceiver_configuration_failed",)"
              R"("message":"the transceiver port was lost"},"link_verified":false},)"
              R"("candidates":{"transceivers":[{"port":"/dev/ttyACM0"}],)"
              R"("handles":[{"port":"/dev/ttyACM1"},{"port":"/dev/ttyACM2"}]}})");
}

TEST(RadioPairingRecords, SequencerStepsToJobSteps) {
    for (int s = 0; s <= 6; ++s)
        EXPECT_EQ(static_cast<int>(to_job_step(static_cast<rp::step>(s))), s + 1);
    EXPECT_EQ(to_job_step(static_cast<rp::step>(7)), job_step::reading_transceiver_config);
    EXPECT_EQ(to_job_step(static_cast<rp::step>(200)), job_step::reading_transceiver_config);
}

TEST(RadioPairingEvents, GoldenEnvelopes) {
    ev::radio_pairing_started_event_data wireless{1, pairing_method::wireless, pairing_mode::replace,
                                                  {"/dev/ttyACM0"}, {}, {}};
    EXPECT_EQ(ev::event<ev::radio_pairing_started_event_data>("m", wireless).serialize(),
              R"({"name":"radio-pairing-started","category":"device","level":"info","data":)"
              R"({"job_id":1,"method":"wireless","mode":"replace","transceiver":{"port":"/dev/ttyACM0"}},)"
              R"("message":"m"})");
    ev::radio_pairing_started_event_data cable{2, pairing_method::cable, pairing_mode::add,
                                               {"/dev/a"}, handle_view{"/dev/b", {}, {}}, network_view{5}};
    EXPECT_EQ(ev::event<ev::radio_pairing_started_event_data>("", cable).serialize(),
              R"({"name":"radio-pairing-started","category":"device","level":"info","data":)"
              R"({"job_id":2,"method":"cable","mode":"add","transceiver":{"port":"/dev/a"},)"
              R"("handle":{"port":"/dev/b"},"network":{"channel":5}},"message":""})");
    EXPECT_EQ(ev::event<ev::radio_pairing_progress_event_data>("p", {4, job_step::scanning}).serialize(),
              R"({"name":"radio-pairing-progress","category":"device","level":"info","data":)"
              R"({"job_id":4,"step":"scanning"},"message":"p"})");
    ev::radio_pairing_succeeded_event_data ok;
    ok.job_id = 5;
    ok.transceiver.port = "/dev/a";
    EXPECT_EQ(ev::event<ev::radio_pairing_succeeded_event_data>("s", ok).serialize(),
              R"({"name":"radio-pairing-succeeded","category":"device","level":"notice","data":)"
              R"({"job_id":5,"device_family":"sarn_grip","device_id":"","transceiver":{"port":"/dev/a"},)"
              R"("network":{},"link_verified":false},"message":"s"})");
    ev::radio_pairing_failed_event_data failed;
    failed.job_id = 6;
    failed.step = job_step::scanning;
    failed.error = {failure::no_handle_found, "no handle showed up in pairing mode (seen: none)"};
    failed.transceiver = {"/dev/a", network_outcome::restored};
    failed.handle.network = network_outcome::restored;
    const ev::event<ev::radio_pairing_failed_event_data> fe("f", failed);
    EXPECT_EQ(fe.serialize(),
              R"({"name":"radio-pairing-failed","category":"device","level":"warning","data":)"
              R"({"job_id":6,"step":"scanning","error":{"reason":"no_handle_found",)"
              R"x("message":"no handle showed up in pairing mode (seen: none)"},)x"
              R"("transceiver":{"port":"/dev/a","network":"restored"},"handle":{"network":"restored"}},)"
              R"("message":"f"})");
    EXPECT_EQ(fe.get_stage(), ev::event_stage::experimental);
}

// ---- the request ----

struct read_result {
    post_body body;
    json::error error;
};
read_result read_body(std::string_view text) {
    read_result r;
    json::reader reader(text, json::strict);
    reader.read(r.body);
    r.error = reader.error();
    return r;
}

TEST(RadioPairingRequest, BodyReading) {
    struct row {
        const char* text;
        const char* error;  // the reader's error name, "" when read
    };
    const row rows[] = {
        {"{}", ""},
        {R"({"mode":null,"method":null,"transceiver":null,"handle":{"port":null},"network":{"channel":null}})", ""},
        {R"({"transceiver":{"port":"/dev/x","speed":1}})", "unknown_key"},
        {R"({"colour":"red"})", "unknown_key"},
        {R"({"network":{"channel":"11"}})", nullptr},
        {R"({"mode":1})", nullptr},
        {R"({"network":{"channel":2147483648}})", nullptr},
        {R"({"mode":)", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = read_body(r.text);
        if (r.error && std::string(r.error).empty())
            EXPECT_EQ(got.error.code, json::error_code::none);
        else if (r.error)
            EXPECT_EQ(json::error_name(got.error.code), r.error);
        else
            EXPECT_NE(got.error.code, json::error_code::none);
    }
    const auto nulls = read_body(R"({"mode":null,"handle":{"port":null},"network":{"channel":null}})");
    EXPECT_FALSE(nulls.body.mode);
    EXPECT_FALSE(nulls.body.handle->port);
    EXPECT_FALSE(nulls.body.network->channel);
}

TEST(RadioPairingRequest, CheckRequest) {
    const radio_pairing_ports one{{"/dev/ttyACM0"}, {"/dev/ttyACM1"}};
    const radio_pairing_ports two_transceivers{{"/dev/ttyACM0", "/dev/ttyACM3"}, {"/dev/ttyACM1", "/dev/ttyACM2"}};
    const radio_pairing_ports none{};
    const radio_pairing_ports no_handle{{"/dev/ttyACM0"}, {}};
    using plan = request_plan;
    using rej = rejection;
    struct row {
        const char* body;
        const radio_pairing_ports* candidates;
        std::variant<plan, rej> expected;
    };
    const rp::pairing_options cable_replace{};
    const rp::pairing_options wireless{pairing_method::wireless, pairing_mode::replace, {}};
    const std::vector<row> rows{
        {"{}", &one, plan{cable_replace, "/dev/ttyACM0", "/dev/ttyACM1"}},
        {R"({"method":"wireless"})", &two_transceivers, rej{400, "several transceivers are connected: name one"}},
        {R"({"method":"wireless","transceiver":{"port":"/dev/ttyACM3"}})", &two_transceivers,
         plan{wireless, "/dev/ttyACM3", ""}},
        {R"({"method":"wireless","handle":{"port":""}})", &one, plan{wireless, "/dev/ttyACM0", ""}},
        {R"({"method":"wireless","handle":{"port":"/dev/ttyACM1"}})", &one, rej{400, "invalid field: 'handle.port'"}},
        {R"({"method":"Cable"})", &one, rej{400, "invalid field: 'method'"}},
        {R"({"mode":"Add"})", &one, rej{400, "invalid field: 'mode'"}},
        {R"({"network":{"channel":0}})", &one, plan{{pairing_method::cable, pairing_mode::replace, 0}, "/dev/ttyACM0", "/dev/ttyACM1"}},
        {R"({"network":{"channel":83}})", &one, plan{{pairing_method::cable, pairing_mode::replace, 83}, "/dev/ttyACM0", "/dev/ttyACM1"}},
        {R"({"network":{"channel":84}})", &one, rej{400, "invalid field: 'network.channel'"}},
        {R"({"network":{"channel":-1}})", &one, rej{400, "invalid field: 'network.channel'"}},
        {R"({"mode":"add","network":{"channel":5}})", &one, rej{400, "invalid field: 'network.channel'"}},
        {R"({"mode":"add","network":{}})", &one, plan{{pairing_method::cable, pairing_mode::add, {}}, "/dev/ttyACM0", "/dev/ttyACM1"}},
        {R"({"transceiver":{"port":""}})", &one, plan{cable_replace, "/dev/ttyACM0", "/dev/ttyACM1"}},
        {R"({"transceiver":{"port":"/dev/ttyACM1"}})", &one, rej{404, "'/dev/ttyACM1' is not a transceiver port"}},
        // Only exact, byte-for-byte names from the lists.
        {R"({"transceiver":{"port":"/dev/../dev/ttyACM0"}})", &one, rej{404, "'/dev/../dev/ttyACM0' is not a transceiver port"}},
        {R"({"handle":{"port":"/dev/ttyacm1"}})", &one, rej{404, "'/dev/ttyacm1' is not a cabled handle port"}},
        {"{}", &two_transceivers, rej{400, "several transceivers are connected: name one"}},
        {R"({"transceiver":{"port":"/dev/ttyACM0"}})", &two_transceivers, rej{400, "several cabled handles are connected: name one"}},
        {"{}", &none, rej{404, "no transceiver is connected"}},
        {R"({"method":"wireless"})", &none, rej{404, "no transceiver is connected"}},
        {"{}", &no_handle, rej{404, "no cabled handle is connected"}},
        // The field checks come first.
        {R"({"mode":"x"})", &none, rej{400, "invalid field: 'mode'"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        const auto body = read_body(r.body);
        ASSERT_EQ(body.error.code, json::error_code::none);
        EXPECT_EQ(check_request(body.body, *r.candidates), r.expected);
    }
}

}  // namespace
}  // namespace korva::service::radio_pairing
