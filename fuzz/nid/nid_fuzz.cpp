// Fuzz target: the resource ID parser. Besides not crashing, a text that
// parses must be canonical: its parts are valid, it serializes back to the
// same text, and the generator of its type and routing code recreates it
// from its weak ID.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nid/nid.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "nid fuzz: %s for input \"%.*s\"\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nid = tovik::nid;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = nid::Parse(text);
  if (!id) {
    if (id.error().Text().empty()) Fail("an error without text", text);
    return 0;
  }
  if (id->Validate()) Fail("a parsed ID that does not validate", text);
  if (id->Serialize() != text) Fail("a parsed ID that serializes differently", text);
  auto again = nid::Parse(id->Serialize());
  if (!again || !(*again == *id)) Fail("a serialized ID that parses differently", text);
  if (id->Reserved.String().empty()) {
    auto gen = nid::NewGeneratorWithRoutingCodeAndRandom(id->Type, id->RoutingCode, nid::CryptoRandom());
    if (!gen) Fail("no generator for a parsed type and routing code", text);
    auto made = gen->Create(id->WeakID.String());
    if (!made || !(*made == *id)) Fail("a generator that recreates the ID differently", text);
  }
  return 0;
}
