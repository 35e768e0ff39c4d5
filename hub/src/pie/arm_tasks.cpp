#include "pie/arm_tasks.hpp"

#include "features/undo.hpp"
#include "pie/force_duck.hpp"
#include "pie/position_freeze.hpp"

namespace device_manager::pie {

void ArmTasks::duck() { _runtime.spawn(force_duck::duck()); }
void ArmTasks::restore() { _runtime.spawn(force_duck::restore()); }
void ArmTasks::freeze() { _runtime.spawn(position_freeze::freeze()); }
void ArmTasks::release() { _runtime.spawn(position_freeze::release()); }

void add_exit_undos() {
    features::undo::add_exit_undo("pie-freeze", position_freeze::release_on_exit);
    features::undo::add_exit_undo("pie-duck", force_duck::restore_on_exit);
}

}  // namespace device_manager::pie
