#include "backend/platform/endpoint/endpoint.h"

#include <gtest/gtest.h>

namespace norva::endpoint::endpoint_test {

TEST(NormalizeHTTPBase, CanonicalBaseURLs) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"  https://cloud.example.com/api/v1/  ", "https://cloud.example.com/api/v1"},
      {"cloud.example.com:8080", "http://cloud.example.com:8080"},
      {"HTTPS://Cloud.Example.COM/Sync?token=abc#top", "https://Cloud.Example.COM/Sync"},
      {"https://cloud.example.com///", "https://cloud.example.com"},
      {"http://cloud.example.com/a/?q=1", "http://cloud.example.com/a"},
      {"https://user:p%40ss@cloud.example.com:8443/x", "https://user:p%40ss@cloud.example.com:8443/x"},
      {"http://cloud.example.com/a b", "http://cloud.example.com/a%20b"},
      {"http://cloud.example.com/caf%C3%A9/a%2Fb", "http://cloud.example.com/caf%C3%A9/a%2Fb"},
      {"http://[::1]:8080/edge", "http://[::1]:8080/edge"},
      {"10.0.0.5", "http://10.0.0.5"},
      {"", ""},
      {" \t ", ""},
      {"///", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHTTPBase(c.raw);
    ASSERT_TRUE(got.has_value()) << '"' << c.raw << "\": " << got.error().message();
    EXPECT_EQ(*got, c.want) << '"' << c.raw << '"';
  }
}

TEST(NormalizeHTTPBase, RefusesWhatIsNotAnHTTPAddress) {
  struct Case {
    const char* raw;
    const char* message;
  } cases[] = {
      {"ftp://files.example.com/", "unsupported http endpoint scheme \"ftp\""},
      {"http:opaque://x", "http endpoint host is required"},
      {"http://:8080/x", "http endpoint host is required"},
      {"https://user@/x", "http endpoint host is required"},
      {"://cloud.example.com", "parse http endpoint: parse \"://cloud.example.com\": missing protocol scheme"},
      {"http://cloud example.com",
       "parse http endpoint: parse \"http://cloud example.com\": invalid character \" \" in host name"},
      {"cloud.example.com:80a", "parse http endpoint: parse \"http://cloud.example.com:80a\": invalid port \":80a\" after host"},
      {"http://cloud.example.com:80:80", "parse http endpoint: parse \"http://cloud.example.com:80:80\": invalid character \":\" in host name"},
      {"http://cloud.example.com/%zz", "parse http endpoint: parse \"http://cloud.example.com/%zz\": invalid URL escape \"%zz\""},
      {"http://cloud.example.com/x%4", "parse http endpoint: parse \"http://cloud.example.com/x%4\": invalid URL escape \"%4\""},
      {"http://cloud%41.example.com", "parse http endpoint: parse \"http://cloud%41.example.com\": invalid URL escape \"%41\""},
      {"http://[::1/x", "parse http endpoint: parse \"http://[::1/x\": missing ']' in host"},
      {"http://us er@cloud.example.com", "parse http endpoint: parse \"http://us er@cloud.example.com\": net/url: invalid userinfo"},
      {"http://cloud.example.com/\x01", "parse http endpoint: parse \"http://cloud.example.com/\\x01\": net/url: invalid control character in URL"},
      {"http://cloud.example.com/#%zz", "parse http endpoint: parse \"http://cloud.example.com/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHTTPBase(c.raw);
    ASSERT_FALSE(got.has_value()) << c.raw << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message) << c.raw;
  }
  // The parser's error stays attached as the cause.
  auto parse_failure = NormalizeHTTPBase("http://cloud example.com");
  ASSERT_FALSE(parse_failure.has_value());
  ASSERT_EQ(parse_failure.error().causes().size(), 1u);
  EXPECT_EQ(parse_failure.error().causes()[0].message(),
            "parse \"http://cloud example.com\": invalid character \" \" in host name");
}

TEST(NormalizeHTTPBaseOrRaw, FallsBackToTheTrimmedInput) {
  EXPECT_EQ(NormalizeHTTPBaseOrRaw(" ftp://files.example.com/pub// "), "ftp://files.example.com/pub");
  EXPECT_EQ(NormalizeHTTPBaseOrRaw("http://cloud example.com/"), "http://cloud example.com");
  EXPECT_EQ(NormalizeHTTPBaseOrRaw(" cloud.example.com/api/ "), "http://cloud.example.com/api");
  EXPECT_EQ(NormalizeHTTPBaseOrRaw("  "), "");
}

TEST(NormalizeHTTPOrigin, SchemeHostAndPortOnly) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://user:pass@cloud.example.com:8443/api/v1?x=1", "https://cloud.example.com:8443"},
      {"cloud.example.com/api", "http://cloud.example.com"},
      {"HTTP://Cloud.Example.COM", "http://Cloud.Example.COM"},
      {"http://[::1]:8080/edge", "http://[::1]:8080"},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHTTPOrigin(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
    auto or_raw = NormalizeHTTPOriginOrRaw(c.raw);
    ASSERT_TRUE(or_raw.has_value());
    EXPECT_EQ(*or_raw, c.want) << c.raw;
  }

  // Errors come back unchanged, and the text-only reader shows an empty origin.
  for (const char* raw : {"ftp://files.example.com", "http://cloud example.com"}) {
    auto base = NormalizeHTTPBase(raw);
    auto origin = NormalizeHTTPOrigin(raw);
    auto or_raw = NormalizeHTTPOriginOrRaw(raw);
    ASSERT_FALSE(origin.has_value());
    ASSERT_FALSE(or_raw.has_value());
    EXPECT_EQ(origin.error().message(), base.error().message());
    EXPECT_EQ(or_raw.error().message(), base.error().message());
    EXPECT_EQ(or_raw.value_or(""), "");
  }
}

}  // namespace norva::endpoint::endpoint_test
