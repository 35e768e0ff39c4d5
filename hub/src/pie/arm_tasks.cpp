#include "pie/arm_tasks.hpp"

#include "pie/force_duck.hpp"
#include "pie/position_freeze.hpp"

namespace device_manager::pie {

void ArmTasks::duck() { _runtime.spawn(force_duck::duck()); }
void ArmTasks::restore() { _runtime.spawn(force_duck::restore()); }
void ArmTasks::freeze() { _runtime.spawn(position_freeze::freeze()); }
void ArmTasks::release() { _runtime.spawn(position_freeze::release()); }

}  // namespace device_manager::pie
