/*
 * Table-driven checks of the parts of the dev edge that turn text and headers into values: service
 * specs, agent announcements, verdict lines, command-line flags and the request head built for a
 * public HTTP request. Each test feeds literals to a free function and compares the result, so
 * none of them needs an executor or an agent. Error rows match a fragment of the message, which
 * leaves the rest of the wording free to change.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "tools/devedge/dev_edge.hpp"
#include "tools/devedge/edge.hpp"
#include "tools/devedge/flags.hpp"

namespace tovik::devedge {
namespace {

namespace protocol = tunnel::common::protocol;

TEST(ServiceSpecTest, Table) {
  struct Case {
    std::string_view text;
    std::optional<ServiceSpec> want;  // none: an error
  };
  // A spec without a port and one with ":0" give the same value, so 0 means that no port was asked
  // for. 65536 is one above the largest 16-bit port, and "8x" must fail as a whole instead of
  // being read as 8.
  const Case cases[] = {
      {"web=http", ServiceSpec{"web", "http", 0}},
      {"echo=tcp:18081", ServiceSpec{"echo", "tcp", 18081}},
      {"web=http:0", ServiceSpec{"web", "http", 0}},
      {"web", std::nullopt},
      {"=http", std::nullopt},
      {"web=udp", std::nullopt},
      {"web=http:", std::nullopt},
      {"web=http:65536", std::nullopt},
      {"web=http:8x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseServiceSpec(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // The expectation above doesn't end the iteration, so both sides are checked before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(AnnouncementTest, Table) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: parsed
  };
  // The first row is parsed again after the loop for its field values, so it has to stay first and
  // stay valid.
  const Case cases[] = {
      {R"({"tunnel_id":"t","agent_id":"agent-1","auth_token":"x","services":[{"name":"web","type":"http","protocol":"h1"},{"name":"echo","type":"tcp"}],"agent_version":"1.0.0"})",
       ""},
      {R"({"tunnel_id":"t","agent_id":"a","services":[]})", ""},
      {R"({"agent_id":"a"})", "announcement without tunnel_id"},
      {R"({"tunnel_id":"t"})", "announcement without agent_id"},
      {R"({"tunnel_id":"t","agent_id":"a","services":[{"name":"x","type":"udp"}]})", "unknown type"},
      {R"({"tunnel_id":"t","agent_id":"a","services":[{"type":"tcp"}]})", "bad announcement"},
      {R"({"tunnel_id":"t","agent_id":"a","services":[{"name":"","type":"tcp"}]})", "without a name"},
      {R"({"tunnel_id":1,"agent_id":"a"})", "bad announcement"},
      {R"([1,2])", "not a JSON object"},
      {R"({"tunnel_id":"t",)", "bad announcement"},
  };
  for (const Case& c : cases) {
    auto got = ParseAnnouncement(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.json << ": " << (got ? "" : got.error().Text());
    } else {
      // An assertion, because asking a successful result for its error is undefined.
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    }
  }
  auto full = ParseAnnouncement(cases[0].json);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->services.size(), 2u);
  EXPECT_EQ(full->services[1].Type, protocol::kServiceTypeTCP);
  EXPECT_EQ(full->agent_version, "1.0.0");
}

TEST(VerdictTest, OkListsEndpointsAndRejectionCarriesTheReason) {
  const std::string ok = Verdict("", {{"web", "http://127.0.0.1:1"}});
  // The exact text holds because nlohmann::json sorts object keys: "endpoint" comes before "name",
  // and "services" before "status". The newline is part of the verdict, as the agent reads up to
  // it.
  EXPECT_EQ(ok, R"({"services":[{"endpoint":"http://127.0.0.1:1","name":"web"}],"status":"ok"})"
                "\n");
  const auto rejected = nlohmann::json::parse(Verdict("invalid token", {}));
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["error"], "invalid token");
}

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    FlagsResult::Outcome outcome;
    std::string_view error;
  };
  // One and two dashes are equal, and a value may follow as "=value" or as the next argument. In
  // the last row "word" ends the flags, so the unknown "-nope" behind it is not an error. The
  // second row is parsed again below and must keep its place.
  const Case cases[] = {
      {{}, FlagsResult::Outcome::kOk, ""},
      {{"-listen", "127.0.0.1:0", "--service=web=http:8080", "-service", "echo=tcp"}, FlagsResult::Outcome::kOk, ""},
      {{"-h"}, FlagsResult::Outcome::kHelp, ""},
      {{"-nope"}, FlagsResult::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-listen"}, FlagsResult::Outcome::kError, "flag needs an argument: -listen"},
      {{"-service", "web"}, FlagsResult::Outcome::kError, "want NAME=TYPE[:PORT]"},
      {{"-metadata-port", "x"}, FlagsResult::Outcome::kError, "invalid value \"x\" for -metadata-port"},
      {{"-admin-port", "70000"}, FlagsResult::Outcome::kError, "invalid value \"70000\" for -admin-port"},
      {{"-cert", "a.pem"}, FlagsResult::Outcome::kError, "-cert and -key go together"},
      {{"-alpn", ","}, FlagsResult::Outcome::kError, "-alpn needs at least one protocol"},
      {{"---x"}, FlagsResult::Outcome::kError, "bad flag syntax"},
      {{"word", "-nope"}, FlagsResult::Outcome::kOk, ""},
  };
  for (const Case& c : cases) {
    const FlagsResult r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << (c.args.empty() ? "" : c.args[0]);
    // An empty fragment is found in every string, so for rows without an error text only the
    // outcome counts.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  const FlagsResult r = ParseFlags(cases[1].args);
  EXPECT_EQ(r.flags.listen, "127.0.0.1:0");
  ASSERT_EQ(r.flags.services.size(), 2u);
  // The parentheses keep the macro from splitting the braced initializer at its commas.
  EXPECT_EQ(r.flags.services[0], (ServiceSpec{"web", "http", 8080}));
  EXPECT_NE(Usage("tovik-devedge").find("-metadata-port int"), std::string::npos);
}

TEST(HTTPStreamHeadTest, KeepsEndToEndHeadersAndAddsTheStreamsOwn) {
  net::http::Headers in;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Host", "app.example"}, {"Connection", "keep-alive, X-Hop"}, {"X-Hop", "gone"}, {"Keep-Alive", "5"},
           {"Upgrade", "websocket"}, {"Expect", "100-continue"}, {"Te", "trailers"}, {"Zq-S", "forged"},
           {"Zq-E", "forged"}, {"X-Kept", "1"}, {"X-Kept", "2"}, {"Sec-Websocket-Key", "k"}}) {
    in.Add(name, value);
  }
  const net::h2::RequestHead head = HTTPStreamHead("GET", "app.example", "/a?b=1", in, "web", "h2");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.authority, "app.example");
  EXPECT_EQ(head.path, "/a?b=1");
  // "X-Hop" goes only because the Connection header lists it; the others go by their own names.
  for (const char* gone : {"Host", "Connection", "X-Hop", "Keep-Alive", "Upgrade", "Expect", "Zq-E"}) {
    EXPECT_FALSE(head.header.Has(gone)) << gone;
  }
  EXPECT_EQ(head.header.Values("X-Kept").size(), 2u);
  EXPECT_EQ(head.header.Get("Sec-Websocket-Key"), "k");
  EXPECT_EQ(head.header.Get("Te"), "trailers");
  // The client's forged Zq-S has to give way to the service passed as an argument.
  EXPECT_EQ(head.header.Get(protocol::kHeaderService), "web");
  EXPECT_EQ(head.header.Get(protocol::kHeaderStreamType), protocol::kStreamTypeHTTP);
  EXPECT_EQ(head.header.Get(protocol::kHeaderClientProtocol), "h2");
  // Any other TE value stays between the client and the edge.
  net::http::Headers gzip;
  gzip.Add("Te", "gzip");
  EXPECT_FALSE(HTTPStreamHead("GET", "a", "/", gzip, "web", "h1").header.Has("Te"));
}

}  // namespace
}  // namespace tovik::devedge
