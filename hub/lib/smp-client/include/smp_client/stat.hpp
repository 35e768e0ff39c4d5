#pragma once

// What an upload reports about itself: its duration and its packet loss.

#include <chrono>
#include <cstddef>
#include <string>

namespace smp_client::stat {

// Whole seconds, largest unit first: "0s", "45s", "1m 5s", "2h 0m 3s".
std::string format_duration(std::chrono::steady_clock::duration elapsed);

// 100 - acknowledged * 100 / sent, in whole per cent; 0 with nothing sent.
std::size_t packet_loss_percent(std::size_t sent, std::size_t acknowledged) noexcept;

}  // namespace smp_client::stat
