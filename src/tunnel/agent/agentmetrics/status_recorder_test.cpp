/*
 * Runs HTTP/2 requests against a loopback server whose handler answers through the recorder, then
 * compares what the client received with what the recorder kept. The cases share one client
 * connection, and the handler finds the current case through a pointer that is set before each
 * fetch.
 */
#include "tunnel/agent/agentmetrics/status_recorder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "net/h2/test_support.hpp"

namespace tovik::tunnel::agent::agentmetrics {
namespace {

namespace asio = boost::asio;
namespace h2 = net::h2;

TEST(StatusRecorderTest, RecordsTheLastStatusAndPassesThrough) {
  struct Case {
    std::vector<int> statuses;  // WriteHeader calls in order
    int recorded;
    int sent;  // the engine sends the first final status
  };
  // The last case separates the two values: after 201 and then 500 the recorder holds 500, while
  // the client sees 201.
  const Case cases[] = {{{}, 200, 200}, {{404}, 404, 404}, {{201, 500}, 500, 201}};
  h2::testing::LoopThread loop;
  const Case* current = nullptr;
  int recorded = 0;
  h2::testing::LoopbackServer server(loop, [&](h2::ResponseWriter& w, h2::Request&) -> asio::awaitable<Err> {
    auto rec = newStatusRecorder(w);
    rec.Header().Set("X-Seen", "yes");
    for (int s : current->statuses) rec.WriteHeader(s);
    Err err = co_await rec.Write(asio::buffer("body", 4));
    (void)rec.Flush();
    recorded = rec.Status();
    co_return err;
  });
  auto client = h2::testing::Dial(loop, server.Port());
  for (const auto& c : cases) {
    current = &c;
    auto r = loop.Run(h2::testing::Fetch(*client.conn, h2::testing::Get("/")));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.status, c.sent);
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(r.header.Get("X-Seen"), "yes");
    // Reads the value through the loop that the server was given, not directly from the test's
    // thread.
    EXPECT_EQ(loop.Call([&] { return recorded; }), c.recorded);
  }
  loop.Call([&] {
    client.conn->Close();
    return 0;
  });
}

}  // namespace
}  // namespace tovik::tunnel::agent::agentmetrics
