#pragma once
// A loopback service for the pie menus: its sessions and arms, store files
// written as the hub keeps them, the pie window as a recorded window and the
// arm's tasks recorded instead of run.

#include <fstream>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "features/undo.hpp"
#include "pie/force_duck.hpp"
#include "pie/position_freeze.hpp"
#include "service/workspace_stub.hpp"
#include "support/paused_clock.hpp"
#include "support/recorded_pie_tasks.hpp"
#include "views/views_pie.hpp"

namespace hub_test {

class PieStub {
public:
    using Json = device_manager::ordered_json;

    PieStub() {
        device_manager::framework::WindowConfig row;
        row.label = "pie";
        row.url = "windows/pie/index.html";
        row.width = 600;
        row.height = 600;
        row.visible = false;
        app().table = {row};
        app().screens = {device_manager::framework::MonitorInfo{"M0", 0, 0, 1920, 1080, 1, true}};
        app().state().manage(std::make_shared<device_manager::views::views_pie::PieState>());
        app().state().manage<device_manager::pie::PieTasks>(tasks);
        device_manager::pie::force_duck::PIE_OPEN = false;
        device_manager::pie::position_freeze::OPEN = false;
        device_manager::views::views_pie::install_safety_net::INSTALLED = false;
        device_manager::pie::force_duck::reset_for_test();
        device_manager::pie::position_freeze::reset_for_test();
        device_manager::features::undo::set_clock_for_test(clock);
        device_manager::features::undo::reset_for_test();
        ws.settings({{"experimentalUiVisible", true}});
    }
    ~PieStub() {
        device_manager::features::undo::reset_for_test();
        device_manager::features::undo::set_clock_for_test(nullptr);
        device_manager::pie::force_duck::PIE_OPEN = false;
        device_manager::pie::position_freeze::OPEN = false;
    }

    FakeApp& app() { return ws.stub.rig.app; }
    void version(std::string v) { ws.stub.rig.manager().version = std::move(v); }

    // The device list: arms as {"device_id", "config"} records, then wireless grips' ids.
    void devices(Json arms, std::vector<std::string> grips = {}) {
        Json wireless = Json::array();
        for (const auto& g : grips) wireless.push_back({{"device_id", g}, {"state", Json::object()}, {"config", Json::object()}});
        ws.stub.route("/3.1/devices", 200, Json{{"torvik3", std::move(arms)}, {"wireless_sarn_grip", wireless}}.dump());
    }
    static Json arm(std::string id, std::optional<std::string> type = "torvik3x", std::string handedness = "right") {
        Json config = {{"handedness", handedness}};
        if (type) config["type"] = *type;
        return {{"device_id", std::move(id)}, {"config", std::move(config)}};
    }
    // A store file as the hub writes it, read anew by its next opener.
    void store(const std::string& file, const Json& content) {
        std::ofstream(app().data() / file) << content.dump();
        if (auto cached = app().stores().get(file)) (void)cached->reload();
    }

    hub_test::WorkspaceStub ws;
    std::shared_ptr<RecordedPieTasks> tasks = std::make_shared<RecordedPieTasks>();
    std::shared_ptr<PausedClock> clock = std::make_shared<PausedClock>();
};

}  // namespace hub_test
