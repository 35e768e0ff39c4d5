#pragma once

// The page facilities the hub serves itself: desktop notifications (through
// the same notification service as the hub's own), the shell's open, which
// hands web and mail addresses to the desktop's default handler and runs
// nothing else, and the privacy-permission queries, which this desktop does
// not gate.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/commands.hpp"
#include "framework/expected.hpp"
#include "framework/store.hpp"

namespace device_manager::shell {

using PageFacility = std::function<framework::Answer(const framework::Json& args, const std::string& label)>;

struct PageFacilityHooks {
    // None: a desktop notification with that summary and body.
    std::function<void(std::string title, std::string body)> notify;
    // None: the desktop's default handler for the address.
    std::function<framework::Done(const std::string& address)> open_address;
};

// Empty when the address may be opened, else why not.
std::string refuse_address(const std::string& address);

// Each operation with its handler, for the page bridge.
std::vector<std::pair<std::string, PageFacility>> page_facilities(PageFacilityHooks hooks = {});

}  // namespace device_manager::shell
