/*
 * Splits the intake states into final and waiting ones by exact, case-sensitive comparison, so no
 * state passes both tests.
 */
#include "backend/delivery/domain/intake.h"

namespace norva::delivery {

bool IntakeTerminal(std::string_view state) {
  return state == kIntakeAccepted || state == kIntakeRejected || state == kIntakeExpired;
}

bool IntakeWaiting(std::string_view state) {
  return state == kIntakeAwaitingOperator || state == kIntakeAwaitingPriceApproval;
}

}  // namespace norva::delivery
