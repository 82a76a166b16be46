/*
 * Makes throwaway keys and certificates with OpenSSL and passes them around as PEM text. Each
 * helper parses or writes through a memory BIO, and unique_ptr with OpenSSL's free functions
 * releases the objects even when a step throws. Failures throw, except that verification reports
 * them as false and decoding as an empty string.
 */
#include "tests/support/keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tovik::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test keys: " + what); }

Bio NewMem() { return Bio(BIO_new(BIO_s_mem()), BIO_free); }

// Copies the bytes out, since the pointer belongs to the BIO and dies with it.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

PKey ReadPrivate(std::string_view pem) {
  // The BIO reads the caller's memory in place with an explicit length, so the view needs no
  // terminating NUL but must outlive the parse.
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) Fail("cannot read a private key");
  return key;
}

std::string PrivatePEM(EVP_PKEY* key, KeyFormat format) {
  Bio out = NewMem();
  // The traditional writer gives "BEGIN RSA PRIVATE KEY" for an RSA key, the other one "BEGIN
  // PRIVATE KEY". No cipher is passed, so both are unencrypted.
  const int ok = format == KeyFormat::kPKCS1
                     ? PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) Fail("cannot encode a private key");
  return Drain(out.get());
}

}  // namespace

std::string RSAKeyPEM(int bits, KeyFormat format) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  if (!key) Fail("cannot make an RSA key");
  return PrivatePEM(key.get(), format);
}

std::string ECKeyPEM() {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) Fail("cannot make an EC key");
  return PrivatePEM(key.get(), KeyFormat::kPKCS8);
}

std::string PublicKeyPEM(std::string_view private_pem) {
  PKey key = ReadPrivate(private_pem);
  Bio out = NewMem();
  if (PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) Fail("cannot encode a public key");
  return Drain(out.get());
}

bool VerifyRS256(std::string_view public_pem, std::string_view input, std::string_view signature) {
  Bio in(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  PKey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // An unreadable key gives the same false as a wrong signature.
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No padding is set because OpenSSL's default for RSA keys here is PKCS #1 v1.5, the one RS256
  // uses.
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// Gathers six bits per character and emits a byte whenever eight are there. For "TWE" the values
// are 19, 22 and 4: after two characters 1238 >> 4 gives 77, 'M', and after the third 79236 >> 2
// ends in 97, 'a'. The two bits left over are dropped.
std::string Base64URLDecode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    // Any other character empties the whole result, including '=' padding.
    if (v < 0) return {};
    // Old bits shift out at the top of the unsigned value, which does no harm as fewer than eight
    // are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

void UseSelfSigned(SSL_CTX* ctx, const std::string& common_name) {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) Fail("make a certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The certificate is valid from now for 3600 seconds, so a context set up here serves for an
  // hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Issuer and subject are the same name, and the key signs its own certificate. Signing comes
  // last because it covers all the fields set above.
  X509_set_issuer_name(cert.get(), name);
  // The context takes its own references to the certificate and the key, so the local owners can
  // free theirs on return.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    Fail("use a self-signed certificate");
  }
}

}  // namespace tovik::test
