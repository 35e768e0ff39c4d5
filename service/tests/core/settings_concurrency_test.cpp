// Changes through the registry racing with direct reads of the bound values.
// Run under ThreadSanitizer by scripts/test; elsewhere they check that every
// read sees one of the values written, whole.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "support/log_capture.hpp"
#include "support/test_settings.hpp"

namespace {

using korva::core::settings;

template <class T>
struct kind;

template <>
struct kind<bool> {
    static bool a() { return false; }
    static bool b() { return true; }
};
template <>
struct kind<std::uint8_t> {
    static std::uint8_t a() { return 10; }
    static std::uint8_t b() { return 250; }
};
template <>
struct kind<std::int32_t> {
    static std::int32_t a() { return -123456; }
    static std::int32_t b() { return 654321; }
};
template <>
struct kind<std::uint32_t> {
    static std::uint32_t a() { return 10000; }
    static std::uint32_t b() { return 4000000000u; }
};
template <>
struct kind<std::uint64_t> {
    static std::uint64_t a() { return 1; }
    static std::uint64_t b() { return 0xFFFF'FFFF'0000'0001ull; }
};
template <>
struct kind<float> {
    static float a() { return 0.5f; }
    static float b() { return -1.75e3f; }
};
template <>
struct kind<std::string> {
    // Long enough to live on the heap, so a torn read would show.
    static std::string a() { return std::string(100, 'a'); }
    static std::string b() { return "127.0.0.1 and then some more text beyond the small buffer"; }
};
template <>
struct kind<std::vector<std::string>> {
    static std::vector<std::string> a() { return {"ttyACM", "ttyUSB", "rfcomm"}; }
    static std::vector<std::string> b() { return {}; }
};
template <>
struct kind<std::set<std::string>> {
    static std::set<std::string> a() { return {"/dev/ttyS0"}; }
    static std::set<std::string> b() { return {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB7"}; }
};
template <>
struct kind<glm::vec3> {
    static glm::vec3 a() { return {1, 2, 3}; }
    static glm::vec3 b() { return {-4, -5, -6}; }
};

template <>
struct kind<korva::devices::settings::filter> {
    static korva::devices::settings::filter a() { return {}; }
    static korva::devices::settings::filter b() { return {true, {4, 0.6f, 80}}; }
};

template <class T>
class ConcurrencySettings : public ::testing::Test {
protected:
    korva::test::log_capture quiet;  // records still formatted, not printed
};

using kinds = ::testing::Types<bool, std::uint8_t, std::int32_t, std::uint32_t, std::uint64_t,
                               float, std::string, std::vector<std::string>,
                               std::set<std::string>, glm::vec3,
                               korva::devices::settings::filter>;
TYPED_TEST_SUITE(ConcurrencySettings, kinds);

template <class T>
bool is_a_or_b(const T& v) {
    return v == kind<T>::a() || v == kind<T>::b();
}

template <class T>
T read_direct(const korva::core::setting_value<T>& value) {
    if constexpr (korva::core::atomic_setting_type<T>)
        return value.load();
    else
        return *value.load();
}

TYPED_TEST(ConcurrencySettings, ChangesRaceWithDirectReadsAndCallbacks) {
    using T = TypeParam;
    const std::string key = std::string("test/concurrency/") + typeid(T).name();
    auto& s = korva::test::register_test_setting<T>(key, kind<T>::a());

    // Callbacks of two writers may run at once; each reads the value itself.
    std::atomic<int> bad_reads{0};
    settings::register_setting_callback(key, [&] {
        if (!is_a_or_b(read_direct(s.value))) ++bad_reads;
    });

    constexpr int k_writes = 2000;
    std::atomic<int> writers_left{2};
    auto writer = [&](bool start_with_a) {
        for (int i = 0; i < k_writes; ++i) {
            const bool a = (i % 2 == 0) == start_with_a;
            EXPECT_TRUE(settings::apply(key, a ? kind<T>::a() : kind<T>::b()));
            if (i % 97 == 0) settings::reset(key);
            if (i % 101 == 0) {
                EXPECT_TRUE(settings::apply_json(key, settings::get_json(key)));
            }
        }
        --writers_left;
    };
    auto reader = [&](bool by_key) {
        int reads = 0;
        // At least a few reads even if the writers finish first.
        while (writers_left.load() > 0 || reads < 10) {
            const T v = by_key ? settings::get<T>(key) : read_direct(s.value);
            if (!is_a_or_b(v)) ++bad_reads;
            ++reads;
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(writer, true);
    threads.emplace_back(writer, false);
    threads.emplace_back(reader, false);
    threads.emplace_back(reader, false);
    threads.emplace_back(reader, true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_TRUE(is_a_or_b(read_direct(s.value)));
}

TEST(ConcurrencySnapshot, ReaderKeepsItsSnapshotWhileWritersReplaceIt) {
    korva::core::setting_value<std::vector<std::string>> value{{"first"}};
    const auto held = value.load();
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) value.store({std::to_string(i)});
    });
    writer.join();
    EXPECT_EQ(*held, std::vector<std::string>{"first"});
    EXPECT_EQ(value.get(), std::vector<std::string>{"999"});
}

}  // namespace
