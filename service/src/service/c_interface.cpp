// The library's only exports.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "korva/service.h"
#include "service/engine/service_bootstrapper.hpp"

struct KorvaService {
    std::unique_ptr<korva::service::service_bootstrapper> bootstrapper;
};

namespace {

// Service threads read it while the host registers another.
std::atomic<korva_log_callback> g_host_callback{nullptr};

void internal_log_callback(korva::core::log::severity s, std::string_view, std::string_view,
                           std::uint64_t, std::string_view message, void*) {
    const auto cb = g_host_callback.load(std::memory_order_acquire);
    if (!cb) return;
    // The message view need not end in NUL.
    const std::string text(message);
    cb(static_cast<std::int32_t>(s), text.c_str());
}

// A service's threads run this library's code until its handle is destroyed:
// while a handle lives the library holds itself loaded, so that a host that
// unloads it first, and then exits, never unmaps code they are in. The first
// create takes the hold and the last destroy lets it go, while the host that
// calls destroy still holds its own.
std::mutex g_handles_mutex;
std::size_t g_handles = 0;
void* g_self = nullptr;

void hold_library() {
    std::lock_guard lock(g_handles_mutex);
    if (g_handles++ != 0) return;
    Dl_info self{};
    if (::dladdr(&g_handles, &self) != 0 && self.dli_fname)
        g_self = ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void release_library() {
    std::lock_guard lock(g_handles_mutex);
    if (g_handles == 0 || --g_handles != 0) return;
    if (void* self = std::exchange(g_self, nullptr)) ::dlclose(self);
}

}  // namespace

#define KORVA_EXPORT extern "C" __attribute__((visibility("default")))

KORVA_EXPORT KorvaService* korva_service_create(void) {
    namespace log = korva::core::log;
    log::set_logger_callback(internal_log_callback, nullptr);
    // Every record to the host, whose callback keeps what it prints.
    log::set_min_severity(static_cast<std::int32_t>(log::severity::TRACE));
    auto* handle = new (std::nothrow) KorvaService;
    if (!handle) return nullptr;
    try {
        handle->bootstrapper = std::make_unique<korva::service::service_bootstrapper>();
    } catch (...) {
        delete handle;
        return nullptr;
    }
    hold_library();
    return handle;
}

KORVA_EXPORT void korva_service_destroy(KorvaService* service) {
    if (!service) return;
    try {
        service->bootstrapper.reset();
    } catch (...) {
    }
    delete service;
    namespace log = korva::core::log;
    log::set_logger_callback({}, nullptr);
    // Printed again, and again from INFO on, as before the first create.
    log::set_min_severity(static_cast<std::int32_t>(log::severity::INFO));
    release_library();
}

KORVA_EXPORT bool korva_service_start(KorvaService* service, const char* configuration) {
    if (!service || !service->bootstrapper || !configuration) return false;
    try {
        return service->bootstrapper->start(std::string(configuration));
    } catch (...) {
        return false;
    }
}

KORVA_EXPORT void korva_service_stop(KorvaService* service) {
    if (!service || !service->bootstrapper) return;
    try {
        service->bootstrapper->stop();
    } catch (...) {
    }
}

KORVA_EXPORT const char* korva_service_get_version(void) {
    return korva::service::service_bootstrapper::get_version();
}

KORVA_EXPORT void korva_register_log_callback(korva_log_callback callback) {
    g_host_callback.store(callback, std::memory_order_release);
}

KORVA_EXPORT void korva_service_set_serial_networking(KorvaService* service, bool enable) {
    if (!service || !service->bootstrapper) return;
    try {
        service->bootstrapper->serial_networking(enable);
    } catch (...) {
    }
}
