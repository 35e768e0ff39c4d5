#pragma once

// The contract between the trigger manager and its sources: a source turns
// one kind of input into press and release edges on a group's edge sink,
// and the handle it gives back ends the registration when it is destroyed.
// Neither `register` nor a handle's destruction calls a sink: both run under
// the manager's lock, which a sink may take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "framework/expected.hpp"
#include "triggers/sources/sarn_grip.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::triggers {
class GripStream;
}

namespace device_manager::triggers::sources {

// 0 keyboard, 1 grip button, 2 gesture: the source, a summon's source and
// the origin actions are dispatched with.
using TriggerKindIndex = std::uint8_t;
TriggerKindIndex kind_index(const TriggerKind& kind) noexcept;

// Callable from any thread.
using EdgeFn = std::function<void(Edge, std::optional<std::string> device_id)>;
using EdgeSink = std::shared_ptr<const EdgeFn>;

// The instant a grip watcher stamps each batch with.
using Now = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

struct TriggerCtx {
    framework::AppHandle& app;
    const TriggerKind& kind;
    EdgeSink sink;
    const GripStream* grip_stream = nullptr;  // none without one
    Now now = steady_now;
};

class RegistrationHandle {
public:
    enum class Kind { Task, Shortcut };
    struct Ending {
        virtual ~Ending() = default;
    };
    RegistrationHandle(Kind kind, std::unique_ptr<Ending> ending) : _kind(kind), _ending(std::move(ending)) {}
    RegistrationHandle(RegistrationHandle&&) noexcept = default;
    RegistrationHandle& operator=(RegistrationHandle&&) noexcept = default;
    Kind kind() const noexcept { return _kind; }

private:
    Kind _kind;
    std::unique_ptr<Ending> _ending;
};

using Registered = Expected<RegistrationHandle>;

class SummonSource {
public:
    virtual ~SummonSource() = default;
    virtual Registered register_binding(const TriggerCtx& ctx) const = 0;
};

struct VaveRodeSource final : SummonSource {
    Registered register_binding(const TriggerCtx& ctx) const override;
};
struct GestureSource final : SummonSource {
    Registered register_binding(const TriggerCtx& ctx) const override;
};
struct KeyboardSource final : SummonSource {
    Registered register_binding(const TriggerCtx& ctx) const override;
};

// The source of a kind index (0, 1, 2).
const SummonSource& source_for(TriggerKindIndex kind);

// A grip-button binding and a multi-tap on the same button, told apart per press.
RegistrationHandle register_pair(framework::AppHandle& app, const GripStream& stream, const std::string& button,
                                 const MultiTap& gesture, EdgeSink press_sink, EdgeSink multi_tap_sink,
                                 Now now = steady_now);

}  // namespace device_manager::triggers::sources
