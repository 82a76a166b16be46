#include "sdk/auth/service_account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "sdk/auth/identity_service.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovik::sdk::auth {
namespace {

// One 2048-bit key for the whole test binary: generating one takes a while.
const std::string& Pkcs1() {
  static const std::string pem = test::RSAKeyPEM(2048, test::KeyFormat::kPKCS1);
  return pem;
}

TEST(ServiceAccountTest, KeyFiles) {
  test::TempDir dir;
  const std::string pkcs8 = test::RSAKeyPEM(2048, test::KeyFormat::kPKCS8);
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string error;    // empty: accepted
  };
  const Case cases[] = {
      {"pkcs1", Pkcs1(), ""},
      {"pkcs8", pkcs8, ""},
      {"pkcs1 after other text", "comment line\n" + Pkcs1(), ""},
      {"missing", "", "open " + dir.Sub("missing") + ": No such file or directory"},
      {"not pem", "just text\n", "private key is not PEM encoded"},
      {"pem of garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "private key does not parse as a PKCS #1 or PKCS #8 key"},
      {"ec key", test::ECKeyPEM(), "private key is not an RSA key (EC)"},
      {"short rsa", test::RSAKeyPEM(512, test::KeyFormat::kPKCS8),
       "RSA private key is too short: 512 bits, at least 1024 needed"},
  };
  for (const auto& c : cases) {
    const std::string path = c.content.empty() ? dir.Sub("missing") : dir.Write(c.name, c.content);
    auto sa = ReadServiceAccountFile(path, "kid", "sa");
    if (c.error.empty()) {
      ASSERT_TRUE(sa) << c.name << ": " << sa.error().Text();
      EXPECT_EQ(sa->PublicKeyID, "kid");
      EXPECT_EQ(sa->ServiceAccountID, "sa");
      EXPECT_EQ(sa->Key->Bits(), 2048);
    } else {
      ASSERT_FALSE(sa) << c.name;
      EXPECT_EQ(sa.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ServiceAccountTest, UnreadableFileAndHome) {
  test::TempDir dir;
  const std::string path = dir.Write("sa.pem", Pkcs1());
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  if (geteuid() != 0) {  // root reads anything
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    auto sa = ReadServiceAccountFile(path, "kid", "sa");
    ASSERT_FALSE(sa);
    EXPECT_NE(sa.error().Text().find("Permission denied"), std::string::npos) << sa.error().Text();
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  }
  test::ScopedEnv home("HOME", dir.Path());
  EXPECT_EQ(*ExpandHome("~/sa.pem"), dir.Path() + "/sa.pem");
  EXPECT_EQ(*ExpandHome("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(ExpandHome("~").error().Text(), "invalid path '~'");
  EXPECT_TRUE(ReadServiceAccountFile("~/sa.pem", "kid", "sa"));
  // The file's mode is left as it was.
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ServiceAccountTest, JWTHeaderClaimsAndSignature) {
  auto key = ParseRSAPrivateKey(Pkcs1());
  ASSERT_TRUE(key);
  const ServiceAccount sa{*key, "key-id", "sa-id"};
  const Instant t = std::chrono::sys_seconds(std::chrono::seconds(1'900'000'000)) + std::chrono::milliseconds(700);
  ServiceAccountExchangeTokenRequester requester(std::make_shared<StaticServiceAccount>(sa), [t] { return t; });
  auto req = requester.GetExchangeTokenRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->GrantType, "urn:ietf:params:oauth:grant-type:token-exchange");
  EXPECT_EQ(req->RequestedTokenType, "urn:ietf:params:oauth:token-type:access_token");
  EXPECT_EQ(req->SubjectTokenType, "urn:ietf:params:oauth:token-type:jwt");

  const std::string& jwt = req->SubjectToken;
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(test::Base64URLDecode(jwt.substr(0, dot1)), R"({"alg":"RS256","kid":"key-id","typ":"JWT"})");
  EXPECT_EQ(test::Base64URLDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"iss":"sa-id","sub":"sa-id","aud":["tokens.iam.iam.tovik.example"],"exp":1900000060,"iat":1900000000})");
  EXPECT_EQ(jwt.find('='), std::string::npos);
  EXPECT_TRUE(test::VerifyRS256(test::PublicKeyPEM(Pkcs1()), jwt.substr(0, dot2),
                                test::Base64URLDecode(jwt.substr(dot2 + 1))));
  EXPECT_FALSE(test::VerifyRS256(test::PublicKeyPEM(test::RSAKeyPEM(2048, test::KeyFormat::kPKCS8)),
                                 jwt.substr(0, dot2), test::Base64URLDecode(jwt.substr(dot2 + 1))));
}

}  // namespace
}  // namespace tovik::sdk::auth
