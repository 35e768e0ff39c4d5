// Any reply text gives a device list or an error, never a crash.
#include <string>

#include "service/service_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace sj = device_manager::service_json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto list = sj::read_device_list(text)) {
        for (const auto& arm : list->torvik3) (void)sj::debug_text(arm);
    }
    (void)sj::read_text<sj::ServiceVersion>(text);
    (void)sj::read_text<sj::ApiResponse>(text);
    return 0;
}
