#include "actions/action_commands.hpp"

#include "actions/dispatch.hpp"
#include "actions/keystroke.hpp"

namespace device_manager::actions {

void register_action_commands(framework::Commands& c, framework::AppHandle& app) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    using framework::Task;
    c.add_async("action_invoke", [&app](Args a, Invocation) -> Task<Answer> {
        const auto spec = a.get<ActionSpec>("spec");
        if (!spec) co_return Answer::failure(spec.error());
        if (descriptor_of(*spec).style == ActionStyle::Hold)
            co_return Answer::failure("hold-style action cannot be invoked one-shot: " + debug_text(*spec));
        dispatch(app, *spec, false, ActionOrigin::PieWedge);
        co_return device_manager::ordered_json(nullptr);
    });
    c.add_async("pie_send_keystroke", [&app](Args a, Invocation) -> Task<Answer> {
        const auto accelerator = a.get<std::string>("accelerator");
        if (!accelerator) co_return Answer::failure(accelerator.error());
        auto sending = keystroke::pie_send_keystroke(app, *accelerator);
        if (const auto sent = co_await std::move(sending); !sent) co_return Answer::failure(sent.error());
        co_return device_manager::ordered_json(nullptr);
    });
}

}  // namespace device_manager::actions
