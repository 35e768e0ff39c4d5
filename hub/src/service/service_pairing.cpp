#include "service/service_pairing.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "framework/async.hpp"
#include "framework/log.hpp"
#include "service/service_json.hpp"
#include "service/service_management.hpp"

namespace device_manager::service::service_pairing {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace sm = service_management;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

// Held over each read-change-write of the store, never across an await, so
// that a command and a reconciliation cannot lose each other's change.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

Task<void> send_clear(std::string arm) {
    auto call = sm::service_call_raw("DELETE", paired_with_path(arm));
    const auto reply = co_await std::move(call);
    if (!reply) log(LogLevel::Error, "Pairing clear failed (torvik " + arm + "): " + reply.error());
    else if (reply->success()) log(LogLevel::Info, "Pairing cleared on service: torvik " + arm);
    else log(LogLevel::Warn, "Pairing clear rejected (torvik " + arm + "): HTTP " + reply->status_line());
}

}  // namespace

Json to_json(const Pairings& pairings) {
    Json j = Json::object();
    for (const auto& [arm, grip] : pairings) j[arm] = grip;
    return j;
}

Pairings load_pairings(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) return {};
    const auto value = (*store)->get(store_key);
    if (!value || !value->is_object()) return {};
    Pairings out;
    for (const auto& [arm, grip] : value->items()) {
        if (!grip.is_string()) return {};
        out.emplace(arm, grip.get<std::string>());
    }
    return out;
}

void save_pairings(framework::AppHandle& app, const Pairings& pairings) {
    auto store = app.stores().load(store_file);
    if (!store) {
        log(LogLevel::Error, "pairings.json: failed to open store for save: " + store.error());
        return;
    }
    (*store)->set(std::string(store_key), to_json(pairings));
    if (const auto saved = (*store)->save(); !saved) log(LogLevel::Error, "pairings.json: failed to save: " + saved.error());
}

void emit_pairings_updated(framework::AppHandle& app, const Pairings& pairings) {
    app.emit("pairings-updated", to_json(pairings));
}

void pair(Pairings& pairings, const std::string& arm, const std::string& grip) {
    std::erase_if(pairings, [&grip](const auto& entry) { return entry.second == grip; });
    pairings[arm] = grip;
}

std::string paired_with_path(std::string_view arm) {
    return sm::ServicePath("*torvik").value(arm).literal("config").literal("paired_with").str();
}

Task<void> assert_pairing(std::string arm, std::string grip) {
    auto call = sm::service_call_raw("POST", paired_with_path(arm), Json{{"sarn_grip_id", grip}});
    const auto reply = co_await std::move(call);
    if (!reply) log(LogLevel::Error, "Pairing assert failed (torvik " + arm + "): " + reply.error());
    else if (reply->success()) log(LogLevel::Info, "Pairing asserted: torvik " + arm + " <-> grip " + grip);
    else log(LogLevel::Warn, "Pairing rejected (torvik " + arm + " grip " + grip + "): HTTP " + reply->status_line());
}

Task<void> clear_pairing_service(std::string arm) {
    auto clear = send_clear(std::move(arm));
    co_await std::move(clear);
}

Task<void> set_device_pairing(framework::AppHandle& app, std::string base_id, std::optional<std::string> grip_id) {
    Pairings now;
    {
        std::lock_guard lock(store_lock());
        now = load_pairings(app);
        if (grip_id) pair(now, base_id, *grip_id);
        else now.erase(base_id);
        save_pairings(app, now);
    }
    emit_pairings_updated(app, now);
    if (grip_id) {
        auto asserting = assert_pairing(std::move(base_id), std::move(*grip_id));
        co_await std::move(asserting);
    } else {
        auto clearing = send_clear(std::move(base_id));
        co_await std::move(clearing);
    }
}

