// Fuzz target: the metadata service's token answer and the token masking.
// Besides not crashing: an error always has a text, and a decoded token's
// masked form always marks what it hid.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/auth/imds.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "token answer fuzz: %s for input \"%.*s\"\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = tovik::sdk::auth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = auth::DecodeTokenAnswer(text);
  if (!token) {
    if (token.error().Text().empty()) Fail("an error without text", text);
    return 0;
  }
  const std::string masked = auth::Sanitize(token->Token);
  if (token->NotEmpty() && masked.find("**") == std::string::npos) Fail("nothing masked", text);
  (void)token->String(auth::WallClock::now());
  (void)auth::Sanitize(text);
  return 0;
}
