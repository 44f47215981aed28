/*
 * Pins down how print jobs are checked and routed: which failure codes may be stored, which fields
 * a new job needs, and which kind of scope a document type prints under. Two of the tests run a
 * table of cases through one function and compare whole texts, so rewording a message in the
 * domain code fails here. The tests share no state.
 */
#include "backend/printing/domain/print_job.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::printing::print_job_test {

// A text that passes is stored trimmed; a lower-case code is replaced, not raised to capitals. The
// limit counts bytes: "PRINT_" has 6, so 494 more make 500 and pass, while 495 more make 501 and
// the whole code is replaced, not cut.
TEST(SafePrintError, KeepsOnlyUpperCasePrintCodes) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {"PRINT_TCP_TIMEOUT", "PRINT_TCP_TIMEOUT"},
      {"  PRINT_TCP_TIMEOUT \n", "PRINT_TCP_TIMEOUT"},
      {"print_tcp_timeout", "PRINT_DELIVERY_FAILED"},
      {"PRINT_TCP TIMEOUT", "PRINT_DELIVERY_FAILED"},
      {"PRINT_TCP-TIMEOUT", "PRINT_DELIVERY_FAILED"},
      {"PRINT_ÜBER", "PRINT_DELIVERY_FAILED"},
      {"TCP_TIMEOUT", "PRINT_DELIVERY_FAILED"},
      {"agent_offline", "PRINT_DELIVERY_FAILED"},
      {"expired", "PRINT_DELIVERY_FAILED"},
      {"", "PRINT_DELIVERY_FAILED"},
      {"PRINT_" + std::string(494, 'A'), "PRINT_" + std::string(494, 'A')},  // 500 bytes
      {"PRINT_" + std::string(495, 'A'), "PRINT_DELIVERY_FAILED"},           // 501 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SafePrintError(c.text), c.stored);
  }
}

// The case with two faults shows the order: with type "x" and an empty status, the refusal names
// the type.
TEST(PrintJobValidation, RefusesInOrder) {
  auto valid = [] {
    PrintJob job;
    job.ID = "job-1";
    job.RestaurantID = "rest-1";
    job.DocumentType = kDocumentPrecheck;
    job.SourceKind = kSourcePrecheck;
    job.SourceID = "pre-1";
    job.Status = kPrintPending;
    job.MaxAttempts = 3;
    return job;
  };
  struct Case {
    const char* name;
    // A lambda converts to this plain function pointer as long as it captures nothing, so a change
    // has to work from its argument alone.
    void (*change)(PrintJob&);
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](PrintJob&) {}, ""},
      {"blank id", [](PrintJob& j) { j.ID = " "; },
       "invalid domain operation: print job id, restaurant_id, source_kind and source_id are required"},
      {"blank source id", [](PrintJob& j) { j.SourceID = ""; },
       "invalid domain operation: print job id, restaurant_id, source_kind and source_id are required"},
      {"unknown type", [](PrintJob& j) { j.DocumentType = "acceptance"; },
       "invalid domain operation: unsupported print job document_type \"acceptance\""},
      {"type before status", [](PrintJob& j) { j.DocumentType = "x"; j.Status = ""; },
       "invalid domain operation: unsupported print job document_type \"x\""},
      {"no status", [](PrintJob& j) { j.Status = ""; }, "invalid domain operation: print job status is required"},
      {"no attempts", [](PrintJob& j) { j.MaxAttempts = 0; },
       "invalid domain operation: print job max_attempts must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job for each case keeps one case's fault out of the next.
    PrintJob job = valid();
    c.change(job);
    Status s = ValidateForCreate(job);
    if (c.message.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      // ASSERT leaves the test at once, so error() is not read from a success.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.message);
      EXPECT_TRUE(Is(s.error(), domainerror::kErrInvalidDomainOperation));
    }
  }
}

TEST(PrintJobRouting, DocumentTypesAndTheirScopes) {
  EXPECT_EQ(ScopeTypeForDocument("report").value(), "restaurant");
  EXPECT_EQ(ScopeTypeForDocument("ticket").value(), "sales_point");
  EXPECT_EQ(ScopeTypeForDocument("check_nonfiscal").value(), "sales_point");
  EXPECT_EQ(ScopeTypeForDocument("precheck").value(), "section");
  EXPECT_EQ(ScopeTypeForDocument("kitchen_service").value(), "section");
  // A template may have this type, but it has no scope, so routing refuses it.
  auto unknown = ScopeTypeForDocument("cash_in_out");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "invalid domain operation: unsupported print document_type cash_in_out");
  EXPECT_TRUE(IsReprintSource("check_reprint"));
  EXPECT_FALSE(IsReprintSource("check"));
  // One character shorter than "_reprint", so a comparison of endings has to cope with a text
  // shorter than the ending.
  EXPECT_FALSE(IsReprintSource("_reprin"));
}

}  // namespace norva::printing::print_job_test
