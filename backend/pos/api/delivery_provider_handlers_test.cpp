// The amendment price routes without an amend executor: the state conflict, whatever the body.

#include "backend/pos/api/delivery_provider_handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "testing/silenced_logger.h"

namespace norva::posapi::delivery_provider_handlers_test {

// Mounts the routes with a null delivery service and a null amend executor, then sends each
// request through the whole router as a site operator. Of the two POST cases one body is not JSON
// and the other is a well-formed approval; both must give 409 with STATE_CONFLICT, so the missing
// executor has to be noticed before the body is judged. Path and body are printed to tell the
// cases apart.
TEST(DeliveryProviderRoutesTest, AmendmentRoutesWithoutTheExecutorAnswerTheStateConflict) {
  const testkit::SilencedLogger quiet;
  Handler handler;
  MountDeliveryProviderHandlers(handler, nullptr, nullptr);
  HandlerFunc tree = NewRouter(handler);
  struct Case {
    std::string method, path, body;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/delivery/amendments/price-approvals", ""},
                                         {"POST", "/delivery/amendments/a-1/price-approval", "not json"},
                                         {"POST", "/delivery/amendments/a-1/price-approval", R"({"decision":"Approve"})"}}) {
    ApiRecorder rec;
    ApiRequest req = SiteOperatorRequest(c.method, c.path, {}, c.body);
    tree(rec, req);
    EXPECT_EQ(rec.status(), 409) << c.path << " " << c.body;
    EXPECT_EQ(nlohmann::json::parse(rec.body())["error"]["code"], "STATE_CONFLICT") << rec.body();
  }
}

}  // namespace norva::posapi::delivery_provider_handlers_test
