#include "net/http/headers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace tovik::net::http {
namespace {

// A lookup by a compiled-in name must find what the same lookup by text finds.
void ExpectKeysAgree(const Headers& h, const std::string& where) {
  static constexpr HeaderName kKeys[] = {kHeaderContentLength, kHeaderHost,          kHeaderCookie,
                                         kHeaderConnection,    kHeaderUserAgent,     kHeaderTe,
                                         HeaderName{"Date"},   HeaderName{"zq-s"},   HeaderName{"ETAG"},
                                         HeaderName{"Zq-T"},   kHeaderXForwardedHost};
  for (const HeaderName& key : kKeys) {
    EXPECT_EQ(h.Has(key), h.Has(key.View())) << where << " " << key.View();
    EXPECT_EQ(h.Get(key), h.Get(key.View())) << where << " " << key.View();
    EXPECT_EQ(h.Values(key).size(), h.Values(key.View()).size()) << where << " " << key.View();
  }
}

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

// Names as HTTP/2 carries them (lower case) take the same keys as any other
// spelling, whether the table knows them or not.
TEST(Headers, LowerCaseNamesTakeTheirCanonicalKeys) {
  struct Case {
    const char* lower;
    const char* canonical;
    bool known;
  };
  const Case cases[] = {
      {"content-type", "Content-Type", true},   {"te", "Te", true},
      {"www-authenticate", "Www-Authenticate", true},
      {"access-control-allow-credentials", "Access-Control-Allow-Credentials", true},
      {"zq-s", "Zq-S", true},                   {"x-custom-thing", "X-Custom-Thing", false},
      {"content-typ", "Content-Typ", false},    {"a", "A", false},
  };
  for (const Case& c : cases) {
    Headers h;
    h.AddLower(c.lower, "1");
    h.Add(c.canonical, "2");
    ASSERT_EQ(h.Size(), 1u) << c.lower;
    EXPECT_EQ(h.begin()->name, c.canonical);
    EXPECT_EQ(h.Values(c.lower).size(), 2u) << c.lower;
    EXPECT_EQ(h.begin()->KnownLower(), c.known ? c.lower : "") << c.canonical;
    // Any other spelling finds the same key.
    std::string upper = c.lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    h.AddLower(upper, "3");
    EXPECT_EQ(h.Size(), 1u) << upper;
  }
  // An entry made outside a map looks its name up when asked.
  EXPECT_EQ((Headers::Entry{.name = "Content-Type", .values = {"x"}}.KnownLower()), "content-type");
  EXPECT_EQ((Headers::Entry{.name = "X-Other", .values = {"x"}}.KnownLower()), "");
}

// Spare entries keep their names from one use to the next, and moves trade
// storage between maps: whatever a map reuses, each entry's name and its
// lower-case form stay those of the name added.
TEST(Headers, ReusedAndTradedStorageKeepsEveryNameRight) {
  const std::vector<std::vector<std::string>> rounds = {
      {"content-type", "date", "x-a", "server"},
      {"date", "access-control-allow-origin", "etag", "x-b", "server"},
      {"x-a", "CONTENT-LENGTH", "zq-s", "content-type", "connection", "TE"},
      {"transfer-encoding", "keep-alive", "x-upgrade", "Upgrade", "proxy-authorization"},
      {"server", "x-long-name-" + std::string(30, 'n'), "Date"},
      {"etag"},
  };
  auto check = [](const Headers& h, const std::vector<std::string>& names, const char* where) {
    std::vector<std::string> got, want;
    for (const auto& e : h) {
      got.push_back(e.name);
      Headers fresh;  // looks the name up from nothing
      fresh.Add(e.name, "x");
      EXPECT_EQ(e.KnownLower(), fresh.begin()->KnownLower()) << where << " " << e.name;
      EXPECT_EQ(e.IsHopByHop(), IsHopByHopHeader(e.name)) << where << " " << e.name;
    }
    for (const auto& n : names) {
      want.push_back(CanonicalHeaderKey(n));
      EXPECT_TRUE(h.Has(n)) << where << " " << n;
    }
    EXPECT_EQ(got, want) << where;
    EXPECT_FALSE(h.Has("Location")) << where;
    ExpectKeysAgree(h, where);
  };
  Headers a, b;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < 2 * rounds.size(); ++r) {
      const auto& names = rounds[r / 2];  // each round twice: the second reuses what the first left
      a.Clear();
      // Values longer than a short string's own storage make the moves
      // exchange storage instead of copying.
      for (const auto& n : names) a.AddLower(n, std::string(20 + n.size(), 'v'));
      check(a, names, "filled");
      b.Clear();
      a.MoveInto(b, [](const Headers::Entry&) { return true; });
      check(b, names, "moved");
      for (const auto& n : names) EXPECT_EQ(b.Get(n), std::string(20 + n.size(), 'v')) << n;
    }
  }
  // A map moved from is empty and takes names again.
  Headers c = std::move(b);
  EXPECT_TRUE(b.Empty());
  EXPECT_FALSE(b.Has("Etag"));
  b.AddLower("etag", "e");
  EXPECT_EQ(b.Get("ETag"), "e");
  EXPECT_EQ(c.Get("etag"), std::string(24, 'v'));
}

