#pragma once

// Errors of the hub's pages reach the crash-reporting client through the page
// bridge, past the same gate as every other report.

#include <string>

#include "framework/application.hpp"

namespace device_manager::crash {

// Injected into every page after the bridge: uncaught errors and unhandled
// rejections go to "crash.envelope".
const std::string& page_script();

// "crash.breadcrumb" adds to the trail; "crash.envelope" reports a page
// error through the current client.
void register_page_bridge(framework::Application& app);

}  // namespace device_manager::crash
