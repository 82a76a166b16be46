#pragma once

// Throw-away keys and certificates for tests, made in-process with OpenSSL.
//
//   std::string pkcs1 = test::RSAKeyPEM(2048, test::KeyFormat::kPKCS1);
//   bool ok = test::VerifyRS256(public_pem, "header.claims", signature_bytes);
//   test::UseSelfSigned(server_ctx.native_handle());   // a TLS server's certificate
//
// Thread safety: pure functions.

#include <openssl/types.h>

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
// Gives a TLS server context a fresh EC key and a self-signed certificate
// for the common name (no alternative names), valid for an hour.
void UseSelfSigned(SSL_CTX* ctx, const std::string& common_name = "localhost");
// Unpadded base64url decoding; empty on bad input.
std::string Base64URLDecode(std::string_view s);

}  // namespace tovik::test
