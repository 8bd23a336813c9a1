#include "manage/manage.h"

namespace ostrel::manage {

// The schedule tools come with the engine's schedule service; until it is part of the engine
// no options carry one, and the group has no tools.
std::vector<ManageTool> ScheduleTools(const ManageOptions&) { return {}; }

}  // namespace ostrel::manage
