#include "sdk/auth/service_account.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "framework/errors/error.hpp"
#include "sdk/auth/identity_service.hpp"

namespace tovik::sdk::auth {

namespace errors = framework::errors;

namespace {

// The largest key file read: a 16384-bit RSA key in PEM is under 13 KiB.
constexpr std::streamsize kMaxKeyFile = 64 * 1024;

Err SystemErr(std::string_view op, std::string_view path, int code) {
  const std::error_code ec(code, std::generic_category());
  return errors::Annotated(fmt::format("{} {}: {}", op, path, ec.message()), errors::FromCode(ec));
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The DER bytes of the first PEM block, or an error.
Result<std::vector<unsigned char>> FirstPEMBlock(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::unexpected(errors::Plain("private key is not PEM encoded"));
  }
  std::vector<unsigned char> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return der;
}

}  // namespace

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

int PrivateKey::Bits() const { return EVP_PKEY_get_bits(key_); }

Result<std::shared_ptr<const PrivateKey>> ParseRSAPrivateKey(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return std::unexpected(der.error());
  const long len = static_cast<long>(der->size());
  // PKCS #1 first, then PKCS #8.
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (key == nullptr) {
    p = der->data();
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len); info != nullptr) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  if (key == nullptr) {
    // Some other private key in its own format says what it is.
    p = der->data();
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  }
  OPENSSL_cleanse(der->data(), der->size());
  ERR_clear_error();
  if (key == nullptr) {
    return std::unexpected(errors::Plain("private key does not parse as a PKCS #1 or PKCS #8 key"));
  }
  auto owned = std::make_shared<const PrivateKey>(key);
  if (!EVP_PKEY_is_a(key, "RSA")) {
    const char* type = EVP_PKEY_get0_type_name(key);
    return std::unexpected(
        errors::Plain(fmt::format("private key is not an RSA key ({})", type == nullptr ? "unknown" : type)));
  }
  if (owned->Bits() < kMinRSAKeyBits) {
    return std::unexpected(errors::Plain(
        fmt::format("RSA private key is too short: {} bits, at least {} needed", owned->Bits(), kMinRSAKeyBits)));
  }
  return owned;
}

Result<std::string> ExpandHome(std::string_view path) {
  if (path == "~") return std::unexpected(errors::Plain("invalid path '~'"));
  if (!path.starts_with("~/")) return std::string(path);
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return std::unexpected(errors::Plain("cannot find the user's home directory"));
    }
    home = found->pw_dir;
  }
  return home + std::string(path.substr(1));
}

Result<ServiceAccount> ReadServiceAccountFile(std::string_view path, std::string public_key_id,
                                              std::string service_account_id) {
  auto expanded = ExpandHome(path);
  if (!expanded) return std::unexpected(expanded.error());
  char resolved[PATH_MAX];
  if (realpath(expanded->c_str(), resolved) == nullptr) return std::unexpected(SystemErr("open", *expanded, errno));
  struct stat st{};
  if (stat(resolved, &st) != 0) return std::unexpected(SystemErr("stat", resolved, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::Plain(fmt::format("read {}: not a regular file", resolved)));
  if (st.st_size > kMaxKeyFile) {
    return std::unexpected(errors::Plain(fmt::format("read {}: larger than {} bytes", resolved, kMaxKeyFile)));
  }
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return std::unexpected(SystemErr("open", resolved, errno == 0 ? EACCES : errno));
  std::string pem(static_cast<std::size_t>(st.st_size), '\0');
  in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
  if (in.bad()) return std::unexpected(SystemErr("read", resolved, errno == 0 ? EIO : errno));
  pem.resize(static_cast<std::size_t>(in.gcount()));
  auto key = ParseRSAPrivateKey(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) return std::unexpected(key.error());
  return ServiceAccount{std::move(*key), std::move(public_key_id), std::move(service_account_id)};
}

Result<std::string> SignJWT(const ServiceAccount& sa, std::string_view audience, Instant now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto iat = duration_cast<seconds>(now.time_since_epoch()).count();
  const auto exp = duration_cast<seconds>((now + kJWTLifetime).time_since_epoch()).count();
  nlohmann::ordered_json header{{"alg", "RS256"}, {"kid", sa.PublicKeyID}, {"typ", "JWT"}};
  nlohmann::ordered_json claims{{"iss", sa.ServiceAccountID},
                                {"sub", sa.ServiceAccountID},
                                {"aud", nlohmann::json::array({std::string(audience)})},
                                {"exp", exp},
                                {"iat", iat}};
  std::string input = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
  if (sa.Key == nullptr) return std::unexpected(errors::Plain("sign JWT: no private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  std::string sig;
  bool ok = md != nullptr && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, sa.Key->Get()) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  if (!ok) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
    return std::unexpected(errors::Plain(fmt::format("sign JWT: {}", buf)));
  }
  return input + "." + Base64URL(sig);
}

ServiceAccountExchangeTokenRequester::ServiceAccountExchangeTokenRequester(std::shared_ptr<ServiceAccountReader> account,
                                                                           NowFunc now)
    : account_(std::move(account)), now_(now ? std::move(now) : NowFunc([] { return WallClock::now(); })) {}

Result<ExchangeTokenRequest> ServiceAccountExchangeTokenRequester::GetExchangeTokenRequest() const {
  auto sa = account_->GetServiceAccount();
  if (!sa) return std::unexpected(sa.error());
  auto jwt = SignJWT(*sa, kTokenServiceAudience, now_());
  if (!jwt) return std::unexpected(jwt.error());
  return ExchangeTokenRequest{
      .GrantType = std::string(kGrantTypeTokenExchange),
      .RequestedTokenType = std::string(kTokenTypeAccessToken),
      .SubjectToken = std::move(*jwt),
      .SubjectTokenType = std::string(kTokenTypeJWT),
  };
}

}  // namespace tovik::sdk::auth
