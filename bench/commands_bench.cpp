// links: service
// A typical wire version 3.1 command batch (two arms with a force each and a
// session block) read into our message record, against nlohmann's DOM parse
// of the same text. Ends with the peer's time over ours and our allocations
// per read into a record reused from message to message.

#include <cstdio>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "service/serialization/commands/v3_1.hpp"
#include "support/allocation_counter.hpp"
#include "support/ratio_reporter.hpp"

namespace v3_1 = korva::serialization::commands::v3_1;

namespace {

const std::string& batch_text() {
    static const std::string text = R"({"session_id":0,)"
        R"("session":{"force_render_full_state":{},)"
        R"("configure":{"serialization":{"execute":true,"euler":{"degrees":true,"order":"ZXY"}}}},)"
        R"("torvik3":[)"
        R"({"device_id":"TV3-0042A","commands":{"set_cursor_force":{"vector":{"x":0.125,"y":-1.5,"z":2.25}}}},)"
        R"({"device_id":"TV3-0042B","commands":{"set_cursor_force":{"vector":{"x":-0.5,"y":0.75,"z":0}}}})"
        R"(]})";
    return text;
}

void korva_command_read(benchmark::State& st) {
    const auto& text = batch_text();
    v3_1::incoming_commands record;
    (void)read(record, text);  // storage grows once, before the timed loop
    {
        korva::bench::allocation_meter allocations(st);
        for (auto _ : st) {
            record.clear();
            const auto e = read(record, text);
            benchmark::DoNotOptimize(e);
            benchmark::DoNotOptimize(record.torvik3.data());
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void nlohmann_command_dom(benchmark::State& st) {
    const auto& text = batch_text();
    for (auto _ : st) {
        auto dom = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(dom);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

BENCHMARK(korva_command_read);
BENCHMARK(nlohmann_command_dom);

// Both must take in the whole batch, or the ratio would compare unlike work.
bool readers_agree() {
    v3_1::incoming_commands record;
    const bool ours = read(record, batch_text()).ok() && record.torvik3.size() == 2 &&
                      record.torvik3[1].commands.contains(v3_1::torvik_command_type::set_cursor_force) &&
                      record.session.serialization.has_value();
    const auto dom = nlohmann::json::parse(batch_text());
    const bool theirs = dom["torvik3"].size() == 2;
    if (!ours || !theirs) std::fprintf(stderr, "commands bench: the readers disagree\n");
    return ours && theirs;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!readers_agree()) return 1;
    korva::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::cout.flush();
    std::printf("command batch read vs nlohmann dom: %.2f\n",
                reporter.speedup("korva_command_read", "nlohmann_command_dom"));
    std::printf("command batch read allocations: %g\n",
                reporter.allocations("korva_command_read"));
    return 0;
}
