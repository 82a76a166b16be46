#pragma once

// The status a framed-RPC response carries, and the error value made of it.
//
//   return rpc::NewError(rpc::Code::kNotFound, "no such tunnel");
//   if (rpc::CodeOf(err) == rpc::Code::kUnauthenticated) ...
//   if (const auto* e = errors::As<rpc::Error>(err)) e->GetCode();
//
// Thread safety: immutable values.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/errors/err.hpp"

namespace tovik::rpc {

// Status codes as numbered on the wire; any other 32-bit value may arrive.
enum class Code : std::uint32_t {
  kOK = 0,
  kUnknown = 1,
  kInvalidArgument = 2,
  kNotFound = 3,
  kAlreadyExists = 4,
  kPermissionDenied = 5,
  kUnauthenticated = 6,
  kResourceExhausted = 7,
  kUnavailable = 8,
  kInternal = 9,
  kUnimplemented = 10,
  kCanceled = 11,
  kDeadlineExceeded = 12,
};

// "ok", "unknown", ... "deadline_exceeded"; "code(<n>)" for other values.
std::string CodeText(Code code);

// An error a call ended with: its text is "<code text>: <message>".
class Error final : public framework::errors::ErrorNode {
 public:
  Error(Code code, std::string message);
  Code GetCode() const noexcept { return code_; }
  const std::string& GetMessage() const noexcept { return message_; }

 private:
  Code code_;
  std::string message_;
};

Err NewError(Code code, std::string message);
// kOK for no error, the code of the first Error in the chain, else kUnknown.
Code CodeOf(const Err& err);

}  // namespace tovik::rpc
