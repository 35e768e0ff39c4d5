// links: protocol
// The request path of a serial client's queue: a burst of requests, some for
// types already pending, then every pending type taken oldest first. Peer: a
// plain FIFO of code vectors that drops repeats by search, as a client would
// queue without per-type slots. Read the ratio, not the times.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include "protocol/firmware_message.hpp"
#include "protocol/triage_oldest_first.hpp"


namespace {

using namespace korva::protocol;

// As many types as the arm client registers.
template <std::size_t... I>
auto make_queue(std::index_sequence<I...>)
    -> triage_oldest_first<outgoing_firmware_message_without_payload<14, 180 + I, 1>...>;
using arm_sized_queue = decltype(make_queue(std::make_index_sequence<41>{}));

template <std::size_t I>
using msg = outgoing_firmware_message_without_payload<14, 180 + I, 1>;

// A tick's worth of requests: forces every time, configuration now and then,
// repeats of types still pending.
template <class Queue>
void request_burst(Queue& q) {
    q.template request_send<msg<40>>();
    q.template request_send<msg<3>>();
    q.template request_send<msg<17>>();
    q.template request_send<msg<40>>();
    q.template request_send<msg<29>>();
    q.template request_send<msg<3>>();
    q.template request_send<msg<0>>();
    q.template request_send<msg<40>>();
}

// The peer: one entry per request, repeats found by search.
struct fifo_queue {
    std::deque<std::vector<std::uint8_t>> entries;

    template <class M>
    void request_send() {
        const std::vector<std::uint8_t> codes(M::k_codes.begin(), M::k_codes.end());
        for (const auto& e : entries)
            if (e == codes) return;
        entries.push_back(codes);
    }
    bool send_next(std::vector<std::uint8_t>& out) {
        if (entries.empty()) return false;
        out = std::move(entries.front());
        entries.pop_front();
        return true;
    }
};

template <class Queue>
void BM_request_path(benchmark::State& state) {
    Queue queue;
    std::vector<std::uint8_t> codes;
    codes.reserve(4);
    korva::bench::allocation_meter allocations(state);
    for (auto _ : state) {
        request_burst(queue);
        std::size_t sent = 0;
        while (queue.send_next(codes)) ++sent;
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK_TEMPLATE(BM_request_path, arm_sized_queue);
BENCHMARK_TEMPLATE(BM_request_path, fifo_queue);

}  // namespace
