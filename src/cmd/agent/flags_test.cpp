/*
 * Checks the agent's command line through ParseFlags and Usage: accepted spellings of -config, the
 * help words, the exact error texts and the usage layout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cmd/agent/flags.hpp"

namespace tovik::cmd::agent {
namespace {

using Outcome = FlagsResult::Outcome;

// Every case compares all three parts of the result, so an error case also proves that config
// stayed empty and a good one that no error text was set.
TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {{}, Outcome::kOk, "", ""},
      {{"-config", "a.yaml"}, Outcome::kOk, "a.yaml", ""},
      {{"--config", "a.yaml"}, Outcome::kOk, "a.yaml", ""},
      {{"-config=a.yaml"}, Outcome::kOk, "a.yaml", ""},
      {{"--config="}, Outcome::kOk, "", ""},
      {{"-config", "-x"}, Outcome::kOk, "-x", ""},  // a value may start with a dash
      {{"-config", "a", "extra", "-nope"}, Outcome::kOk, "a", ""},  // words after the options are ignored
      {{"--", "-nope"}, Outcome::kOk, "", ""},
      {{"-h"}, Outcome::kHelp, "", ""},
      {{"-help"}, Outcome::kHelp, "", ""},
      {{"--help"}, Outcome::kHelp, "", ""},
      {{"-nope"}, Outcome::kError, "", "flag provided but not defined: -nope"},
      {{"-config"}, Outcome::kError, "", "flag needs an argument: -config"},
      {{"---config", "a"}, Outcome::kError, "", "bad flag syntax: ---config"},
      {{"-=x"}, Outcome::kError, "", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const auto r = ParseFlags(c.args);
    // Failures are labelled with the first word only; the empty command line has none and needs a
    // substitute, since c.args[0] would be out of range.
    const std::string label = c.args.empty() ? "(none)" : std::string(c.args[0]);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.flags.config, c.config) << label;
    EXPECT_EQ(r.error, c.error) << label;
  }
}

TEST(FlagsTest, UsageText) {
  // The description sits on its own line after four spaces and a tab.
  EXPECT_EQ(Usage("tovik-agent"), "Usage of tovik-agent:\n  -config string\n    \tpath to config file\n");
}

}  // namespace
}  // namespace tovik::cmd::agent