Task<ConnectedIds> fetch_connected_ids() {
    auto call = sm::service_call("GET", "devices");
    const auto reply = co_await std::move(call);
    if (!reply) {
        log(LogLevel::Error, "Pairing: failed to fetch devices: " + reply.error());
        co_return ConnectedIds{};
    }
    auto list = service_json::read_device_list(reply->body);
    if (!list) {
        log(LogLevel::Error, "Pairing: failed to parse device list: " + list.error());
        co_return ConnectedIds{};
    }
    ConnectedIds ids;
    for (auto& arm : list->torvik3) ids.arms.push_back(std::move(arm.device_id));
    for (auto& grip : list->wireless_sarn_grip) ids.grips.push_back(std::move(grip.device_id));
    for (auto& grip : list->custom_sarn_grip) ids.grips.push_back(std::move(grip.device_id));
    co_return ids;
}

Task<std::optional<RepairInfo>> reconcile_pairings(framework::AppHandle& app) {
    auto fetching = fetch_connected_ids();
    const auto connected = co_await std::move(fetching);
    const std::set<std::string> arms(connected.arms.begin(), connected.arms.end());
    const std::set<std::string> grips(connected.grips.begin(), connected.grips.end());

    std::optional<RepairInfo> repair;
    std::string was;
    Pairings now;
    {
        std::lock_guard lock(store_lock());
        now = load_pairings(app);
        if (arms.size() == 1 && grips.size() == 1) {
            const auto& arm = *arms.begin();
            const auto& grip = *grips.begin();
            const auto stored = std::find_if(now.begin(), now.end(), [&grip](const auto& e) { return e.second == grip; });
            if (stored != now.end() && !arms.contains(stored->first)) {
                was = stored->first;
                pair(now, arm, grip);
                save_pairings(app, now);
                repair = RepairInfo{arm, grip};
            }
        }
    }
    if (repair) {
        emit_pairings_updated(app, now);
        log(LogLevel::Info, "Pairing migrated after base swap: grip " + repair->grip + " -> torvik " + repair->arm +
                                " (was " + was + ")");
    }

    std::vector<std::pair<std::string, std::string>> due;
    for (const auto& [arm, grip] : now)
        if (arms.contains(arm) && grips.contains(grip)) due.emplace_back(arm, grip);
    if (!due.empty()) {
        auto all_done = std::make_shared<framework::OneShot>();
        auto left = std::make_shared<std::atomic<std::size_t>>(due.size());
        const auto executor = co_await boost::asio::this_coro::executor;
        for (auto& [arm, grip] : due) {
            auto one = [](std::string a, std::string g, std::shared_ptr<framework::OneShot> done,
                          std::shared_ptr<std::atomic<std::size_t>> remaining) -> Task<void> {
                auto asserting = assert_pairing(std::move(a), std::move(g));
                try {
                    co_await std::move(asserting);
                } catch (const std::exception& e) {
                    log(LogLevel::Error, std::string("Pairing assert failed: ") + e.what());
                }
                if (remaining->fetch_sub(1) == 1) done->fire();
            };
            boost::asio::co_spawn(executor, one(std::move(arm), std::move(grip), all_done, left), boost::asio::detached);
        }
        auto waiting = all_done->wait();
        co_await std::move(waiting);
    }
    co_return repair;
}

framework::Answer get_device_pairings(framework::AppHandle& app) { return to_json(load_pairings(app)); }

Task<framework::Answer> set_device_pairing_command(framework::AppHandle& app, framework::Args args) {
    auto base = args.get<std::string>("baseId");
    if (!base) co_return framework::Answer::failure(base.error());
    auto grip = args.optional<std::string>("gripId");
    if (!grip) co_return framework::Answer::failure(grip.error());
    auto setting = set_device_pairing(app, std::move(*base), std::move(*grip));
    co_await std::move(setting);
    co_return Json(nullptr);
}

void register_pairing_commands(framework::Commands& commands, framework::AppHandle& app) {
    commands.add_sync("get_device_pairings",
                      [&app](const framework::Args&, const framework::Invocation&) { return get_device_pairings(app); });
    commands.add_async("set_device_pairing", [&app](framework::Args args, framework::Invocation) {
        return set_device_pairing_command(app, std::move(args));
    });
}

}  // namespace device_manager::service::service_pairing
