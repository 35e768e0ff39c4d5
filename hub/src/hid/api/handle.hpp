#pragma once

// The only way to the HID actor: a bounded command queue (64 commands; a
// send waits for room and fails only once the actor has ended) and the
// settings channel, which holds only the latest settings. Copies share both.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "framework/store.hpp"
#include "hid/api/settings.hpp"
#include "hid/dsl/types.hpp"
#include "hid/manager/controller_frame.hpp"

namespace device_manager::hid::api {

using manager::DeviceConfig;

struct RegisteredHIDPair {
    DeviceConfig haptic_device;
    DeviceConfig pointer_device;
    bool operator==(const RegisteredHIDPair&) const = default;
};
// {"haptic_device":{"id":..,"kind":..},"pointer_device":{..}}
device_manager::ordered_json to_json(const RegisteredHIDPair& pair);

template <class T>
using ReplyTo = typename framework::ReplySlot<T>::Sender;
using Signal = std::monostate;
// The compiler's messages; none on success.
using GestureMessages = std::vector<std::string>;

struct RegisterPairAndRun {
    RegisteredHIDPair pair;
};
struct Unregister {
    ReplyTo<Signal> reply;
};
struct GetRegisteredHIDPair {
    ReplyTo<std::optional<RegisteredHIDPair>> reply;
};
struct LoadDslGestures {
    std::string text;
    ReplyTo<GestureMessages> reply;
};
struct Shutdown {
    ReplyTo<Signal> reply;
};
using HIDCommand = std::variant<RegisterPairAndRun, Unregister, GetRegisteredHIDPair, LoadDslGestures, Shutdown>;

inline constexpr std::size_t command_queue_capacity = 64;
inline constexpr std::string_view actor_not_running = "HID actor not running";
inline constexpr std::string_view actor_dropped_reply = "HID actor dropped reply";

using GestureSet = std::vector<dsl::CompiledGesture>;
using GestureQueue = framework::UnboundedQueue<GestureSet>;
using SettingsCell = framework::LatestCell<HIDSettings>;
using SettingsReceiver = framework::LatestReceiver<HIDSettings>;

struct CommandQueue;  // the channel and the actor's wake-up

// The sending end of the command queue; when the last copy of it goes the
// actor sees the queue closed.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<CommandQueue> queue) : _queue(std::move(queue)) {}
    ~CommandSender();
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;
    // False once the actor has ended; the command is then discarded.
    framework::Task<bool> send(HIDCommand command);

private:
    std::shared_ptr<CommandQueue> _queue;
};

// The publishing end of the settings channel; its receivers see it closed
// once the last copy goes.
class SettingsPublisher {
public:
    explicit SettingsPublisher(std::shared_ptr<SettingsCell> cell) : _cell(std::move(cell)) {}
    ~SettingsPublisher() { _cell->close(); }
    SettingsPublisher(const SettingsPublisher&) = delete;
    SettingsPublisher& operator=(const SettingsPublisher&) = delete;
    void publish(HIDSettings settings) { _cell->publish(std::move(settings)); }

private:
    std::shared_ptr<SettingsCell> _cell;
};

// The receiving end the actor takes: the queue and its wake-up.
struct CommandReceiver {
    std::shared_ptr<CommandQueue> queue;
    // The next command, none when the queue is empty.
    std::optional<HIDCommand> try_receive();
    bool senders_gone() const;
    const std::shared_ptr<framework::Wakeup>& wakeup() const;
    // The actor's end: later and waiting sends fail, commands still queued
    // are dropped with their replies.
    void close();
};

struct HIDHandle {
    std::shared_ptr<CommandSender> cmd_tx;
    std::shared_ptr<SettingsPublisher> settings_tx;

    // Queued, not yet acted on; fails only with "HID actor not running".
    framework::Task<framework::Done> register_pair_and_run(DeviceConfig haptic_device, DeviceConfig pointer_device) const;
    // Returns once the actor confirmed, at once when it has ended.
    framework::Task<void> unregister() const;
    framework::Task<std::optional<RegisteredHIDPair>> get_registered_hid_pair() const;
    // None on success, else the compiler's messages, ["HID actor not running"]
    // or ["HID actor dropped reply"].
    framework::Task<GestureMessages> load_dsl_gestures(std::string text) const;
    // Returns once the actor stopped its run and ended; no time limit.
    framework::Task<void> shutdown() const;
};

struct HIDChannels {
    HIDHandle handle;
    CommandReceiver cmd_rx;
    SettingsReceiver settings_rx;
    std::shared_ptr<GestureQueue> gesture_queue;
};
// The queue's channel runs on `executor`; the settings start with `initial`.
HIDChannels make_hid_channels(const boost::asio::any_io_executor& executor, HIDSettings initial);

}  // namespace device_manager::hid::api
