#include "smp_client/stat.hpp"

namespace smp_client::stat {

std::string format_duration(std::chrono::steady_clock::duration elapsed) {
    using namespace std::chrono;
    auto total = duration_cast<milliseconds>(elapsed).count();
    if (total < 0) total = 0;
    const long long seconds = (total + 500) / 1000;
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    std::string out;
    if (h > 0) out += std::to_string(h) + "h ";
    if (h > 0 || m > 0) out += std::to_string(m) + "m ";
    return out + std::to_string(s) + "s";
}

std::size_t packet_loss_percent(std::size_t sent, std::size_t acknowledged) noexcept {
    if (sent == 0 || acknowledged >= sent) return 0;
    return 100 - acknowledged * 100 / sent;
}

}  // namespace smp_client::stat
