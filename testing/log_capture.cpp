/*
 * Swaps the process-wide default logger for one writing to memory, and parses the captured lines
 * afresh on each query, so a later call also sees later records.
 */
#include "testing/log_capture.h"

#include <gtest/gtest.h>

namespace norva::testkit {

// out_ is declared before previous_, so the writer exists by the time the logger receives it.
LogCapture::LogCapture() : previous_(logging::SetDefault(logging::NewJSONLogger(out_, logging::kLevelTrace))) {}

// Captures that overlap must end in reverse order, or an earlier logger is put back too soon.
LogCapture::~LogCapture() { logging::SetDefault(previous_); }

std::vector<nlohmann::ordered_json> LogCapture::Records() const {
  std::vector<nlohmann::ordered_json> records;
  for (const std::string& line : out_->Lines()) records.push_back(nlohmann::ordered_json::parse(line));
  return records;
}

std::vector<nlohmann::ordered_json> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<nlohmann::ordered_json> found;
  for (auto& record : Records()) {
    if (record["msg"] == msg) found.push_back(record);
  }
  return found;
}

nlohmann::ordered_json LogCapture::One(std::string_view msg) const {
  std::vector<nlohmann::ordered_json> found = WithMessage(msg);
  EXPECT_EQ(found.size(), 1u) << "records with message \"" << msg << "\"";
  // With no match the test is already marked failed; an empty object lets it run on.
  return found.empty() ? nlohmann::ordered_json::object() : found.front();
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (auto& record : Records()) messages.push_back(record["msg"].get<std::string>());
  return messages;
}

}  // namespace norva::testkit
