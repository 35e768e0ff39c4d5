#include "service/workspace_commands.hpp"

#include "service/mount_pivot.hpp"

namespace device_manager::service::workspace_commands {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using Json = nlohmann::json;
template <class T>
using Task = framework::Task<T>;

// Null on success, else the error text.
Answer null_or_error(const framework::Done& done) {
    if (!done) return Answer::failure(done.error());
    return Json(nullptr);
}

}  // namespace

void register_workspace_commands(framework::Commands& c, framework::AppHandle&) {
    c.add_async("set_session_mount_pivot", [](Args a, Invocation) -> Task<Answer> {
        auto device_path = a.get<std::string>("devicePath");
        if (!device_path) co_return Answer::failure(device_path.error());
        auto session_id = a.get<std::string>("sessionId");
        if (!session_id) co_return Answer::failure(session_id.error());
        auto position = a.optional<PointArg>("position");
        if (!position) co_return Answer::failure(position.error());
        auto setting =
            mount_pivot::set_session_mount_pivot(std::move(*device_path), std::move(*session_id), std::move(*position));
        co_return null_or_error(co_await std::move(setting));
    });
}

}  // namespace device_manager::service::workspace_commands
