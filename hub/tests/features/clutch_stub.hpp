#pragma once
// The workspace clutch against a loopback service: the session list, the
// navigation and hold routes, a trigger manager whose grip stream the test
// feeds, the clutch's pages' commands behind the dispatcher's binder, and the
// undo schedule on a paused clock.

#include <memory>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "features/clutch_arm.hpp"
#include "features/navigation_commands.hpp"
#include "features/position_hold.hpp"
#include "features/undo.hpp"
#include "main/command_table.hpp"
#include "service/workspace_stub.hpp"
#include "support/log_file.hpp"
#include "support/paused_clock.hpp"
#include "triggers/manager.hpp"

namespace hub_test {

class ClutchStub {
public:
    using Json = device_manager::ordered_json;
    using Strings = std::vector<std::string>;

    ClutchStub() {
        reset();
        namespace tr = device_manager::triggers;
        cell = std::make_shared<tr::TriggerManagerCell>(app());
        // The stream's own session never connects: the test sends its frames.
        cell->manager.start_grip_stream = [](device_manager::framework::AppHandle& a) {
            auto s = tr::GripStreamServices::platform(a);
            s.ws_url = []() -> device_manager::framework::Task<std::string> { co_return "not a session address"; };
            s.service_version = []() -> device_manager::framework::Task<std::string> { co_return ""; };
            return tr::GripStream::start(a, std::move(s));
        };
        tr::install_trigger_manager(cell);
        device_manager::features::undo::set_clock_for_test(clock);
        device_manager::features::navigation_commands::register_navigation_commands(ws.stub.commands, app());
        ws.stub.commands.set_binder([](const device_manager::framework::Invocation& inv)
                                        -> device_manager::Expected<std::monostate> {
            const auto* row = device_manager::dispatcher::find_row(inv.name);
            if (!row) return std::monostate{};
            return device_manager::dispatcher::bind_args(*row, inv.args);
        });
        device_manager::features::clutch_arm::set_app_handle(app());
        settings({{"experimentalUiVisible", true}});
        sessions({{9, "app.x", {"04A1"}}});
        navigation(200, R"({"ok":true})");
        hold(200, R"({"ok":true})");
    }
    // A retry schedule takes the clutch's lock once more as it ends. Ended
    // by the quit, it is waited for while this runtime still runs: a lock
    // handed on to a coroutine of a runtime that is gone is never let go,
    // and every later case would wait for it.
    ~ClutchStub() {
        device_manager::features::undo::reset_for_test();
        EXPECT_TRUE(eventually([&] { return !run(device_manager::features::clutch_arm::retrying()); }))
            << "a retry schedule still runs";
        reset();
    }

    FakeApp& app() { return ws.stub.rig.app; }
    template <class T>
    T run(device_manager::framework::Task<T> task) {
        return app().run(std::move(task));
    }

