// The pointing device's output queue against a bare queue of the same type:
// one producer queuing relative pointer moves, one consumer handing them to
// a driver that counts them, measured over interleaved rounds in one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "hid/io/output_driver.hpp"
#include "hid_gestures.hpp"

namespace {

namespace bio = device_manager::hid::io;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t moves_per_round = 200000;
constexpr int rounds = 15;

class CountingDriver final : public bio::OutputDriver {
public:
    explicit CountingDriver(std::atomic<std::int64_t>& moved) : _moved(moved) {}
    void move_mouse(std::int32_t x, std::int32_t, bio::CoordinateMode) override {
        _moved.fetch_add(x, std::memory_order_release);
    }
    void button(bio::MouseButton, bio::InputDirection) override {}
    void key(bio::KeyCode, bio::InputDirection) override {}
    void scroll(std::int32_t, bio::ScrollAxis) override {}
    std::optional<bio::Position> location() override { return std::nullopt; }
    std::string debug() const override { return "CountingDriver"; }

private:
    std::atomic<std::int64_t>& _moved;
};

// Until the consumer has handed on every move (a minute at most).
bool drained(const std::atomic<std::int64_t>& moved) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (moved.load(std::memory_order_acquire) < moves_per_round)
        if (Clock::now() > deadline) return false;
    return true;
}

double ours() {
    std::atomic<std::int64_t> moved{0};
    auto out = bio::create_threaded_driver(std::make_unique<CountingDriver>(moved));
    if (!out) return -1;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < moves_per_round; ++i) (*out)->move_mouse(1, 0, bio::CoordinateMode::Relative);
    if (!drained(moved)) return -1;
    const std::chrono::duration<double> took = Clock::now() - start;
    (*out)->drain(Clock::now() + std::chrono::minutes(1));
    return took.count();
}

double bare() {
    std::atomic<std::int64_t> moved{0};
    moodycamel::BlockingConcurrentQueue<std::optional<bio::InputAction>> queue;
    CountingDriver driver(moved);
    std::thread consumer([&] {
        std::optional<bio::InputAction> item;
        for (;;) {
            queue.wait_dequeue(item);
            if (!item) return;
            const auto& m = std::get<bio::MoveMouse>(*item);
            driver.move_mouse(m.x, m.y, m.mode);
        }
    });
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < moves_per_round; ++i)
        queue.enqueue(bio::InputAction{bio::MoveMouse{1, 0, bio::CoordinateMode::Relative}});
    const bool ok = drained(moved);
    const std::chrono::duration<double> took = Clock::now() - start;
    queue.enqueue(std::nullopt);
    consumer.join();
    return ok ? took.count() : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // Interleaved, so that both see the same machine; once each first, untimed.
    ours();
    bare();
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double o = ours(), b = bare();
        if (o <= 0 || b <= 0) {
            std::fprintf(stderr, "a round lost moves\n");
            return 1;
        }
        ratios.push_back(b / o);  // calls per second over bare enqueues per second
    }
    std::printf("hid output enqueue vs bare queue push: %.2f\n", median(ratios));
    return run_gesture_benchmarks();
}
