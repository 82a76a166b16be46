// Fuzz target: the framed-RPC reader and payload decoders, fed with what an
// edge could send on a control stream. Besides not crashing: every frame
// read keeps to the size limit, and a well-formed request payload encodes
// back to the same bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/stream/byte_stream.hpp"
#include "rpc/frame.hpp"
#include "rpc/framer.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = tovik::rpc;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "rpc_frame fuzz: %s\n", what);
  std::abort();
}

// The input, handed out in pieces of up to 7 bytes so that frames straddle reads.
class InputConn final : public rpc::Conn {
 public:
  explicit InputConn(std::string_view input) : input_(input) {}
  asio::awaitable<tovik::Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (input_.empty()) co_return std::unexpected(tovik::net::stream::EOFError());
    const std::size_t n = std::min({buffer.size(), input_.size(), std::size_t{7}});
    std::copy_n(input_.data(), n, static_cast<char*>(buffer.data()));
    input_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<tovik::Result<std::size_t>> WriteSome(asio::const_buffer data) override { co_return data.size(); }
  tovik::Err Close() override { return {}; }

 private:
  std::string_view input_;
};

void Check(const rpc::Frame& frame) {
  if (frame.payload.size() > rpc::kMaxPayload) Fail("a payload above the limit");
  if (auto parts = rpc::DecodeRequest(frame.payload)) {
    std::string again;
    rpc::AppendRequestFrame(again, frame.id, parts->method, parts->header_block, parts->body);
    if (std::string_view(again).substr(rpc::kFrameHeaderSize) != frame.payload) Fail("a request that encodes differently");
    (void)rpc::DecodeHeaders(parts->header_block);
  }
  auto body = rpc::DecodeResponse(frame.payload);
  if (!body && body.error().Text().empty()) Fail("a response error without text");
}

asio::awaitable<void> ReadAll(rpc::Framer& framer) {
  for (;;) {
    auto frame = co_await framer.Read();
    if (!frame) {
      if (frame.error().Text().empty()) Fail("a read error without text");
      co_return;
    }
    Check(*frame);
  }
}

void Run(std::string_view input) {
  asio::io_context io;
  InputConn conn(input);
  rpc::Framer framer(conn);
  asio::co_spawn(io, ReadAll(framer), [](std::exception_ptr e) {
    if (e) Fail("an exception escaped");
  });
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
