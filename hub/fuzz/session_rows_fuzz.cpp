// Any GET "sessions" body: the rows come out in one total order, the same for
// the same input, holding exactly the rows read.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "service/sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace se = device_manager::service::sessions;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto rows = se::read_session_rows(body);
    if (!rows) return 0;
    const auto sorted = se::sort_sessions_newest_first(*rows);
    if (sorted != se::sort_sessions_newest_first(*rows)) std::abort();

    // The order is a strict weak order ...
    const std::size_t n = std::min<std::size_t>(rows->size(), 24);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = (*rows)[i];
        if (se::newer_first(a, a)) std::abort();
        for (std::size_t j = 0; j < n; ++j) {
            const auto& b = (*rows)[j];
            if (se::newer_first(a, b) && se::newer_first(b, a)) std::abort();
            for (std::size_t k = 0; k < n; ++k)
                if (se::newer_first(a, b) && se::newer_first(b, (*rows)[k]) && !se::newer_first(a, (*rows)[k]))
                    std::abort();
        }
    }
    // ... and the list is the rows stably sorted by it.
    auto reference = *rows;
    std::stable_sort(reference.begin(), reference.end(), se::newer_first);
    if (reference.size() != sorted.size()) std::abort();
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (reference[i].id != sorted[i].first || reference[i].profile != sorted[i].second) std::abort();
    return 0;
}
