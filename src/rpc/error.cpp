/*
 * Builds error values that carry a status code and recovers the code from an error chain. NewError
 * puts CodeText in front of the message, while CodeOf reads the stored code, so the text is never
 * parsed.
 */
#include "rpc/error.hpp"

#include <array>
#include <memory>

namespace tovik::rpc {

namespace errors = framework::errors;

std::string CodeText(Code code) {
  static constexpr std::array<std::string_view, 13> kTexts = {
      "ok",          "unknown",     "invalid_argument",  "not_found",          "already_exists",
      "permission_denied", "unauthenticated", "resource_exhausted", "unavailable", "internal",
      "unimplemented", "canceled", "deadline_exceeded"};
  const auto n = static_cast<std::uint32_t>(code);
  // The table is indexed by value, so it must keep the enum's order: 12 is its last entry and 13
  // becomes "code(13)".
  if (n < kTexts.size()) return std::string(kTexts[n]);
  return "code(" + std::to_string(n) + ")";
}

Error::Error(Code code, std::string message)
    : ErrorNode(CodeText(code) + ": " + message), code_(code), message_(std::move(message)) {}

Err NewError(Code code, std::string message) {
  return Err(std::make_shared<const Error>(code, std::move(message)));
}

Code CodeOf(const Err& err) {
  if (!err) return Code::kOK;
  if (const auto* e = errors::As<Error>(err)) return e->GetCode();
  return Code::kUnknown;
}

}  // namespace tovik::rpc
