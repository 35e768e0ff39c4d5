#include "service/engine/service_bootstrapper.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"

namespace korva::service {

namespace asio = boost::asio;

using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

struct service_bootstrapper::impl {
    asio::io_context io;
    std::unique_ptr<work_guard> guard;
    std::unique_ptr<engine> current;
    std::thread io_thread;
    std::optional<std::future<void>> exit_future;
    std::optional<std::thread::id> io_thread_id;
    std::thread stop_worker;
    bool busy = false;
    std::mutex mutex;
    std::chrono::milliseconds slice{1000};

    impl() : guard(std::make_unique<work_guard>(io.get_executor())) {}

    bool on_io_thread() {
        std::lock_guard lock(mutex);
        return io_thread_id && *io_thread_id == std::this_thread::get_id();
    }

    void join_stop_worker() {
        std::thread worker;
        {
            std::lock_guard lock(mutex);
            worker = std::move(stop_worker);
        }
        if (worker.joinable()) worker.join();
    }

    void drain_and_reset() {
        std::unique_ptr<work_guard> g;
        std::thread t;
        std::optional<std::future<void>> f;
        {
            std::lock_guard lock(mutex);
            g = std::move(guard);
            t = std::move(io_thread);
            f = std::move(exit_future);
        }
        g.reset();
        if (t.joinable() && f) {
            int waited = 0;
            bool forced = false;
            while (f->wait_for(slice) != std::future_status::ready) {
                if (forced) {
                    KORVA_ERROR("Korva Service io thread still draining after forced stop...");
                    continue;
                }
                ++waited;
                KORVA_ERROR("Korva Service io thread still draining ({} s)...", waited);
                if (waited == 5) {
                    KORVA_ERROR(
                        "Korva Service io thread did not drain within {} s: forcing io_service "
                        "stop; remaining handlers are stranded",
                        5);
                    io.stop();
                    forced = true;
                }
            }
            t.join();
        } else if (t.joinable()) {
            KORVA_ERROR("Korva Service runner exit future missing: joining without a bound");
            t.join();
        } else {
            io.run();
        }
        io.restart();
        std::unique_ptr<engine> e;
        {
            std::lock_guard lock(mutex);
            e = std::move(current);
            io_thread_id.reset();
        }
        e.reset();
        f.reset();
    }

    // `count`: the worker's, released as its last act, after its last line.
    void deferred_stop(core::service_count count) {
        try {
            engine* e = nullptr;
            {
                std::lock_guard lock(mutex);
                e = current.get();
            }
            if (e && e->started()) e->stop();
            drain_and_reset();
            if (const auto seam = worker_seam.load()) seam();
            KORVA_INFO("Korva Service has stopped (teardown completed on a worker thread)");
        } catch (const std::exception& ex) {
            KORVA_ERROR("Exception during deferred stop: {}", ex.what());
        } catch (...) {
            KORVA_ERROR("Unknown error during deferred stop");
        }
        {
            std::lock_guard lock(mutex);
            busy = false;
        }
        count.release();
    }

