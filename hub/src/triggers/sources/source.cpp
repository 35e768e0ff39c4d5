#include "triggers/sources/source.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "framework/log.hpp"
#include "triggers/grip_stream.hpp"
#include "triggers/sources/arbiter.hpp"
#include "triggers/sources/gesture.hpp"

namespace device_manager::triggers::sources {

namespace {

using framework::Task;

// What a grip watcher shares with its handle: the sinks it calls, which the
// handle takes away, and the wake-up of its wait.
struct WatchShared {
    std::mutex mutex;
    std::vector<EdgeSink> sinks;
    GripChannel::Interrupter interrupter;

    std::vector<EdgeSink> current() {
        std::lock_guard l(mutex);
        return sinks;
    }
};

struct WatchEnding final : RegistrationHandle::Ending {
    explicit WatchEnding(std::shared_ptr<WatchShared> s) : shared(std::move(s)) {}
    ~WatchEnding() override {
        std::vector<EdgeSink> released;
        {
            std::lock_guard l(shared->mutex);
            released.swap(shared->sinks);
        }
        shared->interrupter.interrupt();
    }
    std::shared_ptr<WatchShared> shared;
};

// Calls `on_batch(batch, now, sinks)` for every batch until the stream is
// dropped or the handle destroyed.
template <class OnBatch>
Task<void> watch(GripReceiver rx, std::shared_ptr<WatchShared> shared, Now now, OnBatch on_batch) {
    using Kind = GripReceived::Kind;
    for (;;) {
        auto receiving = rx.recv();
        auto r = co_await std::move(receiving);
        if (r.kind == Kind::Lagged) continue;
        if (r.kind != Kind::Value) co_return;
        const auto sinks = shared->current();
        if (sinks.empty()) co_return;
        on_batch(*r.value, now(), sinks);
    }
}

template <class OnBatch>
RegistrationHandle start_watch(framework::AppHandle& app, const GripStream& stream, std::vector<EdgeSink> sinks,
                               Now now, OnBatch on_batch) {
    auto rx = stream.subscribe();
    auto shared = std::make_shared<WatchShared>();
    shared->sinks = std::move(sinks);
    shared->interrupter = rx.interrupter();
    boost::asio::co_spawn(app.runtime().io(), watch(std::move(rx), shared, std::move(now), std::move(on_batch)),
                          boost::asio::detached);
    return RegistrationHandle(RegistrationHandle::Kind::Task, std::make_unique<WatchEnding>(std::move(shared)));
}

void press_and_release(const EdgeSink& sink, std::optional<std::string> device) {
    (*sink)(Edge::Press, std::move(device));
    (*sink)(Edge::Release, std::nullopt);
}

}  // namespace

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

TriggerKindIndex kind_index(const TriggerKind& kind) noexcept { return static_cast<TriggerKindIndex>(kind.index()); }

Registered VaveRodeSource::register_binding(const TriggerCtx& ctx) const {
    const auto* binding = std::get_if<VaveRodeButton>(&ctx.kind);
    if (!binding) return Registered::failure("not a sarn-grip binding");
    if (!ctx.grip_stream) return Registered::failure("SG stream not running");
    return start_watch(ctx.app, *ctx.grip_stream, {ctx.sink}, ctx.now,
                       [w = ButtonWatch(binding->button)](const std::vector<GripReading>& batch, auto,
                                                          const std::vector<EdgeSink>& sinks) mutable {
                           if (auto e = w.observe(batch)) (*sinks[0])(e->edge, std::move(e->device_id));
                       });
}

Registered GestureSource::register_binding(const TriggerCtx& ctx) const {
    const auto* binding = std::get_if<Gesture>(&ctx.kind);
    if (!binding) return Registered::failure("not a gesture binding");
    if (!ctx.grip_stream) return Registered::failure("SG stream not running");
    return start_watch(ctx.app, *ctx.grip_stream, {ctx.sink}, ctx.now,
                       [r = GestureRecognizer(std::get<MultiTap>(binding->gesture))](
                           const std::vector<GripReading>& batch, Instant now,
                           const std::vector<EdgeSink>& sinks) mutable {
                           if (auto id = r.observe(batch, now)) press_and_release(sinks[0], std::move(id));
                       });
}

RegistrationHandle register_pair(framework::AppHandle& app, const GripStream& stream, const std::string& button,
                                 const MultiTap& gesture, EdgeSink press_sink, EdgeSink multi_tap_sink, Now now) {
    MultiTap on_button = gesture;
    on_button.button = button;
    return start_watch(app, stream, {std::move(press_sink), std::move(multi_tap_sink)}, std::move(now),
                       [a = ButtonArbiter(on_button)](const std::vector<GripReading>& batch, Instant at,
                                                      const std::vector<EdgeSink>& sinks) mutable {
                           using Kind = ArbiterEvent::Kind;
                           for (auto& e : a.observe(batch, at)) {
                               switch (e.kind) {
                               case Kind::HoldStart: (*sinks[0])(Edge::Press, std::move(e.device_id)); break;
                               case Kind::HoldEnd: (*sinks[0])(Edge::Release, std::nullopt); break;
                               case Kind::SingleTap: press_and_release(sinks[0], std::move(e.device_id)); break;
                               case Kind::MultiTap: press_and_release(sinks[1], std::move(e.device_id)); break;
                               }
                           }
                       });
}

const SummonSource& source_for(TriggerKindIndex kind) {
    static const KeyboardSource keyboard;
    static const VaveRodeSource grip;
    static const GestureSource gesture;
    switch (kind) {
    case 0: return keyboard;
    case 1: return grip;
    default: return gesture;
    }
}

}  // namespace device_manager::triggers::sources
