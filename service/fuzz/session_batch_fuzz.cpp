// links: service
// A client message of either wire version (the first byte: bit 0 the version,
// bit 1 aimed at another client's session, the rest the milliseconds between
// ticks) read into a batch recycled from the previous input, as the session
// manager reads it, and taken down the session manager's whole path:
// the cross-session strip, classification, split, the one-shot application,
// the hold buffer and a few replays, on a session holding views of devices
// that are not connected. Checks: nothing throws; the split leaves nothing
// behind and keeps every held class out of the one-shot half; the slot keeps
// its invariants; a replay leaves no probe held; no control command is held
// for another client's session.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/log.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace {

using namespace korva;
namespace sc = korva::service::commands;
using service::command_processor;
using tc = sc::torvik_command_type;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::uint64_t g_now_ms = 1'000'000;
std::uint64_t fake_now() noexcept { return g_now_ms; }

void discard(core::log::severity, std::string_view, std::string_view, std::uint64_t,
             std::string_view, void*) {}

struct world {
    boost::asio::io_context io;
    service::devices_manager devices{io};
    service::service_context context;
    command_processor processor{context};

    world() {
        core::log::set_logger_callback(&discard, nullptr);
        service::events::set_gate_clock(&fake_now);
    }
};

world& the_world() {
    static world w;
    return w;
}

std::shared_ptr<service::sessions::session> make_session(world& w, std::uint32_t id) {
    auto s = std::make_shared<service::sessions::session>(id, w.devices);
    for (const char* device : {"1", "A", "L"})
        s->devices.add(std::make_shared<service::sessions::torvik3>(
            id, device, devices::device_type::torvik3, devices::torvik_handedness::right));
    s->devices.add(std::make_shared<service::sessions::torvik3>(
        id, "P", devices::device_type::pellan, devices::torvik_handedness::left));
    s->devices.add(std::make_shared<service::sessions::sarn_grip>(id, "G",
                                                                  devices::device_type::sarn_grip));
    s->devices.add(std::make_shared<service::sessions::sarn_grip>(
        id, "W", devices::device_type::wireless_sarn_grip));
    s->start();
    return s;
}

bool partners(tc a, tc b) {
    const auto cursor = [](tc t) { return t == tc::set_cursor_position || t == tc::set_cursor_force; };
    const auto joints = [](tc t) {
        return t == tc::set_angular_position || t == tc::set_angular_torques;
    };
    return (cursor(a) && cursor(b)) || (joints(a) && joints(b));
}

template <class T>
void check_one_of_each_type(const sc::per_device<T>& map) {
    for (const auto& [id, list] : map)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j) check(list[i].type != list[j].type);
}

void check_slot(const sc::system_commands& held, bool cross) {
    check_one_of_each_type(held.torvik_commands);
    check_one_of_each_type(held.sarn_grip_commands);
    check_one_of_each_type(held.wireless_sarn_grip_commands);
    for (const auto& [id, list] : held.torvik_commands)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j)
                check(!partners(list[i].type, list[j].type));
    if (cross) check(!command_processor::classify(held).has_control);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& w = the_world();
    const auto wire = (data[0] & 1) ? serialization::version::v3_1 : serialization::version::v3_0;
    const bool cross = (data[0] & 2) != 0;
    const std::uint64_t step_ms = data[0] >> 2;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto sender = make_session(w, 1);
    const auto target = cross ? make_session(w, 2) : sender;
    auto buffer = std::make_shared<service::session_command_buffer>();

    static sc::system_commands batch;
    batch.recycle();
    serialization::commands::deserialize_commands(wire, text, batch);
    batch.origin_session_id = sender->id();
    batch.session_id = target->id();

    auto flags = command_processor::strip_cross_session_commands(batch, "default",
                                                                 cross ? "other" : "default");
    auto unstripped = flags;
    unstripped.cross_dropped = false;
    check(unstripped == command_processor::classify(batch));
    if (flags.has_other) {
        sc::system_commands once, held;
        command_processor::split_oneshot_and_replayable(batch, once, held);
        check(batch.empty());
        const auto once_flags = command_processor::classify(once);
        check(!once_flags.has_probe && !once_flags.has_control);
        w.processor.process_oneshot_commands(target, once);
        w.processor.enqueue_commands(buffer, held);
    } else {
        w.processor.enqueue_commands(buffer, batch, flags);
    }
    {
        std::lock_guard lock(buffer->mutex);
        check_slot(buffer->slot.commands, cross);
    }

    for (int i = 0; i < 3; ++i) {
        w.processor.reapply_latest_commands(target, buffer);
        std::lock_guard lock(buffer->mutex);
        check(!command_processor::classify(buffer->slot.commands).has_probe);
        check_slot(buffer->slot.commands, cross);
        g_now_ms += step_ms;
    }

    sender->stop();
    target->stop();
    service::events::event_bus::instance().dispatch_all();
    return 0;
}
