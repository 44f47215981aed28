/*
 * Checks the text codecs and the digest by fixed examples and round trips, with refused inputs
 * beside accepted ones so that the strictness of the readers is pinned too.
 */
#include "common/platform/cryptotext/cryptotext.h"

#include <gtest/gtest.h>

namespace norva::cryptotext::cryptotext_test {

TEST(Base64, StrictAndCanonicalForms) {
  struct Case {
    std::string text;
    bool decodes;
    bool canonical;  // within 3 bytes
  } cases[] = {
      {"YWJj", true, true},      {"YWI=", true, true},   {"YQ==", true, true},
      {"YWI", false, false},     // no padding
      {"YR==", false, false},    // bits set beyond the last byte
      {"YW\nI=", false, false},  // a line break
      {"Y===", false, false},    {"YQ=a", false, false}, {"YWJjZA==", true, false},  // 4 bytes, over the limit
      {"YW-=", false, false},    // URL alphabet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.text).has_value(), c.decodes) << c.text;
    // The limit of 3 bytes allows 4 digits, so "YWJjZA==" decodes but is already too long for the
    // canonical reading.
    EXPECT_EQ(CanonicalBase64(c.text, 3).has_value(), c.canonical) << c.text;
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  // The explicit length keeps the leading zero byte, at which a plain literal would end; 0xff
  // covers bytes above 0x7f.
  EXPECT_EQ(*Base64Decode(Base64Encode(std::string("\0\xff\x10", 3))), std::string("\0\xff\x10", 3));
}

// Splitting "abc" across two updates must not change the digest.
TEST(Digest, KnownValueAndStreamAgree) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SHA256Stream s;
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(LowerHex(s.Finish()), SHA256Hex("abc"));
  EXPECT_TRUE(IsLowerHex("0a", 2));
  EXPECT_FALSE(IsLowerHex("0A", 2));
  EXPECT_EQ(*DecodeHex("0aFF"), std::string("\x0a\xff", 2));
}

TEST(Base64URL, UnpaddedURLSafeTextOnly) {
  // "\xfb\xff" is "+/8=" in the standard alphabet.
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(Base64URLEncode(""), "");
  // Lengths 0 to 4 reach each possible remainder, hence each amount of stripped padding.
  for (const std::string& bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("\x00\xfe\xff\x10", 4)}) {
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)), bytes);
  }
  // "Y Q" has an acceptable length and no forbidden sign, so it is refused only at the digit
  // lookup.
  for (const char* bad : {"a", "+/8", "-_8=", "YQ==", "Y Q"}) EXPECT_FALSE(Base64URLDecode(bad)) << bad;
}

}  // namespace norva::cryptotext::cryptotext_test
