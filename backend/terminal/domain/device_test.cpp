/*
 * Checks that the node's cloud credential stays out of JSON in both directions, by encoding a
 * filled provisioning state and then decoding a text that names the credential.
 */
#include "backend/terminal/domain/device.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/json/codec.h"

namespace norva::terminal::device_test {

TEST(TerminalRecords, TheCloudCredentialNeverTravelsAsJSON) {
  EdgeProvisioningState state;
  state.ID = "local";
  state.NodeDeviceID = "node-1";
  state.Status = kProvisioningPaired;
  state.CredentialsType = "bearer";
  state.CredentialsToken = "s3cr3t-token";
  std::string text = json::EncodeText(state);
  EXPECT_EQ(text.find("s3cr3t-token"), std::string::npos) << text;
  // The member name must be missing too, so an empty or masked value would also fail here.
  EXPECT_EQ(text.find("credentials_token"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("credentials_type":"bearer")"), std::string::npos) << text;
  // Zero is still written because this member is not marked kOmitEmpty in the record.
  EXPECT_NE(text.find(R"("display_name_version":0)"), std::string::npos) << text;
  // Nor is it read from JSON: the member is unknown to the strict reader.
  auto decoded =
      json::DecodeText<EdgeProvisioningState>(R"({"id":"local","status":"paired","credentials_token":"x"})");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message().find("credentials_token"), std::string::npos);
}

}  // namespace norva::terminal::device_test
