#pragma once

// Throw-away keys and certificates for tests, made in-process with OpenSSL.
//
//   std::string pkcs1 = test::RSAKeyPEM(2048, test::KeyFormat::kPKCS1);
//   auto cert = test::MakeSelfSigned("IP:127.0.0.1,DNS:localhost");   // cert.cert_pem, cert.key_pem
//   bool ok = test::VerifyRS256(public_pem, "header.claims", signature_bytes);
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace tovik::test {

enum class KeyFormat { kPKCS1, kPKCS8 };

// A fresh RSA private key in PEM.
std::string RSAKeyPEM(int bits, KeyFormat format);
// A fresh EC P-256 private key in PEM (PKCS #8).
std::string ECKeyPEM();
// The public key (SubjectPublicKeyInfo PEM) of a private key in PEM.
std::string PublicKeyPEM(std::string_view private_pem);
// Whether `signature` is a valid RS256 signature of `input` by `public_pem`.
bool VerifyRS256(std::string_view public_pem, std::string_view input, std::string_view signature);
// Unpadded base64url decoding; empty on bad input.
std::string Base64URLDecode(std::string_view s);

// A self-signed certificate (its own trust anchor, CA:TRUE) for `names`
// (subjectAltName syntax) with its EC P-256 key, valid from an hour ago for
// a week, both in PEM.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
SelfSigned MakeSelfSigned(const std::string& names, const std::string& common_name = "tovik test");

}  // namespace tovik::test
