#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace korva::service {

// The object behind a service handle: owns the I/O context and its thread,
// builds a one-shot engine per start and tears it down on stop. Start and stop
// are serialised; a stop from a service thread is handed to a worker.
class service_bootstrapper {
public:
    service_bootstrapper();
    ~service_bootstrapper();
    service_bootstrapper(const service_bootstrapper&) = delete;
    service_bootstrapper& operator=(const service_bootstrapper&) = delete;

    bool start(const std::string& configuration);
    void stop();
    void serial_networking(bool enable);
    boost::asio::io_context& io();

    static const char* get_version() noexcept;

    // The wait slice of a drain; tests shorten it.
    void set_drain_slice_for_test(std::chrono::milliseconds slice);
    // A test's seam, called when set on a stop's worker once the engine is
    // gone, before the worker's last line.
    static void set_worker_seam_for_test(void (*seam)()) noexcept;

    struct impl;

private:
    impl* _impl;
};

}  // namespace korva::service
