#pragma once

// The bytes of the framed RPC: an 18-byte header ("vfrm", version 1, frame
// type, request ID, payload length; big-endian) and the payloads of the
// three frame kinds.
//
//   request   u16 method length, method, u16 header-block length, block, body
//   response  u32 status code, u32 message length, message, body
//   cancel    no payload
//
// A header block is a run of entries (u16 key length, key, u16 value
// length, value) bounded by the block's length.
//
// The decoders take views into a payload the caller owns and return views
// into it. Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/errors/err.hpp"
#include "rpc/error.hpp"

namespace tovik::rpc {

enum class FrameType : std::uint8_t { kRequest = 1, kResponse = 2, kCancel = 3 };

inline constexpr std::size_t kFrameHeaderSize = 18;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kMaxPayload = 16'777'216;
// The largest response body: the payload less the status and message length.
inline constexpr std::size_t kMaxResponseBody = kMaxPayload - 8;
inline constexpr std::size_t kMaxMethodLength = 65'535;
// What a peer sends and accepts as a request's header block.
inline constexpr std::size_t kMaxHeaderBlock = 16'384;

// Per-call metadata: one value per key, keys compared byte for byte.
using Headers = std::map<std::string, std::string, std::less<>>;

// The header block of `headers`; empty for none.
std::string EncodeHeaders(const Headers& headers);
// The entries of `block`; an entry cut short ends the decoding (the entries
// before it are kept). A repeated key keeps its later value.
Headers DecodeHeaders(std::string_view block);

struct RequestParts {
  std::string_view method;
  std::string_view header_block;
  std::string_view body;
};
// The parts of a request payload, or nothing when it is not well formed.
std::optional<RequestParts> DecodeRequest(std::string_view payload);

// The body of a success response; otherwise the Error the other side sent,
// or "rpc: malformed response" (with the code read, when there is one).
Result<std::string_view> DecodeResponse(std::string_view payload);

// Appends whole frames to `out`. The callers check the size limits first.
void AppendRequestFrame(std::string& out, std::uint64_t id, std::string_view method,
                        std::string_view header_block, std::string_view body);
void AppendResponseFrame(std::string& out, std::uint64_t id, Code code, std::string_view message,
                         std::string_view body);
void AppendCancelFrame(std::string& out, std::uint64_t id);

}  // namespace tovik::rpc
