#pragma once
// The personal shift routes: POST "/employee-shifts/open", POST "/employee-shifts/{id}/close",
// GET "/employee-shifts/current" and GET "/employee-shifts/recent".

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/staff/app/shift_service.h"

namespace norva::posapi {

// Sets handler.openShift, handler.closeShift, handler.currentShift and handler.recentShifts over the
// shift service.
void MountShiftHandlers(Handler& handler, std::shared_ptr<staff::app::ShiftService> shifts);

}  // namespace norva::posapi
