/*
 * Pins down the ID format through parsing, checked construction and generation, including the
 * exact error texts. Parsing tests are tables of input and expected result; generator tests use
 * the system's random source for general properties and a fixed one for an exact ID. Cases that
 * abort run as death tests, which execute the statement in a child process and match its standard
 * error, so the test program itself survives.
 */
#include "nid/nid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovik::nid {
namespace {

// Built from kPattern, so the expected messages follow the constant when the pattern changes.
const std::string kNoMatchSuffix = std::string(" does not match to ") + std::string(kPattern);

TEST(NidParseTest, AcceptsWellFormedIDs) {
  struct Case {
    const char* in;
    const char* type;
    const char* code;
    const char* weak;
    const char* reserved;
  };
  // In the last row the text after xy is "---": the first two dashes separate and the third is the
  // whole reserved part.
  const Case cases[] = {
      {"applicationtunnel-e00a1b2c3", "applicationtunnel", "e00", "a1b2c3", ""},
      {"abc-e0txy--r1", "abc", "e0t", "xy", "r1"},
      // The lazy weak ID stops at the first "--" that a valid reserved part follows.
      {"abc-e0txy--r1--r2", "abc", "e0t", "xy", "r1--r2"},
      {"abc-e0txy---", "abc", "e0t", "xy", "-"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Type.String(), c.type) << c.in;
    EXPECT_EQ(got->RoutingCode.String(), c.code) << c.in;
    EXPECT_EQ(got->WeakID.String(), c.weak) << c.in;
    EXPECT_EQ(got->Reserved.String(), c.reserved) << c.in;
    // Parsing must lose nothing: joining the parts gives back the input byte for byte.
    EXPECT_EQ(got->Serialize(), c.in);
    EXPECT_EQ(got->String(), c.in);
    EXPECT_FALSE(got->Validate());
  }
}

TEST(NidParseTest, RejectsWithExactMessages) {
  // Two kinds of failure alternate here. A bad type or routing code, a newline or a missing weak
  // ID breaks the pattern itself, while other faults surface as a bad weak ID. In "abc-e00x--y--z"
  // the shortest match gives weak ID x with reserved part y--z, and x is then refused for having
  // one character. When the text after "--" is not a valid reserved part, the weak ID swallows it,
  // dashes included.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty string"},
      {"abc-e00" + std::string(1018, 'a'), "maximum NID length exceeded"},  // 1025 bytes
      {"abc-e00a", R"(weak id "a" is invalid)"},
      {"abc-e00xy--", R"(weak id "xy--" is invalid)"},
      {"abc-e00xy-", R"(weak id "xy-" is invalid)"},
      {"abc-e00x--y--z", R"(weak id "x" is invalid)"},
      {"abc-e00xy--Zz", R"(weak id "xy--Zz" is invalid)"},
      {"abc-e00xy--abcdefghijk", R"(weak id "xy--abcdefghijk" is invalid)"},  // reserved too long
      {"Abc-e00xyz", R"(nid "Abc-e00xyz")" + kNoMatchSuffix},
      {"abc-E00xyz", R"(nid "abc-E00xyz")" + kNoMatchSuffix},
      {"abc-e00xYz", R"(weak id "xYz" is invalid)"},  // the weak-ID group takes any character
      {"ab-e00xyz", R"(nid "ab-e00xyz")" + kNoMatchSuffix},
      {"abce00xyz", R"(nid "abce00xyz")" + kNoMatchSuffix},
      {"abc-e00", R"(nid "abc-e00")" + kNoMatchSuffix},
      {"abc-e00x\ny", R"(nid "abc-e00x\ny")" + kNoMatchSuffix},
      {"abc-e00xy\n", R"(nid "abc-e00xy\n")" + kNoMatchSuffix},
      {std::string(51, 'a') + "-e00xyz", "nid \"" + std::string(51, 'a') + "-e00xyz\"" + kNoMatchSuffix},
  };
  for (const auto& [in, want] : cases) {
    auto got = Parse(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), want) << in;
  }
  // 1024 bytes passes the length check and fails on the weak ID.
  EXPECT_TRUE(Parse("abc-e00" + std::string(1017, 'a')).error().Text().starts_with("weak id "));
}

TEST(NidTest, CheckedConstructorsAndValidate) {
  EXPECT_EQ(NewType("ab").error().Text(), R"(type "ab" is invalid)");
  EXPECT_EQ(NewRoutingCode("e0").error().Text(), R"(routing code "e0" is invalid)");
  EXPECT_EQ(NewWeakID("a--b").error().Text(), R"(weak id "a--b" is invalid)");
  EXPECT_EQ(NewReserved("1a").error().Text(), R"(reserved "1a" is invalid)");
  // From here on come the edges: 50 characters is the longest type, 72 the longest weak ID, and an
  // empty reserved part is valid.
  EXPECT_EQ(NewType(std::string(50, 'a'))->String(), std::string(50, 'a'));
  EXPECT_TRUE(NewWeakID(std::string(72, 'a')).has_value());
  EXPECT_FALSE(NewWeakID(std::string(73, 'a')).has_value());
  EXPECT_TRUE(NewReserved("").has_value());

  const Nid good{Type("abc"), RoutingCode("e00"), WeakID("xy"), Reserved()};
  EXPECT_FALSE(good.Validate());
  // The first row has four bad parts and each later row repairs one more, so the messages also
  // prove the order of the checks.
  const std::pair<Nid, const char*> bad[] = {
      {Nid{Type("ab"), RoutingCode("e0"), WeakID("x"), Reserved("1")}, "type is invalid"},
      {Nid{Type("abc"), RoutingCode("e0"), WeakID("x"), Reserved("1")}, "routingCode is invalid"},
      {Nid{Type("abc"), RoutingCode("e00"), WeakID("x"), Reserved("1")}, "weak id is invalid"},
      {Nid{Type("abc"), RoutingCode("e00"), WeakID("xy"), Reserved("1")}, "reserved is invalid"},
  };
  for (const auto& [id, want] : bad) EXPECT_EQ(id.Validate().Text(), want);
}

