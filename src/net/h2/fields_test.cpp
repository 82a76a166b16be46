#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include "net/http/headers.hpp"

namespace tovik::net::h2 {
namespace {

// The engine drops field values its peer would refuse: every byte value,
// at every place of values of 1 to 20 bytes, is judged as nghttp2 judges
// it.
TEST(HeaderValues, ValidExactlyWhenNghttp2SaysSo) {
  const auto nghttp2_says = [](const std::string& v) {
    return nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()) != 0;
  };
  for (std::size_t len = 1; len <= 20; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string v(len, 'a');
        v[at] = static_cast<char>(c);
        ASSERT_EQ(http::IsValidHeaderValue(v), nghttp2_says(v)) << "byte " << c << " at " << at << " of " << len;
      }
    }
  }
  for (const std::string v : {"", "text/html; charset=utf-8", "a\tb c", "caf\xc3\xa9 \xff", "line\r\nX-Injected: 1"}) {
    EXPECT_EQ(http::IsValidHeaderValue(v), nghttp2_says(v)) << v;
  }
}

}  // namespace
}  // namespace tovik::net::h2