    void settings(const Json& s) { ws.settings(s); }
    device_manager::framework::Answer invoke(const std::string& name, Json args = Json::object()) {
        return ws.stub.invoke(name, std::move(args));
    }
    std::optional<bool> invoke_bool(const std::string& name) {
        const auto a = invoke(name);
        if (!a || !a->is_boolean()) {
            ADD_FAILURE() << name << ": " << (a ? a->dump() : a.error());
            return std::nullopt;
        }
        return a->get<bool>();
    }
    // The service's sessions from now on (ahead of any list given before).
    void sessions(const std::vector<WorkspaceStub::Session>& list) {
        Json rows = Json::array();
        for (const auto& s : list) {
            rows.push_back({{"session_id", s.id}, {"config", {{"profile", {{"name", s.profile}}}}}});
            Json arms = Json::array();
            for (const auto& a : s.arms) arms.push_back({{"device_id", a}, {"config", {{"type", "torvik3"}}}});
            const auto devices = Json{{"torvik3", arms}}.dump();
            routes_first("/devices?session=" + std::to_string(s.id),
                         [devices](const StubService::Request&) { return StubServer::json(200, devices); });
        }
        const auto listed = Json{{"data", {{"sessions", rows}}}}.dump();
        routes_first("/sessions", [listed](const StubService::Request& r) {
            if (r.target.starts_with("/sessions/")) return StubServer::json(200, R"({"ok":true})");
            return StubServer::json(200, listed);
        });
    }
    void live(bool freeform_live) {
        std::lock_guard l(cell->mutex);
        cell->manager.freeform_live = freeform_live;
    }
    // Every session's navigation route answers so (a later route for one session goes first).
    void navigation(int status, std::string body, std::string reason = "OK") {
        ws.stub.route("/*torvik/0/config/navigation", status, std::move(body), std::move(reason));
    }
    void navigation_of(const std::string& session, StubService::Route r) {
        routes_first("/*torvik/0/config/navigation?session=" + session, std::move(r));
    }
    void hold(int status, std::string body, std::string reason = "OK") {
        ws.stub.route("/*torvik/0/state/hold", status, std::move(body), std::move(reason));
    }
    void hold_by(StubService::Route r) { routes_first("/*torvik/0/state/hold", std::move(r)); }

    // "METHOD target body" of the clutch's and the hold's requests.
    Strings sent() {
        Strings out;
        for (auto& r : ws.sent("/*torvik")) out.push_back(r);
        return out;
    }
    Strings deletes() {
        Strings out;
        for (auto& r : sent())
            if (r.starts_with("DELETE")) out.push_back(r);
        return out;
    }

    device_manager::features::clutch_arm::Done acquire(bool full, bool from_panel = false) {
        return run(device_manager::features::clutch_arm::acquire_from(full, from_panel));
    }
    void release() { run(device_manager::features::clutch_arm::release()); }
    std::vector<bool> events(const std::string& name) {
        std::vector<bool> out;
        for (const auto& e : app().events(name)) out.push_back(e.payload.get<bool>());
        return out;
    }
    std::size_t count(const std::string& name) { return app().events(name).size(); }

    // The stream the grip watch reads; waits until `n` receivers listen.
    const device_manager::triggers::GripChannel::Sender* stream(std::size_t n = 1) {
        const device_manager::triggers::GripChannel::Sender* sender = nullptr;
        const bool listening = eventually([&] {
            std::lock_guard l(cell->mutex);
            if (!cell->manager.grip_stream) return false;
            sender = &cell->manager.grip_stream->sender();
            return sender->receivers() >= n;
        });
        EXPECT_TRUE(listening) << "no grip watch subscribed within 30 s";
        return listening ? sender : nullptr;
    }
    bool frame(const std::vector<std::pair<bool, bool>>& grips_ab) {
        auto batch = std::make_shared<std::vector<device_manager::triggers::GripReading>>();
        int n = 0;
        for (const auto& [a, b] : grips_ab) {
            device_manager::triggers::GripReading r;
            r.device_id = "grip" + std::to_string(n++);
            r.buttons.a = a;
            r.buttons.b = b;
            batch->push_back(r);
        }
        const auto* s = stream();
        return s && s->send(std::move(batch));
    }

    LogFile log;
    WorkspaceStub ws;
    std::shared_ptr<PausedClock> clock = std::make_shared<PausedClock>();
    std::shared_ptr<device_manager::triggers::TriggerManagerCell> cell;

private:
    void routes_first(std::string prefix, StubService::Route r) {
        // Routes are tried in the order they were added: a narrower one is placed ahead.
        ws.stub.route_first(std::move(prefix), std::move(r));
    }
    static void reset() {
        device_manager::features::undo::reset_for_test();
        device_manager::features::undo::set_clock_for_test(nullptr);
        device_manager::features::clutch_arm::reset_for_test();
        device_manager::features::position_hold::reset_for_test();
        device_manager::triggers::reset_trigger_manager_for_test();
    }
};

}  // namespace hub_test
