#pragma once

// The dev edge's command line, in the agent's style: single-dash options
// (-name value, -name=value, --name), parsing stops at the first word that
// is not an option or after "--"; -h prints the option list.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/flags/flags.hpp"
#include "tools/devedge/dev_edge.hpp"

namespace tovik::devedge {

struct Flags {
  std::string listen = "127.0.0.1:18443";
  std::vector<std::string> alpn = {"tovik2", "h2"};
  std::string cert_file;
  std::string key_file;
  std::string cert_out = "tovik-devedge.crt";
  std::string public_address = "127.0.0.1";
  std::vector<ServiceSpec> services;
  std::string token_file;
  std::optional<std::uint16_t> metadata_port;
  std::optional<std::uint16_t> admin_port;
  std::string state_file;
  std::string log_level = "info";
  std::string log_format = "color";
};

using FlagsResult = framework::flags::Parsed<Flags>;

// Parses the words after the program name.
FlagsResult ParseFlags(std::span<const std::string_view> args);

// "Usage of <program>:" followed by the option list.
std::string Usage(std::string_view program);

}  // namespace tovik::devedge
