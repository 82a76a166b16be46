#include "net/h2/test_support.hpp"

namespace tovik::net::h2::testing {

TestClient Dial(LoopThread& loop, std::uint16_t port, ClientConfig config) {
  tcp::socket socket(loop.io());
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  TestClient c;
  c.conn = std::make_shared<ClientConn>(NewTcpTransport(std::move(socket)), config);
  c.run = asio::co_spawn(loop.io(), c.conn->Run(), asio::use_future);
  return c;
}

void DropOnLoop(LoopThread& loop, ClientStream& s) {
  loop.Call([&] {
    ClientStream gone = std::move(s);
    return 0;
  });
}

asio::awaitable<Response> Fetch(ClientConn& conn, RequestHead head, std::string body, Headers trailers) {
  Response r;
  const bool has_body = !body.empty() || !trailers.Empty();
  auto opened = conn.OpenStream(head, !has_body);
  if (!opened) {
    r.err = opened.error();
    co_return r;
  }
  ClientStream s = std::move(*opened);
  if (has_body) {
    if ((r.err = co_await s.Write(asio::buffer(body)))) co_return r;
    if ((r.err = s.CloseSend(std::move(trailers)))) co_return r;
  }
  if ((r.err = co_await s.ReadResponse())) co_return r;
  r.status = s.Status();
  r.header = s.Header();
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = co_await s.Read(asio::buffer(buf));
    if (!n) {
      if (!framework::errors::Is(n.error(), ErrEOF())) r.err = n.error();
      break;
    }
    r.body.append(buf.data(), *n);
  }
  r.trailer = s.Trailer();
  co_return r;
}


asio::awaitable<Result<std::string>> ReadAll(Request& r) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = co_await r.Read(asio::buffer(buf));
    if (!n) {
      if (framework::errors::Is(n.error(), ErrEOF())) co_return out;
      co_return std::unexpected(n.error());
    }
    out.append(buf.data(), *n);
  }
}

}  // namespace tovik::net::h2::testing
