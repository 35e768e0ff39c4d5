#include "support/ratio_reporter.hpp"

#include <limits>

namespace korva::bench {

namespace {

std::string name_of(const benchmark::BenchmarkReporter::Run& run) {
    const auto& n = run.run_name;
    return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
}

double seconds_per_iteration(const benchmark::BenchmarkReporter::Run& run) {
    const double t = run.run_name.time_type.empty() ? run.GetAdjustedCPUTime()
                                                    : run.GetAdjustedRealTime();
    return t / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

}  // namespace

ratio_reporter::ratio_reporter() : ConsoleReporter(OO_Tabular) {}

void ratio_reporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
        if (run.error_occurred) continue;
        if (const auto c = run.counters.find("allocs"); c != run.counters.end())
            _allocations[name_of(run)] = c->second.value;
        const double t = seconds_per_iteration(run);
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") _median[name_of(run)] = t;
            continue;
        }
        auto [it, fresh] = _best.try_emplace(name_of(run), t);
        if (!fresh && t < it->second) it->second = t;
    }
}

double ratio_reporter::time(const std::string& name) const {
    if (const auto m = _median.find(name); m != _median.end()) return m->second;
    if (const auto b = _best.find(name); b != _best.end()) return b->second;
    return std::numeric_limits<double>::quiet_NaN();
}

double ratio_reporter::time_ratio(const std::string& numerator,
                                  const std::string& denominator) const {
    const double d = time(denominator);
    if (!(d > 0)) return std::numeric_limits<double>::quiet_NaN();
    return time(numerator) / d;
}

double ratio_reporter::speedup(const std::string& ours, const std::string& theirs) const {
    return time_ratio(theirs, ours);
}

double ratio_reporter::allocations(const std::string& name) const {
    const auto a = _allocations.find(name);
    return a == _allocations.end() ? std::numeric_limits<double>::quiet_NaN() : a->second;
}

bool run_benchmarks(int& argc, char** argv, ratio_reporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace korva::bench
