/*
 * Turns Protocol Buffers messages into bytes and back, reporting the library's plain true-or-false
 * results as errors that name the message type.
 */
#include "rpc/codec.hpp"

#include "framework/errors/err.hpp"

namespace tovik::rpc {

namespace errors = framework::errors;

Result<std::string> ProtoCodec::Marshal(const Message& value) const {
  std::string out;
  if (!value.SerializeToString(&out)) {
    return std::unexpected(errors::Plain("proto: cannot encode " + value.GetTypeName() + ": required fields missing"));
  }
  return out;
}

Err ProtoCodec::Unmarshal(std::string_view data, Message& value) const {
  if (!value.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return errors::Plain("proto: cannot parse invalid wire-format data into " + value.GetTypeName());
  }
  return {};
}

const Codec& Proto() {
  // Built on the first call; the language guarantees a single initialisation even when several
  // threads arrive together.
  static const ProtoCodec codec;
  return codec;
}

}  // namespace tovik::rpc