    static inline std::atomic<void (*)()> worker_seam{nullptr};
};

namespace {

// Clears busy when it ends, unless released to a worker that clears it.
class busy_scope {
public:
    explicit busy_scope(service_bootstrapper::impl& i) : _impl(&i) {}
    ~busy_scope() {
        if (!_impl) return;
        std::lock_guard lock(_impl->mutex);
        _impl->busy = false;
    }
    void release() noexcept { _impl = nullptr; }
    busy_scope(const busy_scope&) = delete;
    busy_scope& operator=(const busy_scope&) = delete;

private:
    service_bootstrapper::impl* _impl;
};

}  // namespace

service_bootstrapper::service_bootstrapper() : _impl(new impl) {}

// Start, stop and the destruction count as a service for their whole call
// too: they log once their engine has gone.
service_bootstrapper::~service_bootstrapper() {
    const core::service_count in_call;
    KORVA_DEBUG("~service_bootstrapper");
    bool from_service_thread = false;
    {
        std::lock_guard lock(_impl->mutex);
        from_service_thread = _impl->io_thread_id && *_impl->io_thread_id == std::this_thread::get_id();
    }
    const auto* loop = main_loop::get_instance();
    from_service_thread = from_service_thread || loop->tick_thread() == std::this_thread::get_id();
    try {
        stop();
    } catch (const std::exception& ex) {
        KORVA_ERROR("Exception during service_bootstrapper destruction: {}", ex.what());
    } catch (...) {
        KORVA_ERROR("Unknown exception during service_bootstrapper destruction.");
    }
    if (from_service_thread) {
        KORVA_ERROR(
            "~service_bootstrapper called from a service thread: teardown worker abandoned and "
            "internal state intentionally leaked; stop the service from a control thread before "
            "destroying it");
        if (_impl->stop_worker.joinable()) _impl->stop_worker.detach();
        return;
    }
    _impl->join_stop_worker();
    _impl->exit_future.reset();
    _impl->current.reset();
    _impl->guard.reset();
    delete _impl;
}

bool service_bootstrapper::start(const std::string& configuration) {
    const core::service_count in_call;
    bool had_thread = false;
    {
        std::unique_lock lock(_impl->mutex);
        if (_impl->busy) {
            lock.unlock();
            KORVA_WARNING("Korva Service start/stop already in progress: skipping start");
            return false;
        }
        if (_impl->current && _impl->current->started()) {
            lock.unlock();
            KORVA_WARNING("Korva Service is already running...");
            return false;
        }
        if (_impl->io_thread_id && *_impl->io_thread_id == std::this_thread::get_id()) {
            lock.unlock();
            KORVA_ERROR("Korva Service cannot be restarted from its own I/O thread");
            return false;
        }
        _impl->busy = true;
        had_thread = _impl->io_thread.joinable();
    }
    busy_scope scope(*_impl);
    _impl->join_stop_worker();
    if (had_thread) _impl->drain_and_reset();
    {
        std::lock_guard lock(_impl->mutex);
        if (!_impl->guard) _impl->guard = std::make_unique<work_guard>(_impl->io.get_executor());
    }
    auto fresh = std::make_unique<engine>(_impl->io);
    engine* e = fresh.get();
    std::unique_ptr<engine> old;
    {
        std::lock_guard lock(_impl->mutex);
        old = std::exchange(_impl->current, std::move(fresh));
    }
    old.reset();
    const bool ok = e->start(configuration);
    if (ok) {
        {
            std::lock_guard lock(_impl->mutex);
            auto promise = std::make_shared<std::promise<void>>();
            _impl->exit_future = promise->get_future();
            _impl->io_thread = std::thread([this, promise] {
                _impl->io.run();
                promise->set_value();
            });
            _impl->io_thread_id = _impl->io_thread.get_id();
        }
        KORVA_INFO("Korva Service started gracefully");
    } else {
        KORVA_ERROR("Korva Service is unable to start");
        KORVA_WARNING("Check that no other instances of the service is running");
        _impl->drain_and_reset();
        KORVA_INFO("Korva Service stopped gracefully");
    }
    return ok;
}

void service_bootstrapper::stop() {
    const core::service_count in_call;
    const auto tick_thread = main_loop::get_instance()->tick_thread();
    bool from_service_thread = false;
    {
        std::unique_lock lock(_impl->mutex);
        if (_impl->busy) {
            lock.unlock();
            KORVA_WARNING("Korva Service start/stop already in progress: skipping stop");
            return;
        }
        if (!_impl->current) return;
        _impl->busy = true;
        from_service_thread = tick_thread == std::this_thread::get_id() ||
                              (_impl->io_thread_id && *_impl->io_thread_id == std::this_thread::get_id());
    }
    busy_scope scope(*_impl);
    try {
        _impl->join_stop_worker();
        if (from_service_thread) {
            {
                std::lock_guard lock(_impl->mutex);
                // Counted from here, while the engine still is: no moment
                // of the handover goes uncounted.
                _impl->stop_worker = std::thread(
                    [i = _impl, count = core::service_count{}]() mutable {
                        i->deferred_stop(std::move(count));
                    });
            }
            scope.release();
            KORVA_INFO(
                "Korva Service stop requested from a service thread: completing asynchronously on a "
                "worker");
            return;
        }
        engine* e = nullptr;
        {
            std::lock_guard lock(_impl->mutex);
            e = _impl->current.get();
        }
        if (e && e->started()) e->stop();
        _impl->drain_and_reset();
        KORVA_INFO("Korva Service has stopped");
    } catch (const std::exception& ex) {
        KORVA_ERROR("Exception during stop: {}", ex.what());
    } catch (...) {
        KORVA_ERROR("Unknown error during stop");
    }
}

void service_bootstrapper::serial_networking(bool enable) {
    std::unique_lock lock(_impl->mutex);
    if (_impl->busy) {
        lock.unlock();
        KORVA_WARNING("Korva Service serial_networking({}) skipped: lifecycle operation in progress",
                      enable);
        return;
    }
    if (_impl->current) _impl->current->serial_networking(enable);
}

asio::io_context& service_bootstrapper::io() { return _impl->io; }

const char* service_bootstrapper::get_version() noexcept { return "3.5.9|3.5.9"; }

void service_bootstrapper::set_worker_seam_for_test(void (*seam)()) noexcept {
    impl::worker_seam.store(seam);
}

void service_bootstrapper::set_drain_slice_for_test(std::chrono::milliseconds slice) {
    std::lock_guard lock(_impl->mutex);
    _impl->slice = slice;
}

}  // namespace korva::service
