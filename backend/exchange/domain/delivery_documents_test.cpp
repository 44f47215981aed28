// The test documents' own canonical writer (delivery_documents_fixture.h) against the back-end's
// encoder: the documents the tests and the stub cloud seal must hash as the back-end hashes them.

#include <gtest/gtest.h>

#include <string>

#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::exchange::delivery_documents_test {

namespace docs = delivery_documents;
using syncjson::delivery::CanonicalDocumentText;

// The value reckoned by hand in the encoder's own tests.
TEST(CanonicalDocument, TheTestDocumentsWriterHashesAsReckonedByHand) {
  const std::string doc = "{ \"b\": null, \"a\": [1.50, \"<\xE2\x80\xA8\", 1e21, 0.0000001, 1e2], \"own\": \"x\" }";
  EXPECT_EQ(docs::CanonicalHash(docs::Doc::parse(doc), "own"),
            "66340b618b9aca179541e44c0005d187fff5a3fd7e6ad3de49722b7bce155c2e");
}

// The back-end's encoder and the test documents' writer agree on documents of every value kind.
TEST(CanonicalDocument, AgreesWithTheTestDocumentsWriter) {
  const docs::Assignment a{docs::Id('r', 1), docs::Id('n', 1), 3};
  const docs::Doc samples[] = {
      docs::CreateEnvelope(a, docs::Id('c', 1), docs::Id('o', 1)),
      docs::ResultDocument(a, docs::Id('c', 1), docs::Id('o', 1), 2),
      docs::Accepted(docs::ProjectionDocument(a, docs::Id('p', 1), docs::Id('o', 1), 1, docs::Id('c', 1)),
                     docs::Id('e', 1)),
      docs::Doc::parse(R"({"n":[0.1,1e-7,123456789.125,-2.5e+30,7,1e21,5e-324],"s":"\t\u0000\"<>&"})"),
  };
  for (const docs::Doc& d : samples) {
    const std::string text = docs::Text(d);
    EXPECT_EQ(*CanonicalDocumentText(text), docs::CanonicalText(nlohmann::json::parse(text))) << text;
  }
}

}  // namespace norva::exchange::delivery_documents_test
