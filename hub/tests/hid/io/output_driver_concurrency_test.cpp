#include "hid/io/output_driver.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace hio = device_manager::hid::io;

// Sums what reaches it; only the output thread calls it.
class SummingDriver final : public hio::OutputDriver {
public:
    explicit SummingDriver(std::shared_ptr<std::atomic<std::int64_t>> sum) : _sum(std::move(sum)) {}
    void move_mouse(std::int32_t x, std::int32_t, hio::CoordinateMode) override { _moved += x; }
    void button(hio::MouseButton, hio::InputDirection) override {}
    void key(hio::KeyCode, hio::InputDirection) override {}
    void scroll(std::int32_t amount, hio::ScrollAxis) override { _moved += amount; }
    std::optional<hio::Position> location() override { return hio::Position{0, 0}; }
    std::string debug() const override { return "SummingDriver"; }
    ~SummingDriver() override { _sum->store(_moved); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> _sum;
    std::int64_t _moved = 0;
};

TEST(OutputLoopConcurrency, FourProducersLoseNothingOnTheWayToTheOutputThread) {
    auto sum = std::make_shared<std::atomic<std::int64_t>>(-1);
    auto made = hio::create_threaded_driver(std::make_unique<SummingDriver>(sum));
    ASSERT_TRUE(made) << made.error();
    auto& out = **made;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&out, t] {
            for (int i = 0; i < 2000; ++i) {
                out.move_mouse(1, 0, hio::CoordinateMode::Relative);
                out.scroll(1, hio::ScrollAxis::Vertical);
                if (i % 500 == 0) {
                    EXPECT_EQ(out.location(), (hio::Position{0, 0})) << "producer " << t;
                }
            }
        });
    for (auto& p : producers) p.join();
    ASSERT_TRUE(out.drain(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(sum->load(), 4 * 2000 * 2);
}

}  // namespace
