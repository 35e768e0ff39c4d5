#include "crash/gate.hpp"

#include <mutex>

#include "util/store/consent.hpp"

namespace device_manager::crash {

namespace {

struct Kept {
    std::mutex mutex;
    std::string identifier;
};

Kept& kept() {
    static Kept k;
    return k;
}

std::string identifier() {
    std::lock_guard lock(kept().mutex);
    return kept().identifier;
}

}  // namespace

void set_gate_identifier(std::string id) {
    std::lock_guard lock(kept().mutex);
    kept().identifier = std::move(id);
}

bool consent_holds() {
    return CRASH_REPORTING_ENABLED.load() && util::store::crash_reporting_consented_early(identifier());
}

std::optional<Report> before_send_gate(Report report) {
    if (!consent_holds()) return std::nullopt;
    return report;
}

}  // namespace device_manager::crash
