#pragma once

// The agent's command line: one option, -config PATH (also --config and
// -config=PATH). Parsing follows the conventional single-dash syntax: it
// stops at the first word that is not an option or after "--", and words
// after the options are ignored.
//
// Thread safety: pure functions.

#include <span>
#include <string>
#include <string_view>

#include "framework/flags/flags.hpp"

namespace tovik::cmd::agent {

struct Flags {
  std::string config;  // empty: the default search list is used
};

using FlagsResult = framework::flags::Parsed<Flags>;

// Parses the words after the program name.
FlagsResult ParseFlags(std::span<const std::string_view> args);

// "Usage of <program>:" followed by the option list.
std::string Usage(std::string_view program);

}  // namespace tovik::cmd::agent
