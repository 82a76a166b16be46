/*
 * Checks the registry's lookup and listing rules, then the conversion from the agent's
 * configuration, through the public functions alone.
 */
#include "tunnel/agent/service/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovik::tunnel::agent::service {
namespace {

using common::protocol::ServiceType;

TEST(RegistryTest, LookupIsExactAndTheLaterDuplicateWins) {
  auto reg = NewRegistry({
      {.Name = "db", .Target = "127.0.0.1:1", .Type = ServiceType{"tcp"}},
      {.Name = "web", .Target = "127.0.0.1:2", .Type = ServiceType{"http"}},
      {.Name = "db", .Target = "127.0.0.1:3", .Type = ServiceType{"tcp"}},
  });
  auto [db, ok] = reg->Lookup("db");
  ASSERT_TRUE(ok);
  // Port 3 comes from the last "db" entry; port 1 would mean the first had been kept.
  EXPECT_EQ(db.Target, "127.0.0.1:3");
  // Near misses in case, trailing space and emptiness: names are neither trimmed nor folded.
  for (const char* miss : {"DB", "db ", "", "x"}) {
    auto [e, found] = reg->Lookup(miss);
    EXPECT_FALSE(found) << miss;
    EXPECT_EQ(e, Config{});
  }
  auto list = reg->List();
  // Three entries went in under two names.
  ASSERT_EQ(list.size(), 2u);
  list.clear();  // the caller's own copy
  EXPECT_EQ(reg->List().size(), 2u);
}

TEST(RegistryTest, EntriesFromTheConfiguration) {
  struct Case {
    std::string host_header;
    bool rewrite;
  };
  // Just the exact lower-case word switches rewriting on; "Rewrite", an empty value and other
  // words leave it off, without an error.
  for (const Case& c : {Case{"rewrite", true}, Case{"Rewrite", false}, Case{"", false}, Case{"keep", false}}) {
    auto entries = FromAgentConfig({{.Name = "web", .Target = "localhost:80", .Type = "http", .Protocol = "h2",
                                     .HostHeader = c.host_header}});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].RewriteHostHeader, c.rewrite) << c.host_header;
    EXPECT_EQ(entries[0].Name, "web");
    EXPECT_EQ(entries[0].Target, "localhost:80");
    EXPECT_EQ(entries[0].Type.String(), "http");
    EXPECT_EQ(entries[0].Protocol.String(), "h2");
  }
}

}  // namespace
}  // namespace tovik::tunnel::agent::service
