// Saves of both configuration files from eight tasks at once while readers
// read and every save's reload reads the files again: no store lock is held
// across the reload, and every file left behind is whole.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "features/shortcuts.hpp"
#include "pie/config.hpp"
#include "pie/product_config.hpp"
#include "service/integrations.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"

namespace config_stores_concurrency_test {

namespace pie = device_manager::pie;
namespace sc = device_manager::features::shortcuts;
namespace integrations = device_manager::service::integrations;
using Json = device_manager::ordered_json;

// Reads both files back, as the trigger manager's reload does.
struct ReadingBindings : integrations::TriggerBindings {
    explicit ReadingBindings(device_manager::framework::AppHandle& app) : app(app) {}
    device_manager::framework::AppHandle& app;
    std::atomic<int> reloads{0};
    void reload() override {
        (void)pie::load_pie_config(app);
        (void)sc::load_shortcuts_config(app);
        ++reloads;
    }
    std::vector<device_manager::triggers::BindingStatus> statuses() override { return {}; }
};

TEST(ConfigStoresConcurrency, EightSaversAndReaders) {
    hub_test::FakeApp app(4);
    auto bindings = std::make_shared<ReadingBindings>(app);
    app.state().manage<integrations::TriggerBindings>(bindings);
    device_manager::framework::Commands commands{app.runtime()};
    pie::register_pie_config_commands(commands, app);
    sc::register_shortcut_commands(commands, app);

    constexpr int rounds = 20;
    std::atomic<int> failures{0};
    std::atomic<bool> saving{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                auto config = pie::to_value(pie::default_pie_config());
                config["defaults"]["defaultMenuRootId"] = "saver-" + std::to_string(t);
                if (!hub_test::invoke(commands, "pie_save_config", {{"config", config}})) ++failures;
                const Json shortcuts{{"schemaVersion", 1}, {"shortcuts", Json::array()}};
                if (!hub_test::invoke(commands, "shortcuts_save_config", {{"config", shortcuts}})) ++failures;
            }
        });
    std::thread reader([&] {
        while (saving) {
            if (!hub_test::invoke(commands, "pie_get_config", Json::object())) ++failures;
            (void)sc::load_shortcuts_config(app);
        }
    });
    for (auto& t : threads) t.join();
    saving = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bindings->reloads, 8 * rounds * 2);
    const auto pie_file = Json::parse(hub_test::file_text(app.data() / "pie.json"));
    EXPECT_EQ(pie_file["pie"]["defaults"]["defaultMenuRootId"].get<std::string>().rfind("saver-", 0), 0u);
    EXPECT_TRUE(sc::load_shortcuts_config(app));
}

}  // namespace config_stores_concurrency_test
