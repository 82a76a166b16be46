#include "net/h2/test_support.hpp"

namespace tovik::net::h2::testing {

LoopThread::LoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  guard_.reset();
  io_.stop();
  thread_.join();
}

void LoopThread::Run(asio::awaitable<void> task, std::chrono::seconds cap) {
  auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
  // The cap bounds only this wait: the task stays on the loop, so what it refers to must outlive
  // it. Calling Run on the loop thread would block the task it waits for.
  if (f.wait_for(cap) != std::future_status::ready) throw std::runtime_error("task did not finish within the cap");
  f.get();
}

// The timer does not expire by itself. Open cancels it, which releases all current waiters, and
// later Waits return at once because open_ stays true.
Gate::Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> Gate::Wait() {
  while (!open_) co_await timer_.async_wait(kTuple);
}

void Gate::Open() {
  asio::post(timer_.get_executor(), [this] {
    open_ = true;
    timer_.cancel();
  });
}

LoopbackServer::LoopbackServer(LoopThread& loop, Handler handler, Settings config)
    : loop_(loop), acceptor_(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      handler_(std::move(handler)), config_(config) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(loop_.io(), AcceptLoop(), [this](std::exception_ptr) {
    std::lock_guard lock(mu_);
    accept_done_ = true;
    cv_.notify_all();
  });
}

LoopbackServer::~LoopbackServer() {
  // Posted so that the acceptor is closed on the loop thread. That fails the pending accept and
  // ends AcceptLoop; the wait below keeps this object alive for completion handlers that still use
  // it.
  asio::post(loop_.io(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : conns_) c.conn->Close();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 30s, [this] {
    if (!accept_done_) return false;
    for (auto& c : conns_) {
      if (!c.ended) return false;
    }
    return true;
  });
}

std::shared_ptr<ServerConn> LoopbackServer::Conn(std::size_t i, std::chrono::seconds cap) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, cap, [&] { return conns_.size() > i; })) return nullptr;
  return conns_[i].conn;
}

bool LoopbackServer::WaitServeEnded(std::size_t i, std::chrono::seconds cap) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, cap, [&] { return conns_.size() > i && conns_[i].ended; });
}

asio::awaitable<void> LoopbackServer::AcceptLoop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto conn = std::make_shared<ServerConn>(NewTcpTransport(std::move(socket)), config_);
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      conns_.push_back({conn, false});
      index = conns_.size() - 1;
      cv_.notify_all();
    }
    // The entry is found again by index, since later pushes may move the elements. The captured
    // conn keeps the connection alive until Serve ends.
    asio::co_spawn(loop_.io(), conn->Serve({}, handler_), [this, index, conn](std::exception_ptr e) {
      if (e) std::terminate();
      std::lock_guard lock(mu_);
      conns_[index].ended = true;
      cv_.notify_all();
    });
  }
}

TestClient Dial(LoopThread& loop, std::uint16_t port, Settings config) {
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
    // Moving into a local makes the stream's destructor run inside this lambda, not later where
    // the caller's variable goes out of scope.
    ClientStream gone = std::move(s);
    return 0;
  });
}

asio::awaitable<Response> Fetch(ClientConn& conn, RequestHead head, std::string body, Headers trailers) {
  Response r;
  // Trailers follow the body, so they alone also keep the request open: an empty body with one
  // trailer still goes through Write and CloseSend.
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
      // ErrEOF is the normal end. After another error the status and the bytes read so far are
      // kept beside r.err.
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
