#pragma once

// Service-account credentials: the RSA key read from a PEM file, and the
// short-lived RS256 JWT that proves the account's identity to the identity
// service's token exchange.
//
//   auto sa = ReadServiceAccountFile("~/keys/sa.pem", "public-key-id", "sa-id");  // read once
//   ServiceAccountExchangeTokenRequester creds(std::make_shared<StaticServiceAccount>(*sa));
//   auto request = creds.GetExchangeTokenRequest();   // subject_token = a JWT valid for 60 s
//
// The private key and the JWT are secrets: they never appear in a log
// record or an error text.
//
// Thread safety: ServiceAccount is immutable after construction and shared
// by pointer; the readers and the requester may be used from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "framework/errors/err.hpp"
#include "sdk/auth/bearer_token.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovik::sdk::auth {

// Keys shorter than this are refused: a signature made with them proves
// little, and current TLS and JWT libraries reject them as well.
inline constexpr int kMinRSAKeyBits = 1024;

// An RSA private key (owned).
class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  EVP_PKEY* Get() const { return key_; }
  int Bits() const;

 private:
  EVP_PKEY* key_;
};

struct ServiceAccount {
  std::shared_ptr<const PrivateKey> Key;
  std::string PublicKeyID;       // the JWT header's "kid"
  std::string ServiceAccountID;  // the JWT's "iss" and "sub"
};

// Parses the first PEM block of `pem` as an RSA private key, PKCS #1 or
// PKCS #8 (unencrypted). Errors say which: no PEM block, an unparsable
// block, a key of another kind, a key below kMinRSAKeyBits.
Result<std::shared_ptr<const PrivateKey>> ParseRSAPrivateKey(std::string_view pem);

// `path` with a leading "~/" replaced by the user's home directory;
// exactly "~" is "invalid path '~'".
Result<std::string> ExpandHome(std::string_view path);

// Reads the key file once (home expanded, symbolic links followed) and
// parses it; the IDs are taken as given.
Result<ServiceAccount> ReadServiceAccountFile(std::string_view path, std::string public_key_id,
                                              std::string service_account_id);

class ServiceAccountReader {
 public:
  virtual ~ServiceAccountReader() = default;
  virtual Result<ServiceAccount> GetServiceAccount() = 0;
};

// Hands out what it was given; never fails.
class StaticServiceAccount final : public ServiceAccountReader {
 public:
  explicit StaticServiceAccount(ServiceAccount sa) : sa_(std::move(sa)) {}
  Result<ServiceAccount> GetServiceAccount() override { return sa_; }

 private:
  ServiceAccount sa_;
};

// The token-exchange request as the exchange sends it.
struct ExchangeTokenRequest {
  std::string GrantType;
  std::string RequestedTokenType;
  std::string SubjectToken;  // secret
  std::string SubjectTokenType;
};

inline constexpr std::string_view kGrantTypeTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kTokenTypeAccessToken = "urn:ietf:params:oauth:token-type:access_token";
inline constexpr std::string_view kTokenTypeJWT = "urn:ietf:params:oauth:token-type:jwt";
// How long a service-account JWT is valid.
inline constexpr std::chrono::seconds kJWTLifetime{60};

// The JWS compact form of an RS256 JWT: header {"alg","kid","typ"},
// claims {"iss","sub","aud":[audience],"exp","iat"} with iat = now and
// exp = now + 60 s, both truncated to whole seconds. Errors: "sign JWT: ...".
Result<std::string> SignJWT(const ServiceAccount& sa, std::string_view audience, Instant now);

// Builds exchange requests from a service account.
class ServiceAccountExchangeTokenRequester {
 public:
  explicit ServiceAccountExchangeTokenRequester(std::shared_ptr<ServiceAccountReader> account, NowFunc now = {});
  Result<ExchangeTokenRequest> GetExchangeTokenRequest() const;

 private:
  std::shared_ptr<ServiceAccountReader> account_;
  NowFunc now_;
};

}  // namespace tovik::sdk::auth
