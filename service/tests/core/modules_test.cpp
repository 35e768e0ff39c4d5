#include "core/modules.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using korva::core::module;
using korva::core::modules;

// The order in which modules were ticked, by name.
std::vector<std::string> g_ticks;

template <int N, bool Starts = true>
struct test_module : module {
    void tick() override { g_ticks.emplace_back(name()); }
    bool start() override { return Starts; }
    std::string_view name() const override {
        static const std::string n = "M" + std::to_string(N) + (Starts ? "" : "-failing");
        return n;
    }
};

struct never_registered : module {
    void tick() override {}
};

struct unnamed_module : module {
    void tick() override {}
};

// The registry is the process's: every case starts and ends empty.
class ModuleRegistry : public ::testing::Test {
protected:
    ModuleRegistry() {
        modules::delete_all();
        g_ticks.clear();
        log.clear();
    }
    ~ModuleRegistry() override { modules::delete_all(); }

    korva::test::log_capture log;
};

TEST_F(ModuleRegistry, EmptyRegistryStartsWithoutRunning) {
    modules::create_all();
    EXPECT_EQ(log.count("[modules] creating 0 module(s)..."), 1u);
    EXPECT_EQ(log.count("[modules] all modules created"), 1u);
    EXPECT_TRUE(modules::start_all());
    EXPECT_FALSE(modules::running());
    modules::tick();
    EXPECT_TRUE(g_ticks.empty());
}

TEST_F(ModuleRegistry, TicksInRegistrationOrderWhileOneHasStarted) {
    modules::add_by_type<test_module<1>>();
    modules::add_by_type<test_module<2, false>>();
    modules::add_by_type<test_module<3>>();
    modules::tick();  // not created: nothing to tick
    modules::create_all();
    EXPECT_EQ(log.count("[modules] module created : M2-failing"), 1u);
    EXPECT_FALSE(modules::start_all());
    EXPECT_EQ(log.count("[modules] failed to start : M2-failing"), 1u);
    EXPECT_EQ(log.count("[modules] started : M3"), 1u);
    EXPECT_TRUE(modules::running());
    modules::tick();
    EXPECT_EQ(g_ticks, (std::vector<std::string>{"M1", "M2-failing", "M3"}));
    modules::delete_all();
    EXPECT_EQ(log.count("[modules] deleting : M2-failing"), 1u);
    EXPECT_FALSE(modules::running());
    g_ticks.clear();
    modules::tick();
    EXPECT_TRUE(g_ticks.empty());
}

TEST_F(ModuleRegistry, EveryModuleFailingLeavesTheTickOff) {
    modules::add_by_type<test_module<1, false>>();
    modules::add_by_type<test_module<2, false>>();
    modules::create_all();
    EXPECT_FALSE(modules::start_all());
    EXPECT_EQ(log.count("[modules] failed to start : "), 2u);
    EXPECT_FALSE(modules::running());
    modules::tick();
    EXPECT_TRUE(g_ticks.empty());
}

TEST_F(ModuleRegistry, RefusesTheRegistrationPastItsCapacity) {
    for (int i = 0; i < modules::MAX_MODULES_COUNT; ++i) modules::add_by_type<test_module<1>>();
    EXPECT_TRUE(log.messages().empty());
    modules::add_by_type<test_module<2>>();
    EXPECT_EQ(log.count("Condition \"_module_count >= MAX_MODULES_COUNT\" is true."), 1u);
    EXPECT_EQ(modules::count(), modules::MAX_MODULES_COUNT);
    modules::create_all();
    EXPECT_EQ(log.count("[modules] module created : M1"), 128u);
    EXPECT_EQ(log.count("[modules] module created : M2"), 0u);
}

TEST_F(ModuleRegistry, LookupIsNullWithoutAnInstanceAndAnErrorForUnknownTypes) {
    const std::string unknown =
        "Condition \"_type_instance_index.find(std::type_index(typeid(T))) == "
        "_type_instance_index.end()\" is true. Returning: nullptr";
    modules::add_by_type<test_module<1>>();
    EXPECT_EQ(modules::get_by_type<test_module<1>>(), nullptr);
    modules::create_all();
    EXPECT_NE(modules::get_by_type<test_module<1>>(), nullptr);
    modules::delete_all();
    EXPECT_EQ(modules::get_by_type<test_module<1>>(), nullptr);
    EXPECT_EQ(log.count(unknown), 0u);
    EXPECT_EQ(modules::get_by_type<never_registered>(), nullptr);
    EXPECT_EQ(log.count(unknown), 1u);
}

TEST_F(ModuleRegistry, DeletingUncreatedInstancesOnlyEmptiesTheCount) {
    modules::add_by_type<test_module<1>>();
    modules::delete_all();
    EXPECT_EQ(log.count("[modules] deleting"), 0u);
    EXPECT_EQ(modules::count(), 0);
    log.clear();
    modules::create_all();  // nothing registered since
    EXPECT_EQ(log.count("[modules] creating 0 module(s)..."), 1u);
    EXPECT_EQ(log.count("[modules] module created"), 0u);
}

TEST_F(ModuleRegistry, DefaultNameIsTheTypeName) {
    modules::add_by_type<unnamed_module>();
    modules::create_all();
    EXPECT_EQ(log.count("[modules] module created : (anonymous namespace)::unnamed_module"), 1u);
}

TEST_F(ModuleRegistry, TypeRegisteredTwiceTakesTwoSlots) {
    modules::add_by_type<test_module<1>>();
    modules::add_by_type<test_module<1>>();
    modules::create_all();
    EXPECT_EQ(log.count("[modules] module created : M1"), 2u);
    EXPECT_NE(modules::get_by_type<test_module<1>>(), nullptr);
    EXPECT_TRUE(modules::start_all());
    modules::tick();
    EXPECT_EQ(g_ticks.size(), 2u);
}

}  // namespace
