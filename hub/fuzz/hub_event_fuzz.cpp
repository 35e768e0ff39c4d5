// An event frame read, written, read again and written again gives the same text.
#include <cstdlib>
#include <string>

#include "service/service_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace sj = device_manager::service_json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = sj::read_event(text);
    if (!first) return 0;
    std::string once;
    sj::write_event(once, *first);
    const auto second = sj::read_event(once);
    if (!second) std::abort();
    std::string twice;
    sj::write_event(twice, *second);
    if (once != twice) std::abort();
    return 0;
}
