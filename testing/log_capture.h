#pragma once
// Makes the process logger write JSON records at every level into memory while it lives, and reads
// them back as JSON documents.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/logging/logging.h"

namespace norva::testkit {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::ordered_json> Records() const;
  // The records with the message.
  std::vector<nlohmann::ordered_json> WithMessage(std::string_view msg) const;
  // The one record with the message (a test failure when there is not exactly one).
  nlohmann::ordered_json One(std::string_view msg) const;
  std::vector<std::string> Messages() const;

 private:
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> previous_;
};

}  // namespace norva::testkit
