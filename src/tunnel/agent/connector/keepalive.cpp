/*
 * Turns keep-alive settings into four setsockopt calls on a TCP descriptor. Both Apply functions
 * only find the descriptor and hand it to ApplyToDescriptor, which fills in defaults field by
 * field and stops at the first option the system rejects, leaving the earlier ones set.
 */
#include "tunnel/agent/connector/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace tovik::tunnel::agent::connector {
namespace {

// Whole seconds, rounded up, at least one.
int Seconds(std::chrono::nanoseconds d) {
  // 1500 ms gives 2 and 200 ms gives 1; Linux rejects 0 for these options.
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

Err SetOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    return framework::errors::Prefix(std::string("set keepalive: ") + what + ": ",
                                     framework::errors::FromCode(std::error_code(errno, std::system_category())));
  }
  return {};
}

}  // namespace

Err ApplyToDescriptor(int fd, const KeepAlive& ka) {
  // Zero is replaced before rounding, because Seconds would turn an unset field into 1 second.
  const int idle = Seconds(ka.Idle.count() == 0 ? kDefaultKeepAliveIdle : ka.Idle);
  const int interval = Seconds(ka.Interval.count() == 0 ? kDefaultKeepAliveInterval : ka.Interval);
  const int count = ka.Count == 0 ? kDefaultKeepAliveCount : ka.Count;
  TOVIK_RETURN_IF_ERROR(SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
  TOVIK_RETURN_IF_ERROR(SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE"));
  TOVIK_RETURN_IF_ERROR(SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL"));
  return SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count, "TCP_KEEPCNT");
}

Err Apply(boost::asio::ip::tcp::socket& conn, const KeepAlive& ka) {
  if (!conn.is_open()) return framework::errors::FromCode(boost::asio::error::bad_descriptor);
  return ApplyToDescriptor(conn.native_handle(), ka);
}

Err Apply(net::h2::Transport& conn, const KeepAlive& ka) {
  const int fd = conn.NativeHandle();
  // Unlike a closed TCP socket, a transport without a descriptor is not an error.
  if (fd < 0) return {};
  return ApplyToDescriptor(fd, ka);
}

}  // namespace tovik::tunnel::agent::connector