TEST(Headers, MovedEntriesMergeAndTheSourceIsLeftEmpty) {
  Headers src;
  src.Add("x-a", "1");
  src.Add("Connection", "close");
  src.Add("x-b", std::string(40, 'b'));  // a value outside the string's own storage
  Headers dst;
  dst.Add("x-spare", "s");
  dst.Clear();  // a spare entry, whose storage the move takes in exchange
  dst.Add("X-A", "0");
  src.MoveInto(dst, [](const Headers::Entry& e) { return e.name != "Connection"; });
  EXPECT_TRUE(src.Empty());
  EXPECT_EQ(std::vector<std::string>(dst.Values("x-a").begin(), dst.Values("x-a").end()),
            (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(dst.Get("x-b"), std::string(40, 'b'));
  EXPECT_FALSE(dst.Has("Connection"));
  EXPECT_EQ(dst.Size(), 2u);
  // The source is usable again, and so is the destination past its index.
  src.Add("x-c", "c");
  for (int i = 0; i < 40; ++i) src.Add("x-h" + std::to_string(i), std::to_string(i));
  src.MoveInto(dst, [](const Headers::Entry&) { return true; });
  EXPECT_EQ(dst.Get("X-C"), "c");
  EXPECT_EQ(dst.Get("x-h39"), "39");
  EXPECT_EQ(dst.Size(), 43u);
}

TEST(Headers, DelIfDropsInOnePassAndKeepsTheOrder) {
  for (int names : {5, 40}) {  // scanned, and indexed
    Headers h;
    for (int i = 0; i < names; ++i) h.Add("x-" + std::to_string(i), std::to_string(i));
    h.DelIf([](const Headers::Entry& e) { return e.name.back() == '1' || e.name.back() == '3'; });
    std::vector<std::string> left;
    for (const auto& e : h) left.push_back(e.name);
    std::vector<std::string> want;
    for (int i = 0; i < names; ++i) {
      if (i % 10 != 1 && i % 10 != 3) want.push_back("X-" + std::to_string(i));
    }
    EXPECT_EQ(left, want);
    EXPECT_FALSE(h.Has("x-1"));
    EXPECT_EQ(h.Get("x-4"), "4");
    h.Add("x-new", "n");  // into a spare entry left by the drop
    EXPECT_EQ(h.Get("X-New"), "n");
  }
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

TEST(Headers, CompiledInNamesFindWhatTheirTextFinds) {
  Headers h;
  ExpectKeysAgree(h, "empty");
  h.Add("content-length", "1");
  h.AddLower("zq-s", "web");
  h.Add("HOST", "a.example");
  h.Add("Cookie", "a=1");
  h.Add("cookie", "b=2");
  h.Add("x-zq-s", "not it");
  ExpectKeysAgree(h, "added");
  EXPECT_EQ(h.Get(HeaderName{"Zq-s"}), "web");
  EXPECT_EQ(h.Values(kHeaderCookie).size(), 2u);
  h.Set(kHeaderContentLength, "2");
  h.Set(kHeaderUserAgent, "agent");
  h.Del("Host");
  h.DelIf([](const Headers::Entry& e) { return e.name == "Cookie"; });
  ExpectKeysAgree(h, "changed");
  EXPECT_EQ(h.Get(kHeaderContentLength), "2");
  EXPECT_FALSE(h.Has(kHeaderHost));
  EXPECT_FALSE(h.Has(kHeaderCookie));
  // Past the index threshold.
  for (int i = 0; i < 40; ++i) h.Add("x-h" + std::to_string(i), "v");
  h.Add("te", "trailers");
  ExpectKeysAgree(h, "indexed");
  EXPECT_EQ(h.Get(kHeaderTe), "trailers");
  h.Clear();
  h.Add("Date", "d");
  ExpectKeysAgree(h, "reused");
  EXPECT_FALSE(h.Has(kHeaderTe));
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
