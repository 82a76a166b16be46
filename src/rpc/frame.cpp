/*
 * Builds and takes apart the bytes of frames, with no I/O and no state. The Append functions add a
 * header through PutHeader and then the payload, and Put fixes the width and byte order of
 * numbers. Decoding starts after the frame header: TakeField16 moves a view forward field by
 * field, and no bytes are copied out until a map or an error is made. Size limits are not checked
 * while encoding, so lengths must already fit their fields.
 */
#include "rpc/frame.hpp"

#include <boost/endian/conversion.hpp>

#include <array>
#include <cstring>

namespace tovik::rpc {
namespace {

namespace endian = boost::endian;

constexpr std::array<char, 4> kMagic = {'v', 'f', 'r', 'm'};

template <class T>
void Put(std::string& out, T v) {
  // The type of `v` sets the width on the wire, hence the casts at the callers: 8 as a u16 gives
  // 00 08, as a u32 00 00 00 08.
  const T be = endian::native_to_big(v);
  out.append(reinterpret_cast<const char*>(&be), sizeof be);
}

template <class T>
T Get(std::string_view in) {
  T v;
  // Copied bytewise because a field may start at an unaligned address; `in` must hold at least
  // sizeof(T) bytes.
  std::memcpy(&v, in.data(), sizeof v);
  return endian::big_to_native(v);
}

void PutHeader(std::string& out, FrameType type, std::uint64_t id, std::uint32_t payload) {
  out.append(kMagic.data(), kMagic.size());
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(type));
  Put(out, id);
  Put(out, payload);
}

// Takes a u16-length-prefixed field from the front of `in`.
std::optional<std::string_view> TakeField16(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const std::size_t n = Get<std::uint16_t>(in);
  // The size check above keeps this subtraction from wrapping. A failed take leaves `in` as it
  // was.
  if (in.size() - 2 < n) return std::nullopt;
  std::string_view field = in.substr(2, n);
  in.remove_prefix(2 + n);
  return field;
}

}  // namespace

std::string EncodeHeaders(const Headers& headers) {
  std::size_t size = 0;
  // The 4 is the two u16 prefixes of an entry: {"k", "v"} takes 6 bytes.
  for (const auto& [k, v] : headers) size += k.size() + v.size() + 4;
  std::string block;
  block.reserve(size);
  for (const auto& [k, v] : headers) {
    Put(block, static_cast<std::uint16_t>(k.size()));
    block += k;
    Put(block, static_cast<std::uint16_t>(v.size()));
    block += v;
  }
  return block;
}

Headers DecodeHeaders(std::string_view block) {
  Headers headers;
  while (block.size() >= 2) {
    auto key = TakeField16(block);
    if (!key) break;
    auto value = TakeField16(block);
    if (!value) break;
    headers.insert_or_assign(std::string(*key), std::string(*value));
  }
  return headers;
}

std::optional<RequestParts> DecodeRequest(std::string_view payload) {
  auto method = TakeField16(payload);
  if (!method) return std::nullopt;
  auto block = TakeField16(payload);
  if (!block) return std::nullopt;
  return RequestParts{*method, *block, payload};
}

Result<std::string_view> DecodeResponse(std::string_view payload) {
  if (payload.size() < 8) return std::unexpected(NewError(Code::kUnknown, "rpc: malformed response"));
  const auto code = static_cast<Code>(Get<std::uint32_t>(payload));
  const std::size_t length = Get<std::uint32_t>(payload.substr(4));
  payload.remove_prefix(8);
  // Checked before the status is looked at, so substr(length) below can't throw; a length equal to
  // the rest gives an empty body.
  if (length > payload.size()) return std::unexpected(NewError(code, "rpc: malformed response"));
  if (code != Code::kOK) return std::unexpected(NewError(code, std::string(payload.substr(0, length))));
  return payload.substr(length);
}

void AppendRequestFrame(std::string& out, std::uint64_t id, std::string_view method,
                        std::string_view header_block, std::string_view body) {
  // Counts the two u16 prefixes: method "/a/b" with nothing else gives 8.
  const std::size_t payload = method.size() + header_block.size() + body.size() + 4;
  out.reserve(out.size() + kFrameHeaderSize + payload);
  PutHeader(out, FrameType::kRequest, id, static_cast<std::uint32_t>(payload));
  Put(out, static_cast<std::uint16_t>(method.size()));
  out += method;
  Put(out, static_cast<std::uint16_t>(header_block.size()));
  out += header_block;
  out += body;
}

void AppendResponseFrame(std::string& out, std::uint64_t id, Code code, std::string_view message,
                         std::string_view body) {
  const std::size_t payload = message.size() + body.size() + 8;
  out.reserve(out.size() + kFrameHeaderSize + payload);
  PutHeader(out, FrameType::kResponse, id, static_cast<std::uint32_t>(payload));
  Put(out, static_cast<std::uint32_t>(code));
  Put(out, static_cast<std::uint32_t>(message.size()));
  out += message;
  out += body;
}

void AppendCancelFrame(std::string& out, std::uint64_t id) { PutHeader(out, FrameType::kCancel, id, 0); }

}  // namespace tovik::rpc
