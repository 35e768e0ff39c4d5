// A stand-in for the service library with the same C names, for the hub's
// tests: it refuses as many starts as told, counts its calls and hands log
// lines to the registered callback. Built three ways (see CMakeLists.txt).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
struct KorvaService {
    int id;
};
using korva_log_callback = void (*)(std::int32_t, const char*);
}

namespace {
std::atomic<int> refusals{0};
std::atomic<int> creates{0}, starts{0}, stops{0}, destroys{0};
std::atomic<korva_log_callback> callback{nullptr};
std::mutex text_mutex;
std::string last_config;
const char* version = "3.5.9|3.5.9";
}  // namespace

extern "C" {

__attribute__((visibility("default"))) KorvaService* korva_service_create(void) {
    ++creates;
#ifdef FAKE_CREATE_FAILS
    return nullptr;
#else
    return new KorvaService{creates.load()};
#endif
}
__attribute__((visibility("default"))) void korva_service_destroy(KorvaService* s) {
    if (!s) return;
    ++destroys;
    delete s;
}
__attribute__((visibility("default"))) bool korva_service_start(KorvaService* s, const char* config) {
    if (!s || !config) return false;
    ++starts;
    {
        std::lock_guard lock(text_mutex);
        last_config = config;
    }
    if (refusals.load() > 0) {
        --refusals;
        return false;
    }
    return true;
}
__attribute__((visibility("default"))) void korva_service_stop(KorvaService* s) {
    if (s) ++stops;
}
__attribute__((visibility("default"))) const char* korva_service_get_version(void) { return version; }
#ifndef FAKE_WITHOUT_LOG_CALLBACK
__attribute__((visibility("default"))) void korva_register_log_callback(korva_log_callback cb) { callback = cb; }
#endif

// ---- test controls ----
__attribute__((visibility("default"))) void fake_reset(int refuse) {
    refusals = refuse;
    creates = starts = stops = destroys = 0;
}
__attribute__((visibility("default"))) void fake_counts(int* out) {
    out[0] = creates;
    out[1] = starts;
    out[2] = stops;
    out[3] = destroys;
}
__attribute__((visibility("default"))) void fake_set_version(const char* v) { version = v; }
__attribute__((visibility("default"))) void fake_log(std::int32_t severity, const char* text) {
    if (auto cb = callback.load()) cb(severity, text);
}
__attribute__((visibility("default"))) void fake_last_config(char* out, std::size_t size) {
    std::lock_guard lock(text_mutex);
    std::strncpy(out, last_config.c_str(), size - 1);
    out[size - 1] = 0;
}
}
