#pragma once

// The arm's side of an open pie menu as the window starts it: the force
// duck and its restore, the position freeze and its release, each a
// detached task on the runtime.

#include "framework/app_handle.hpp"
#include "views/views_pie.hpp"

namespace device_manager::pie {

class ArmTasks final : public PieTasks {
public:
    explicit ArmTasks(framework::Runtime& runtime) : _runtime(runtime) {}
    void duck() override;
    void restore() override;
    void freeze() override;
    void release() override;

private:
    framework::Runtime& _runtime;
};

}  // namespace device_manager::pie
