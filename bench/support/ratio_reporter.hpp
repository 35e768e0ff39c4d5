#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace korva::bench {

// Prints every run as usual (no colours: ratio lines must be plain text) and
// keeps one time per benchmark for the ratios printed at the end: the median
// of its repetitions, else its fastest run. The time is the one the benchmark
// reports: real time for UseRealTime()/UseManualTime(), CPU time otherwise.
// A benchmark is named as in the output without the time suffix,
// "BM_notify_all/4".
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter();

    void ReportRuns(const std::vector<Run>& runs) override;

    // Seconds per iteration, NaN when the benchmark did not run.
    double time(const std::string& name) const;
    // time(numerator) / time(denominator); NaN when either did not run.
    double time_ratio(const std::string& numerator, const std::string& denominator) const;
    // How many times faster `ours` is: time(theirs) / time(ours).
    double speedup(const std::string& ours, const std::string& theirs) const;
    // The "allocs" counter a benchmark reported (support/allocation_counter.hpp),
    // NaN when none.
    double allocations(const std::string& name) const;

private:
    std::map<std::string, double> _best;
    std::map<std::string, double> _median;
    std::map<std::string, double> _allocations;
};

// Runs the benchmarks selected on the command line through `reporter`; false
// when the command line holds an argument Google Benchmark does not know.
bool run_benchmarks(int& argc, char** argv, ratio_reporter& reporter);

}  // namespace korva::bench
