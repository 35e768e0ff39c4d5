#pragma once
// A demo slot with test runners: each runner records its start and its
// first parameters, keeps its receiving end for the test to read, ends on its stop signal once the test lets it (a gate), and a
// pointing device that records its stops and resumes.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "demos/slot.hpp"
#include "support/fake_app.hpp"

namespace hub_test {

struct TestParams {
    double value = 0;
};

class SlotRig {
public:
    using Slot = device_manager::demos::DemoSlot<TestParams>;
    using OneShot = device_manager::framework::OneShot;
    template <class T>
    using Task = device_manager::framework::Task<T>;

    struct Runner {
        std::string device;
        std::atomic<bool> stop_seen{false};
        std::atomic<bool> ended{false};
        std::shared_ptr<OneShot> gate = std::make_shared<OneShot>();  // fired: the runner may end
        std::shared_ptr<OneShot> running = std::make_shared<OneShot>();
        double initial = -1;
        // The runner's receiving end while it runs (the test reads it).
        std::optional<device_manager::demos::ParamReceiver<TestParams>> params;
    };

    SlotRig() : slot("t", pointing()) {}

    std::atomic<int> pointing_stops{0}, pointing_resumes{0};
    // Runners end on their stop without waiting for their gate.
    std::atomic<bool> open_gates{false};
    // Runs inside the start's pointing-device stop.
    std::function<Task<void>()> during_pointing_stop;
    FakeApp app;
    Slot slot;

    std::shared_ptr<Runner> runner(std::size_t i) {
        std::lock_guard l(_mutex);
        return i < _runners.size() ? _runners[i] : nullptr;
    }
    std::size_t runners() {
        std::lock_guard l(_mutex);
        return _runners.size();
    }

    Slot::Factory factory(std::string device, bool ends_at_once = false) {
        return [this, device, ends_at_once](device_manager::demos::StopReceiver stop,
                                            device_manager::demos::ParamReceiver<TestParams> params) {
            auto r = std::make_shared<Runner>();
            r->device = device;
            {
                std::lock_guard l(_mutex);
                _runners.push_back(r);
            }
            if (open_gates) r->gate->fire();
            return body(r, std::move(stop), std::move(params), ends_at_once);
        };
    }

    std::future<void> start(std::string device, double initial = 0, bool ends_at_once = false) {
        return launch(slot.start(app.runtime(), device, TestParams{initial}, factory(device, ends_at_once)));
    }
    std::future<void> stop() { return launch(slot.stop()); }

    std::future<void> launch(Task<void> task) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        auto body = [](Task<void> t, std::shared_ptr<std::promise<void>> done) -> Task<void> {
            co_await std::move(t);
            done->set_value();
        };
        boost::asio::co_spawn(app.runtime().io(), body(std::move(task), done), boost::asio::detached);
        return f;
    }

private:
    device_manager::demos::PointingDevice pointing() {
        device_manager::demos::PointingDevice p;
        p.stop = [this]() -> Task<void> {
            ++pointing_stops;
            if (during_pointing_stop) {
                auto during = during_pointing_stop();
                co_await std::move(during);
            }
        };
        p.resume = [this]() -> Task<void> {
            ++pointing_resumes;
            co_return;
        };
        return p;
    }

    static Task<void> body(std::shared_ptr<Runner> r, device_manager::demos::StopReceiver stop,
                           device_manager::demos::ParamReceiver<TestParams> params, bool ends_at_once) {
        r->initial = params.current().value;
        if (ends_at_once) {
            r->ended = true;
            co_return;
        }
        r->params.emplace(std::move(params));
        r->running->fire();
        auto waiting = stop->wait();
        co_await std::move(waiting);
        r->stop_seen = true;
        auto gating = r->gate->wait();
        co_await std::move(gating);
        r->params.reset();
        r->ended = true;
    }

    std::mutex _mutex;
    std::vector<std::shared_ptr<Runner>> _runners;
};

}  // namespace hub_test
