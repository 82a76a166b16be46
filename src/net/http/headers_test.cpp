#include "net/http/headers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tovik::net::http {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-host", "X-Forwarded-Host"},
      {"zq-t", "Zq-T"},
      {"te", "Te"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"Trailer:grpc-status", "Trailer:grpc-status"},  // not a valid name: kept
      {"bad header", "bad header"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, LookupIgnoresCaseAndKeepsValueOrder) {
  Headers h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Add("Trailer:x-sum", "t");
  EXPECT_EQ(h.Get("x-a"), "1");
  ASSERT_EQ(h.Values("X-a").size(), 2u);
  EXPECT_EQ(h.Values("X-a")[1], "2");
  // A value taken from the map itself survives the values growing.
  h.Add("x-a", h.Values("x-a")[1]);
  h.Add("x-a", h.Get("x-a"));
  EXPECT_EQ(std::vector<std::string>(h.Values("x-a").begin(), h.Values("x-a").end()),
            (std::vector<std::string>{"1", "2", "2", "1"}));
  h.Set("x-a", h.Values("x-a")[1]);
  EXPECT_EQ(h.Get("x-a"), "2");
  h.Add("x-a", "2");
  EXPECT_EQ(h.begin()->name, "X-A");
  EXPECT_TRUE(h.Has("Trailer:x-sum"));
  EXPECT_FALSE(h.Has("trailer:x-sum"));  // invalid names match only themselves
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("x-a").size(), 1u);
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Size(), 1u);

  // An invalid name and a value taken from the map itself while a new entry
  // moves the others (the first insert makes room for 12).
  Headers g;
  g.Add("x-v", "bad name");
  for (int i = 0; i < 11; ++i) g.Add("x-" + std::to_string(i), "v");
  g.Add(g.Get("x-v"), g.Get("x-v"));
  EXPECT_EQ(g.Get("bad name"), "bad name");
  EXPECT_EQ(g.Size(), 13u);
}

TEST(Headers, EntriesOfAnotherMapMergeByCanonicalName) {
  Headers src;
  src.Add("x-a", "1");
  src.Add("X-A", "2");
  src.Add("Trailer:x-sum", "t");
  Headers dst;
  dst.Add("x-a", "0");
  dst.Add("trailer:x-sum", "other");  // invalid: a key of its own
  for (const auto& e : src) dst.Add(e);
  EXPECT_EQ(std::vector<std::string>(dst.Values("x-a").begin(), dst.Values("x-a").end()),
            (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(dst.Get("Trailer:x-sum"), "t");
  EXPECT_EQ(dst.Get("trailer:x-sum"), "other");
  EXPECT_EQ(dst.Size(), 3u);
  // Into a cleared map, whose spare entries are reused, and past the index.
  dst.Clear();
  for (const auto& e : src) dst.Add(e);
  EXPECT_EQ(dst.Values("X-A").size(), 2u);
  for (int i = 0; i < 40; ++i) src.Add("x-h" + std::to_string(i), std::to_string(i));
  for (const auto& e : src) dst.Add(e);
  EXPECT_EQ(dst.Values("X-A").size(), 4u);
  EXPECT_EQ(dst.Get("X-H39"), "39");
  EXPECT_EQ(dst.Size(), 42u);
}

TEST(Headers, ConnectionTokens) {
  struct Case {
    std::vector<const char*> values;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {{"Close, x-a,, UPGRADE"}, {"X-A", "Upgrade"}},
      {{"keep-alive", " x-b ,\tx-c"}, {"X-B", "X-C"}},
      {{",,"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const char* v : c.values) h.Add("connection", v);
    EXPECT_EQ(ConnectionHeaderTokens(h), c.want) << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST(Headers, ManyNamesStayConsistentPastTheIndexThreshold) {
  Headers h;
  for (int i = 0; i < 100; ++i) h.Add("x-h" + std::to_string(i), std::to_string(i));
  h.Add("X-H7", "again");
  h.Del("x-h3");
  EXPECT_FALSE(h.Has("X-H3"));
  ASSERT_EQ(h.Values("x-h7").size(), 2u);
  EXPECT_EQ(h.Values("x-h7")[1], "again");
  EXPECT_EQ(h.Get("x-h99"), "99");
  EXPECT_EQ(h.Size(), 99u);
}

}  // namespace
}  // namespace tovik::net::http
