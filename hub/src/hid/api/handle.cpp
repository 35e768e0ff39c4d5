#include "hid/api/handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hid/api/command_queue.hpp"

namespace device_manager::hid::api {

device_manager::ordered_json to_json(const RegisteredHIDPair& pair) {
    auto device = [](const DeviceConfig& d) {
        device_manager::ordered_json j;
        j["id"] = d.id;
        j["kind"] = d.kind;
        return j;
    };
    device_manager::ordered_json j;
    j["haptic_device"] = device(pair.haptic_device);
    j["pointer_device"] = device(pair.pointer_device);
    // The page reads the keys in this order.
    return j;
}

CommandSender::~CommandSender() {
    _queue->senders_gone = true;
    _queue->wakeup->notify();
}

framework::Task<bool> CommandSender::send(HIDCommand command) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    // The channel completes a send through a post, never inside this call.
    auto sending = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [queue = _queue](auto handler, HIDCommand c) {
            std::unique_lock l(queue->gate);
            if (queue->ended) {
                l.unlock();
                auto ex = boost::asio::get_associated_executor(handler, queue->channel.get_executor());
                boost::asio::post(ex, [h = std::move(handler)]() mutable {
                    std::move(h)(boost::asio::experimental::error::channel_closed);
                });
                return;
            }
            queue->channel.async_send(boost::system::error_code{}, std::move(c), std::move(handler));
        },
        token, std::move(command));
    auto [ec] = co_await std::move(sending);
    if (ec) co_return false;
    _queue->wakeup->notify();
    co_return true;
}

std::optional<HIDCommand> CommandReceiver::try_receive() {
    std::optional<HIDCommand> out;
    queue->channel.try_receive([&out](boost::system::error_code ec, HIDCommand c) {
        if (!ec) out.emplace(std::move(c));
    });
    return out;
}

bool CommandReceiver::senders_gone() const { return queue->senders_gone.load(); }
const std::shared_ptr<framework::Wakeup>& CommandReceiver::wakeup() const { return queue->wakeup; }

void CommandReceiver::close() {
    {
        std::lock_guard l(queue->gate);
        queue->ended = true;
    }
    // What got in before (buffered, or waiting for room) goes now, with its reply.
    while (try_receive()) {
    }
    queue->channel.close();
    queue->channel.cancel();
}

framework::Task<framework::Done> HIDHandle::register_pair_and_run(DeviceConfig haptic_device,
                                                                   DeviceConfig pointer_device) const {
    auto sending = cmd_tx->send(RegisterPairAndRun{{std::move(haptic_device), std::move(pointer_device)}});
    if (!co_await std::move(sending)) co_return framework::Done::failure(std::string(actor_not_running));
    co_return framework::Done(std::monostate{});
}

framework::Task<void> HIDHandle::unregister() const {
    framework::ReplySlot<Signal> slot;
    auto sending = cmd_tx->send(Unregister{slot.sender()});
    if (!co_await std::move(sending)) co_return;
    auto receiving = slot.receive();
    co_await std::move(receiving);
}

framework::Task<std::optional<RegisteredHIDPair>> HIDHandle::get_registered_hid_pair() const {
    framework::ReplySlot<std::optional<RegisteredHIDPair>> slot;
    auto sending = cmd_tx->send(GetRegisteredHIDPair{slot.sender()});
    if (!co_await std::move(sending)) co_return std::nullopt;
    auto receiving = slot.receive();
    auto answer = co_await std::move(receiving);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

framework::Task<GestureMessages> HIDHandle::load_dsl_gestures(std::string text) const {
    framework::ReplySlot<GestureMessages> slot;
    auto sending = cmd_tx->send(LoadDslGestures{std::move(text), slot.sender()});
    if (!co_await std::move(sending)) co_return GestureMessages{std::string(actor_not_running)};
    auto receiving = slot.receive();
    auto answer = co_await std::move(receiving);
    if (!answer) co_return GestureMessages{std::string(actor_dropped_reply)};
    co_return std::move(*answer);
}

framework::Task<void> HIDHandle::shutdown() const {
    framework::ReplySlot<Signal> slot;
    auto sending = cmd_tx->send(Shutdown{slot.sender()});
    if (!co_await std::move(sending)) co_return;
    auto receiving = slot.receive();
    co_await std::move(receiving);
}

HIDChannels make_hid_channels(const boost::asio::any_io_executor& executor, HIDSettings initial) {
    auto queue = std::make_shared<CommandQueue>(executor);
    auto cell = std::make_shared<SettingsCell>(std::move(initial));
    HIDChannels c{HIDHandle{std::make_shared<CommandSender>(queue), std::make_shared<SettingsPublisher>(cell)},
                  CommandReceiver{queue}, SettingsReceiver(cell), std::make_shared<GestureQueue>()};
    return c;
}

}  // namespace device_manager::hid::api
