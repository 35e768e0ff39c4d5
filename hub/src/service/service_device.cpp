#include "service/service_device.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>
#include <vector>

#include "framework/log.hpp"
#include "name_words/name_words.hpp"
#include "service/service_management.hpp"
#include "util/strings.hpp"

namespace device_manager::service::service_device {

using framework::LogLevel;
namespace sj = service_json;

// No names of early units are held yet.
const std::string_view fixed_name_table{};

namespace {

std::string upper(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// An id that is not hexadecimal counts as not lower.
bool early_unit(std::string_view id) {
    const auto lower = util::strings::is_hexid_lower_than(id, fixed_name_threshold);
    const bool* yes = std::get_if<bool>(&lower);
    return yes && *yes;
}

// The fields of one row, split at every comma, taken exactly as written.
std::vector<std::string_view> fields_of(std::string_view row) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = row.find(',');
        out.push_back(row.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        row.remove_prefix(comma + 1);
    }
}

sj::Device grip_entry(const std::string& id, const std::optional<std::string>& type, bool wireless) {
    std::string name = "Custom VaveRode";
    if (wireless && type) {
        if (*type == "tamo") name = "Tamo";
        else if (*type == "ossery") name = "Ossery";
        else if (*type == "wireless_sarn_grip") name = "VaveRode Stylus";
    }
    return {id, std::move(name), type.value_or("Unknown")};
}

const std::string& list_failed(const std::string& error) {
    log(LogLevel::Error, "Failed to get device list: " + error);
    return error;
}

}  // namespace

Task<Expected<UnifiedDeviceList>> get_device_list() {
    auto call = service_management::service_call("GET", "devices");
    auto reply = co_await std::move(call);
    if (!reply) co_return Expected<UnifiedDeviceList>::failure("Error while fetching response");
    auto list = sj::read_device_list(reply->body);
    if (!list) co_return Expected<UnifiedDeviceList>::failure(list.error());
    if (framework::log_enabled(LogLevel::Trace, log_target)) log(LogLevel::Trace, "Device List: " + sj::debug_text(*list));
    co_return sj::unify(std::move(*list));
}

Expected<std::string> get_fixed_name(std::string_view id, std::string_view table) {
    log(LogLevel::Trace, "Looking for fixed name for device " + std::string(id));
    const auto wanted = upper(id);
    std::size_t row_number = 0;
    std::size_t width = 0;
    while (!table.empty()) {
        const auto end = table.find('\n');
        const auto row = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        ++row_number;
        const auto fields = fields_of(row);
        if (width == 0) width = fields.size();
        if (fields.size() != width || width < 3)
            return Expected<std::string>::failure("CSV parse error: row " + std::to_string(row_number) + " has " +
                                                  std::to_string(fields.size()) + " fields, expected " +
                                                  std::to_string(std::max<std::size_t>(width, 3)));
        auto table_id = fields[2];
        while (table_id.starts_with("0x")) table_id.remove_prefix(2);
        const auto candidate = upper(table_id);
        if (candidate != wanted) continue;
        const std::string name(fields[0]);
        log(LogLevel::Debug,
            "Fixed name found for device " + wanted + ", matching " + candidate + " and name is " + name);
        return name;
    }
    return Expected<std::string>::failure("Name not found");
}

Expected<std::string> generated_name(std::string_view serial, std::optional<std::string_view> device_type) {
    std::optional<std::string> name;
    if (device_type == "pellan") {
        if (const auto n = name_words::PellanName::from_text(serial)) name = n->to_string();
    } else if (const auto n = name_words::AnimalName::from_text(serial)) {
        name = n->to_string();
    }
    if (!name) return Expected<std::string>::failure(std::string(name_words::invalid_uuid_error));
    return std::move(*name);
}

Task<Expected<std::string>> get_device_name(std::string id, std::string table) {
    log(LogLevel::Debug, "Fetching device name for ID: " + id);
    auto fetch = get_device_list();
    auto list = co_await std::move(fetch);
    if (!list) co_return Expected<std::string>::failure(list_failed(list.error()));
    const auto arm = std::find_if(list->arms.begin(), list->arms.end(),
                                  [&](const sj::TorvikDevice& d) { return d.device_id == id; });
    if (arm == list->arms.end()) co_return Expected<std::string>::failure("Device ID not found");
    if (!arm->config || !arm->config->device_info) co_return Expected<std::string>::failure("Missing serial number");
    auto name = generated_name(arm->config->device_info->uuid, arm->config->device_type);
    if (!name) co_return name;
    if (early_unit(id)) {
        if (auto fixed = get_fixed_name(id, table)) co_return fixed;
        log(LogLevel::Debug, "Name not found for device " + id);
    }
    co_return name;
}

Expected<std::string> device_name_static(std::string_view id, std::optional<std::string_view> serial,
                                         std::optional<std::string_view> device_type, std::string_view table) {
    log(LogLevel::Debug, "Fetching device name for ID: " + std::string(id));
    if (!early_unit(id)) return generated_name(serial.value_or(""), device_type);
    if (auto fixed = get_fixed_name(id, table)) return fixed;
    log(LogLevel::Debug, "Name not found for device " + std::string(id));
    return std::string(id);
}

Task<Expected<std::string>> get_device_name_static(std::string id, std::optional<std::string> serial,
                                                   std::optional<std::string> device_type) {
    co_return device_name_static(id, serial, device_type);
}

sj::Device wireless_grip_entry(const sj::WirelessVaveRode& grip) {
    return grip_entry(grip.device_id, grip.config.device_type, true);
}

sj::Device custom_grip_entry(const sj::CustomVaveRode& grip) {
    return grip_entry(grip.device_id, grip.config.device_type, false);
}

sj::ResponseDevicelist device_extras(const UnifiedDeviceList& list, std::string_view table) {
    sj::ResponseDevicelist out;
    for (const auto& arm : list.arms) {
        if (!arm.config) continue;
        const auto& config = *arm.config;
        const std::string type = config.device_type.value_or("Unknown");
        std::optional<std::string_view> serial;
        if (config.device_info) serial = config.device_info->uuid;
        auto name = device_name_static(arm.device_id, serial, type, table);
        if (!name) {
            log(LogLevel::Warn, "Failed to get device name for " + arm.device_id + ": " + name.error());
            name = type;
        }
        out.devices.push_back({arm.device_id, std::move(*name), type});
    }
    for (const auto& grip : list.wireless_grips) out.grips.push_back(wireless_grip_entry(grip));
    for (const auto& grip : list.custom_grips) out.grips.push_back(custom_grip_entry(grip));
    return out;
}

std::string device_extras_text(const UnifiedDeviceList& list, std::string_view table) {
    return sj::to_text(device_extras(list, table));
}

Task<Expected<std::string>> get_device_extras(std::string table) {
    auto fetch = get_device_list();
    auto list = co_await std::move(fetch);
    if (!list) co_return Expected<std::string>::failure(list_failed(list.error()));
    co_return device_extras_text(*list, table);
}

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;

Answer text_answer(const Expected<std::string>& r) {
    return r ? Answer(framework::Json(*r)) : Answer::failure(r.error());
}

}  // namespace

void register_device_commands(framework::Commands& c) {
    c.add_async("get_device_name_static", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto serial = a.get<std::string>("serialNumber");
        if (!serial) co_return Answer::failure(serial.error());
        auto type = a.optional<std::string>("deviceType");
        if (!type) co_return Answer::failure(type.error());
        co_return text_answer(device_name_static(*id, *serial, *type));
    });
    c.add_async("get_device_name", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto name = get_device_name(std::move(*id));
        co_return text_answer(co_await std::move(name));
    });
    c.add_async("get_device_extras", [](Args, Invocation) -> Task<Answer> {
        auto extras = get_device_extras();
        co_return text_answer(co_await std::move(extras));
    });
}

}  // namespace device_manager::service::service_device
