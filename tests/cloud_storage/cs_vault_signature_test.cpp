/*
 * Object storage request signature and header encodings, as tables. The
 * signature row was computed by hand (Python's hmac and hashlib) from the
 * wire format.
 */
#include "cloud_storage/cs_vault_signature.h"

#include <gtest/gtest.h>

namespace {

// Each row fixes one encoding rule: letters, digits and "-._~" pass through, and any other byte,
// including "%" itself, becomes "%" plus two uppercase hex digits, so "100%" gives "100%25". Bytes
// above 0x7F are escaped one at a time.
TEST(CsVaultSignature, PercentEncodes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"aZ09-._~", "aZ09-._~"},
      {"v 1", "v%201"},
      {"a/b", "a%2Fb"},
      {"k=v&x", "k%3Dv%26x"},
      {"100%", "100%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"+*", "%2B%2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, cs_vault_percent_encode(c.in)) << c.in;
  // A null input gives an empty string rather than failing.
  EXPECT_EQ("", cs_vault_percent_encode(nullptr));
}

TEST(CsVaultSignature, EndpointHostAndTagging) {
  // The host keeps its port, loses the scheme and everything from the first "/" after it, and
  // needs no scheme at all.
  EXPECT_EQ("127.0.0.1:8443", cs_vault_endpoint_host("https://127.0.0.1:8443"));
  EXPECT_EQ("b.vault.r.example", cs_vault_endpoint_host("https://b.vault.r.example/x/y"));
  EXPECT_EQ("host", cs_vault_endpoint_host("host/path"));
  EXPECT_EQ("", cs_vault_endpoint_host(nullptr));

  // A JSON object with string "key" and "value" becomes key=value, both percent-encoded, whatever
  // the member order; anything else returns false and leaves out empty.
  struct Case {
    const char* json;
    bool ok;
    const char* value;
  } cases[] = {
      {R"({"key":"k","value":"v 1"})", true, "k=v%201"},
      {R"({"value":"7 days","key":"expire/at"})", true, "expire%2Fat=7%20days"},
      {R"({"key":"k"})", false, ""},
      {R"({"key":"k","value":7})", false, ""},
      {R"("k=v")", false, ""},
      {"", false, ""},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(c.ok, cs_vault_tagging(c.json, &out)) << c.json;
    EXPECT_EQ(c.value, out) << c.json;
  }
}

TEST(CsVaultSignature, SignsLikeTheHandComputedCase) {
  cs_vault_headers headers = {
      {"x-vault-tagging", "k=v%201"},
      {"content-type", "video/mpg"},
      {"x-vault-security-token", "tok en"},
  };
  std::string auth;
  // The sign and key times run from 1700000000 to 1700003600, one hour later. The header list is
  // sorted by lowercase name, and the tag is signed exactly as given.
  ASSERT_EQ(0, cs_vault_authorization("AKIDexample", "secretkey", 1700000000, "/media/p/d/ch0/a_1.m4s", headers, &auth));
  EXPECT_EQ(
      "q-sign-algorithm=sha1&q-ak=AKIDexample&q-sign-time=1700000000;1700003600&q-key-time=1700000000;1700003600"
      "&q-header-list=content-type;x-vault-security-token;x-vault-tagging&q-url-param-list="
      "&q-signature=7aa6bbe80c724d950c63defde57992f7bed3fec3",
      auth);

  /* Any signed input changes the signature. */
  std::string other;
  headers["content-type"] = "image/jpeg";
  ASSERT_EQ(0, cs_vault_authorization("AKIDexample", "secretkey", 1700000000, "/media/p/d/ch0/a_1.m4s", headers, &other));
  // Only the last 40 characters, the hex SHA-1 signature, can differ, because every other field is
  // the same.
  EXPECT_NE(auth.substr(auth.size() - 40), other.substr(other.size() - 40));
  EXPECT_EQ(-1, cs_vault_authorization(nullptr, "k", 1, "/", headers, &other));
}

}  // namespace
