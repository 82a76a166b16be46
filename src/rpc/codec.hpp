#pragma once

// How call values become bytes on the wire and back: Protocol Buffers
// messages in their standard binary encoding.
//
// Thread safety: codecs hold no state; share them freely.

#include <google/protobuf/message_lite.h>

#include <string>
#include <string_view>

#include "framework/errors/err.hpp"

namespace tovik::rpc {

using Message = google::protobuf::MessageLite;

class Codec {
 public:
  virtual ~Codec() = default;
  virtual Result<std::string> Marshal(const Message& value) const = 0;
  virtual Err Unmarshal(std::string_view data, Message& value) const = 0;
};

class ProtoCodec final : public Codec {
 public:
  Result<std::string> Marshal(const Message& value) const override;
  Err Unmarshal(std::string_view data, Message& value) const override;
};

// The one ProtoCodec of the process.
const Codec& Proto();

}  // namespace tovik::rpc
