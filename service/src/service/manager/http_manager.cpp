#include "service/manager/http_manager.hpp"

#include <string>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "net/server.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    bind_setting(setting_def_of("misc/advanced_settings"), s_misc_advanced_settings);
    bind_setting(setting_def_of("misc/deprecated_settings"), s_misc_deprecated_settings);
    bind_setting(setting_def_of("misc/hidden_settings"), s_misc_hidden_settings);
    return true;
}();

}  // namespace

http_manager::http_manager(net::http_service& service, engine& engine, devices_manager& devices)
    : _service(service), _engine(engine), _devices(devices) {
    _service.document_root = std::string(k_document_root);
    KORVA_TRACE("http document root: {}", _service.document_root);
}

settings_visibility settings_visibility_from_query(const settings_visibility_query& query) {
    const auto defaults = serialization::serial_options::from_global_settings();
    return {
        .advanced = s_misc_advanced_settings.load() || query.advanced,
        .deprecated = s_misc_deprecated_settings.load() || query.deprecated,
        .hidden = s_misc_hidden_settings.load(),
        .preview = defaults.preview.enabled || query.preview,
        .experimental = defaults.experimental.enabled || query.experimental,
    };
}

bool setting_listed(std::uint8_t flags, const settings_visibility& v) noexcept {
    using namespace core::setting_flag;
    const auto needs = [flags](std::uint8_t bit, bool shown) {
        return (flags & bit) == 0 || shown;
    };
    return needs(hidden, v.hidden) && needs(deprecated, v.deprecated) &&
           needs(advanced, v.advanced) && needs(preview, v.preview) &&
           needs(experimental, v.experimental);
}

}  // namespace korva::service
