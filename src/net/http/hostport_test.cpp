/*
 * Checks splitting, joining and port parsing through tables of inputs, each row giving either the
 * expected parts or the expected error. Error texts are compared in full, so a change of wording
 * in the implementation fails here too. The ASSERT checks guard the access to a result's value or
 * error that follows them, and end the whole test at the first row that fails.
 */
#include "net/http/hostport.hpp"

#include <gtest/gtest.h>

namespace tovik::net::http {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error is expected, `why` ends its text
    const char* port;
    const char* why;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", nullptr},
      {"127.0.0.1:0", "127.0.0.1", "0", nullptr},
      {"[::1]:8443", "::1", "8443", nullptr},
      {"[fe80::1%eth0]:http", "fe80::1%eth0", "http", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"[]:1", "", "1", nullptr},
      {"edge.example.com", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "unexpected ']' in address"},
      {"[a]:8]0", nullptr, nullptr, "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    // A null host marks an error row; an empty one can't, since ":80" splits into an empty host.
    if (c.host != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, (HostPort{c.host, c.port})) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), std::string("address ") + c.in + ": " + c.why);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("localhost", "29147"), "localhost:29147");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  // Splitting drops the brackets and joining restores them because the host holds a colon. "[]:1"
  // would not survive the round trip: its empty host joins as ":1".
  for (const char* addr : {"[::1]:443", "10.0.0.1:8080", ":0"}) {
    auto hp = SplitHostPort(addr);
    ASSERT_TRUE(hp.has_value());
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), addr);
  }
}

TEST(ParsePort, Table) {
  // A want of -1 marks an error row, as no port is negative. "65536" has an allowed length and
  // fails on range, while "123456" fails on length alone.
  const std::pair<const char*, int> cases[] = {
      {"0", 0}, {"80", 80}, {"65535", 65535}, {"00080", 80},
      {"65536", -1}, {"", -1}, {"-1", -1}, {"http", -1}, {"8o", -1}, {"123456", -1},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParsePort(in);
    if (want < 0) {
      ASSERT_FALSE(got.has_value()) << in;
      EXPECT_EQ(got.error().Text(), std::string("invalid port \"") + in + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << in;
      EXPECT_EQ(*got, want) << in;
    }
  }
}

}  // namespace
}  // namespace tovik::net::http
