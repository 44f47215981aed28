/*
 * Fans one log record out to several handlers behind a single handler. Deriving with attributes or
 * a group builds a new tee over derived outputs, so this one stays unchanged.
 */
#include "backend/platform/logging/logging.h"

namespace norva::logging {

teeHandler::teeHandler(std::vector<std::shared_ptr<Handler>> outputs) : outputs_(std::move(outputs)) {}

bool teeHandler::Enabled(const Context& ctx, Level level) const {
  for (const auto& output : outputs_) {
    if (output->Enabled(ctx, level)) return true;
  }
  return false;
}

Status teeHandler::Handle(const Context& ctx, const Record& record) const {
  std::vector<norva::Error> failures;
  for (const auto& output : outputs_) {
    // The tee counts as enabled when one output accepts the level, so each output is asked again
    // before it gets the record.
    if (!output->Enabled(ctx, record.level)) continue;
    Status written = output->Handle(ctx, record);
    // A failed output doesn't stop the later ones; the collected errors are joined after the loop.
    if (!written) failures.push_back(written.error());
  }
  if (failures.empty()) return Ok();
  return Fail(Join(std::move(failures)));
}

std::shared_ptr<Handler> teeHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> derived;
  derived.reserve(outputs_.size());
  for (const auto& output : outputs_) derived.push_back(output->WithAttrs(attrs));
  return std::make_shared<teeHandler>(std::move(derived));
}

std::shared_ptr<Handler> teeHandler::WithGroup(std::string_view name) const {
  std::vector<std::shared_ptr<Handler>> derived;
  derived.reserve(outputs_.size());
  for (const auto& output : outputs_) derived.push_back(output->WithGroup(name));
  return std::make_shared<teeHandler>(std::move(derived));
}

}  // namespace norva::logging