TEST(NidGeneratorTest, GeneratedWeakIDsUseTheAlphabets) {
  auto gen = NewGenerator(Type("applicationtunnel"));
  ASSERT_TRUE(gen.has_value());
  // The output is random, so many draws are checked for properties instead of one for a value.
  for (int i = 0; i < 200; ++i) {
    const Nid id = gen->GenerateID();
    EXPECT_EQ(id.Type.String(), "applicationtunnel");
    EXPECT_EQ(id.RoutingCode.String(), "e0t");
    const std::string& weak = id.WeakID.String();
    ASSERT_EQ(weak.size(), 15u);
    EXPECT_NE(kFirstAlphabet.find(weak[0]), std::string_view::npos) << weak;
    // Not covered by the next check, which would still pass if one of these letters were added to
    // kAlphabet.
    EXPECT_EQ(weak.find_first_of("ilou"), std::string::npos) << weak;
    EXPECT_EQ(weak.find_first_not_of(kAlphabet), std::string::npos) << weak;
    // Generated IDs must satisfy the parser's rules as well and come back with an empty reserved
    // part.
    auto back = Parse(id.Serialize());
    ASSERT_TRUE(back.has_value()) << id.Serialize();
    EXPECT_EQ(*back, id);
  }
}

TEST(NidGeneratorTest, MapsBytesModuloAlphabetSize) {
  auto source = [](std::span<std::uint8_t> out) -> Err {
    // Byte 0 is 25, and 25 % 22 = 3 selects 'd'. Byte i is 64 + i, which modulo 32 is i again, so
    // bytes 1 to 14 select 1 to 9 and then a to e. A byte used without the modulo would index past
    // the alphabet.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i == 0 ? 22 + 3 : 32 * 2 + i);
    return {};
  };
  auto gen = NewGeneratorWithRoutingCodeAndRandom(Type("abc"), RoutingCode("e01"), source);
  ASSERT_TRUE(gen.has_value());
  const Nid id = gen->GenerateId();
  EXPECT_EQ(id.Serialize(), "abc-e01d123456789abcde");
}

TEST(NidGeneratorTest, ConstructorChecksAndCreate) {
  auto source = CryptoRandom();
  EXPECT_EQ(NewGenerator(Type("A")).error().Text(), R"(invalid type "A")");
  // Both arguments are invalid here; the error has to name the type.
  EXPECT_EQ(NewGeneratorWithRoutingCodeAndRandom(Type("a"), RoutingCode("x"), source).error().Text(),
            R"(invalid type "a")");
  EXPECT_EQ(NewGeneratorWithRoutingCodeAndRandom(Type("abc"), RoutingCode("x"), source).error().Text(),
            R"(invalid routing code "x")");

  const Generator gen = Type("abc").GeneratorFor(RoutingCode("u00"));
  EXPECT_EQ(gen.Create("well-known")->Serialize(), "abc-u00well-known");
  EXPECT_EQ(gen.CreateWellKnownID("ab")->Serialize(), "abc-u00ab");
  // Create words its error as "external id", unlike NewWeakID, though both apply the same rule.
  EXPECT_EQ(gen.Create("a-").error().Text(), R"(external id "a-" is invalid)");
  EXPECT_EQ(Type("abc").Generator().NidRoutingCode().String(), "e0t");
  EXPECT_EQ(RoutingCode("i00").GeneratorFor(Type("abc")).GenerateID().RoutingCode.String(), "i00");
}

TEST(NidDeathTest, FailingRandomSourceAborts) {
  auto failing = [](std::span<std::uint8_t>) -> Err { return framework::errors::Plain("entropy exhausted"); };
  // Uses the constructor directly, since the failure lies in the source and appears only when
  // GenerateID calls it.
  const Generator gen(Type("abc"), RoutingCode("e00"), failing);
  EXPECT_DEATH(gen.GenerateID(), "Can not generate random int: entropy exhausted");
}

TEST(NidDeathTest, TunnelTypeCheck) {
  EXPECT_EQ(MustValidateTunnelType().String(), "applicationtunnel");
  // The expected text contains the reason from NewType after the prefix, so both halves of the
  // message are checked.
  EXPECT_DEATH(MustValidateTunnelType("Tunnel"), R"(fqdn: invalid tunnel NID type Tunnel: type "Tunnel" is invalid)");
}

}  // namespace
}  // namespace tovik::nid
