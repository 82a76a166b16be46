/*
 * Covers the shared protocol vocabulary in two ways. Path parsing, header classification and the
 * JSON forms are called directly and compared with tables or literal strings. The error replies go
 * through a real HTTP/2 server and client on loopback, so the checks see the headers and body as
 * they arrive rather than as the handler set them.
 */
#include "tunnel/common/protocol/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/h2/test_support.hpp"
#include "tunnel/common/protocol/reply.hpp"

namespace tovik::tunnel::common::protocol {
namespace {

TEST(Protocol, StreamIDFromPath) {
  // Only one leading prefix is cut, so "/tcp/tcp/x" keeps its second "tcp/"; "/tcp" lacks the
  // final slash and is taken whole.
  const std::pair<const char*, const char*> cases[] = {
      {"/tcp/s1", "s1"}, {"/tcp/", ""}, {"/abc", "/abc"}, {"/tcp/tcp/x", "tcp/x"}, {"/tcp", "/tcp"}, {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(StreamIDFromPath(path), want) << path;
}

TEST(Protocol, HeaderSets) {
  EXPECT_EQ(HopByHopHeaders().size(), 8u);
  EXPECT_EQ(HopByHopHeaders()[1], "Keep-Alive");
  const std::pair<const char*, bool> hop[] = {
      {"proxy-connection", false}, {"TRANSFER-ENCODING", true}, {"te", true}, {"Trailer", true},
      {"upgrade", true},           {"Content-Type", false},     {"keep-alive", true},
      {"Proxy-Authorization", true}, {"tf", false},             {"t e", false},
  };
  for (const auto& [name, want] : hop) EXPECT_EQ(IsHopByHopHeader(name), want) << name;

  // Three characters are enough, so "zq-" counts. A space makes a name invalid, which leaves it
  // without a canonical form: "zq-bad name" is refused, while "Zq-bad name" already has the exact
  // prefix and passes.
  const std::pair<const char*, bool> internal[] = {
      {"zq-s", true}, {"ZQ-S", true}, {"Zq-Trace", true}, {"zq-", true}, {"Zq", false}, {"Zqx-A", false},
      {"xZq-a", false}, {"zq-bad name", false}, {"Zq-bad name", true},
  };
  for (const auto& [name, want] : internal) EXPECT_EQ(IsInternalHeader(name), want) << name;

  EXPECT_TRUE(IsAgentProtocol("tovik2"));
  EXPECT_TRUE(IsAgentProtocol("h2"));
  // ALPN names are compared exactly, unlike header names.
  EXPECT_FALSE(IsAgentProtocol("H2"));
  EXPECT_FALSE(IsAgentProtocol("http/1.1"));
  EXPECT_FALSE(IsAgentProtocol(""));
  // The letter after the hyphen is capitalised too, so the constant "Zq-t" and the "Zq-E" lookups
  // below rely on canonical comparison.
  EXPECT_EQ(CanonicalHeaderKey("zq-t"), "Zq-T");
}

TEST(Protocol, ServiceJSON) {
  nlohmann::json j = Service{"web", kServiceTypeHTTP, {}};
  EXPECT_EQ(j.dump(), R"({"name":"web","type":"http"})");
  j = Service{"web", kServiceTypeHTTP, {"h2c"}};
  // nlohmann's default object sorts its keys, so "protocol" lands between the others although
  // to_json adds it last.
  EXPECT_EQ(j.dump(), R"({"name":"web","protocol":"h2c","type":"http"})");
  EXPECT_EQ(j.get<Service>(), (Service{"web", kServiceTypeHTTP, {"h2c"}}));
  auto e = nlohmann::json::parse(R"({"name":"db","endpoint":"db.example:7000"})").get<ServiceEndpoint>();
  EXPECT_EQ(e, (ServiceEndpoint{"db", "db.example:7000"}));
  EXPECT_EQ(AgentVersion, "1.0.0");
}

TEST(Protocol, ErrorRepliesOnARealStream) {
  using namespace net::h2;
  using namespace net::h2::testing;
  LoopThread loop;
  LoopbackServer server(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    // Planted before every reply: a length of 99 would contradict the 18 bytes of "service not
    // found\n", so the reply has to remove it.
    w.Header().Set("Content-Length", "99");
    // An earlier code that the origin replies must replace, not add to.
    w.Header().Set(kHeaderOriginError, "stale");
    if (r.Path() == "/notfound") co_return co_await writeServiceNotFound(w);
    if (r.Path() == "/unreachable") co_return co_await writeOriginUnreachable(w);
    // WriteError leaves Zq-e alone, so without this the plain reply would carry "stale".
    w.Header().Del(kHeaderOriginError);
    co_return co_await WriteError(w, 400, kMsgMissingStreamID);
  });
  auto client = Dial(loop, server.Port());
  struct Case {
    const char* path;
    int status;
    const char* code;
    std::string body;
  };
  const Case cases[] = {
      {"/notfound", 404, "service_not_found", "service not found\n"},
      {"/unreachable", 502, "origin_unreachable", "failed to connect to local service\n"},
      {"/plain", 400, "", "missing stream ID\n"},
  };
  for (const auto& c : cases) {
    Response r = loop.Run(Fetch(*client.conn, Get(c.path)));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header.Get("Zq-E"), c.code) << c.path;
    // Counting the values catches a code that was appended beside "stale", which Get alone might
    // not show.
    EXPECT_EQ(r.header.Values("Zq-E").size(), std::string(c.code).empty() ? 0u : 1u);
    EXPECT_FALSE(r.header.Has("Content-Length")) << c.path;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace tovik::tunnel::common::protocol
