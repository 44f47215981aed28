/*
 * Forwards the exchange's delivery ports to two kinds of collaborator: the outcome journal, which
 * answers for the assignment, the waiting outcomes and their acknowledgements, and the executor
 * that runs a given command kind. Arguments and results pass through unchanged, so an error
 * reaches the caller just as the callee made it. No transaction, lock or retry is added at this
 * level. Beyond the shared pointers the channel keeps no state between calls, and since they are
 * dereferenced directly, the journal and all four executors must be set at construction.
 */
#include "backend/delivery/app/channel.h"

namespace norva::delivery::app {

// Goes to the journal, not to an executor, so asking for the assignment runs no command.
Result<exchange::DeliveryAssignmentHint> Channel::CurrentAssignment(const Context& ctx, std::string_view restaurant_id,
                                                                    std::string_view node_id) {
  return outcomes_->CurrentAssignment(ctx, restaurant_id, node_id);
}

// The generation is passed on as given; it is not compared here with the one CurrentAssignment
// reports, so the caller must pick the generation it means.
Result<std::vector<exchange::DeliveryResult>> Channel::PendingResultsForAssignment(const Context& ctx,
                                                                                   std::string_view restaurant_id,
                                                                                   std::string_view node_id,
                                                                                   std::int64_t assignment_generation,
                                                                                   int limit) {
  return outcomes_->PendingResultsForAssignment(ctx, restaurant_id, node_id, assignment_generation, limit);
}

// Projections are read apart from results and acknowledged by a different call,
// AcknowledgeProjection, so a caller has to drain both lists.
Result<std::vector<exchange::DeliveryProjection>> Channel::PendingProjectionsForAssignment(
    const Context& ctx, std::string_view restaurant_id, std::string_view node_id, std::int64_t assignment_generation,
    int limit) {
  return outcomes_->PendingProjectionsForAssignment(ctx, restaurant_id, node_id, assignment_generation, limit);
}

// Yields bare generation numbers, each of the type the two pending reads above take as
// assignment_generation. The cursor is a generation too, not a row offset.
Result<std::vector<std::int64_t>> Channel::PendingOutcomeAssignments(const Context& ctx, std::string_view restaurant_id,
                                                                     std::string_view node_id,
                                                                     std::int64_t cursor_generation, int limit) {
  return outcomes_->PendingOutcomeAssignments(ctx, restaurant_id, node_id, cursor_generation, limit);
}

// The command id travels with the revision and hash of the result, so the journal can tell which
// state of it is being acknowledged.
Status Channel::AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                                  std::string_view result_hash, Time committed_at) {
  return outcomes_->AcknowledgeResult(ctx, command_id, result_revision, result_hash, committed_at);
}

// Same shape as AcknowledgeResult, but keyed by projection id and edge revision; the two ids are
// both plain string views, so the compiler will not catch a mix-up.
Status Channel::AcknowledgeProjection(const Context& ctx, std::string_view projection_id, std::int64_t edge_revision,
                                      std::string_view projection_hash, Time committed_at) {
  return outcomes_->AcknowledgeProjection(ctx, projection_id, edge_revision, projection_hash, committed_at);
}

// The envelope is handed over unparsed, and the view must stay valid until the call returns.
Result<exchange::DeliveryResult> Channel::ExecuteCreate(const Context& ctx, std::string_view envelope,
                                                        std::string_view restaurant_id, std::string_view node_id,
                                                        std::int64_t assignment_generation) {
  return executors_.Create->ExecuteCreate(ctx, envelope, restaurant_id, node_id, assignment_generation);
}

Result<exchange::DeliveryResult> Channel::ExecuteAmendment(const Context& ctx, std::string_view envelope,
                                                           std::string_view restaurant_id, std::string_view node_id,
                                                           std::int64_t assignment_generation) {
  return executors_.Amend->ExecuteAmendment(ctx, envelope, restaurant_id, node_id, assignment_generation);
}

// Shares its executor with RetryPendingPaymentFacts, so first runs and retries of payment facts
// meet in one object.
Result<exchange::DeliveryResult> Channel::ExecutePaymentFact(const Context& ctx, std::string_view envelope,
                                                             std::string_view restaurant_id, std::string_view node_id,
                                                             std::int64_t assignment_generation) {
  return executors_.PaymentFacts->ExecutePaymentFact(ctx, envelope, restaurant_id, node_id, assignment_generation);
}

// Takes no envelope and returns only a status: the caller learns whether the pass succeeded, not
// the result of a single fact.
Status Channel::RetryPendingPaymentFacts(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                         std::int64_t assignment_generation) {
  return executors_.PaymentFacts->RetryPendingPaymentFacts(ctx, restaurant_id, node_id, assignment_generation);
}

Result<exchange::DeliveryResult> Channel::ExecuteFulfillmentFact(const Context& ctx, std::string_view envelope,
                                                                 std::string_view restaurant_id,
                                                                 std::string_view node_id,
                                                                 std::int64_t assignment_generation) {
  return executors_.FulfillmentFacts->ExecuteFulfillmentFact(ctx, envelope, restaurant_id, node_id,
                                                             assignment_generation);
}

// The fulfilment counterpart of RetryPendingPaymentFacts, run by a separate executor, so neither
// retry covers the other's facts.
Status Channel::RetryPendingFulfillmentFacts(const Context& ctx, std::string_view restaurant_id,
                                             std::string_view node_id, std::int64_t assignment_generation) {
  return executors_.FulfillmentFacts->RetryPendingFulfillmentFacts(ctx, restaurant_id, node_id, assignment_generation);
}

}  // namespace norva::delivery::app
