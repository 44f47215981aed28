#include "backend/platform/endpoint/url.h"

#include <gtest/gtest.h>

namespace norva::endpoint::url_test {

TEST(ParseURL, Components) {
  auto url = ParseURL("HTTPS://us%3Aer:p%40ss@[fe80::1%25en0]:8443/a%2Fb/c d?x=1&y=2#frag%20ment");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(url->Scheme, "https");
  ASSERT_TRUE(url->User.has_value());
  EXPECT_EQ(url->User->Username, "us:er");
  EXPECT_EQ(url->User->Password, "p@ss");
  EXPECT_TRUE(url->User->HasPassword);
  EXPECT_EQ(url->Host, "[fe80::1%en0]:8443");
  EXPECT_EQ(url->Hostname(), "fe80::1%en0");
  EXPECT_EQ(url->Port(), "8443");
  EXPECT_EQ(url->Path, "/a/b/c d");
  EXPECT_EQ(url->RawPath, "/a%2Fb/c d");
  // Not a valid escaped form (the blank), so the path is escaped afresh.
  EXPECT_EQ(url->EscapedPath(), "/a/b/c%20d");
  EXPECT_EQ(url->RawQuery, "x=1&y=2");
  EXPECT_EQ(url->Fragment, "frag ment");
  EXPECT_EQ(url->String(), "https://us%3Aer:p%40ss@[fe80::1%25en0]:8443/a/b/c%20d?x=1&y=2#frag%20ment");
}

TEST(ParseURL, ShapesWithoutAnAuthority) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* opaque;
    const char* host;
    const char* path;
    const char* written;
  } cases[] = {
      {"mailto:ops@example.com", "mailto", "ops@example.com", "", "", "mailto:ops@example.com"},
      {"file:/var/x", "file", "", "", "/var/x", "file:/var/x"},
      {"/relative/path?q", "", "", "", "/relative/path", "/relative/path?q"},
      {"//cdn.example.com/x", "", "", "cdn.example.com", "/x", "//cdn.example.com/x"},
      {"http://h:/x?", "http", "", "h:", "/x", "http://h:/x?"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.raw);
    ASSERT_TRUE(url.has_value()) << c.raw << ": " << url.error().message();
    EXPECT_EQ(url->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(url->Opaque, c.opaque) << c.raw;
    EXPECT_EQ(url->Host, c.host) << c.raw;
    EXPECT_EQ(url->Path, c.path) << c.raw;
    EXPECT_EQ(url->String(), c.written) << c.raw;
  }

  auto colon = ParseURL("1http:x/y");
  ASSERT_FALSE(colon.has_value());
  EXPECT_EQ(colon.error().message(), "parse \"1http:x/y\": first path segment in URL cannot contain colon");
}

}  // namespace norva::endpoint::url_test
