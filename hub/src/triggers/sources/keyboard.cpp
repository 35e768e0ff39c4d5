#include "triggers/sources/source.hpp"

#include "framework/global_shortcut.hpp"
#include "framework/log.hpp"

namespace device_manager::triggers::sources {

namespace {

constexpr std::string_view log_target = "device_manager::triggers";

struct ShortcutEnding final : RegistrationHandle::Ending {
    ShortcutEnding(framework::AppHandle& a, std::string acc) : app(a), accelerator(std::move(acc)) {}
    ~ShortcutEnding() override {
        auto* shortcuts = app.global_shortcuts();
        const auto done = shortcuts ? shortcuts->unregister_shortcut(accelerator)
                                    : framework::Done::failure("global shortcuts need an X11 display");
        if (!done)
            framework::log_write(framework::LogLevel::Warn, log_target,
                                 "[triggers] failed to unregister shortcut " + accelerator + ": " + done.error());
    }
    framework::AppHandle& app;
    std::string accelerator;
};

}  // namespace

Registered KeyboardSource::register_binding(const TriggerCtx& ctx) const {
    const auto* binding = std::get_if<Keyboard>(&ctx.kind);
    if (!binding) return Registered::failure("not a keyboard binding");
    const auto& accelerator = binding->accelerator;
    auto* shortcuts = ctx.app.global_shortcuts();
    const auto refused = [&](const std::string& why) {
        return Registered::failure("register shortcut '" + accelerator + "': " + why);
    };
    if (!shortcuts) return refused("global shortcuts need an X11 display");
    const auto done = shortcuts->register_shortcut(accelerator, [sink = ctx.sink](const framework::ShortcutEvent& e) {
        (*sink)(e.state == framework::ShortcutState::Pressed ? Edge::Press : Edge::Release, std::nullopt);
    });
    if (!done) return refused(done.error());
    return RegistrationHandle(RegistrationHandle::Kind::Shortcut, std::make_unique<ShortcutEnding>(ctx.app, accelerator));
}

}  // namespace device_manager::triggers::sources
