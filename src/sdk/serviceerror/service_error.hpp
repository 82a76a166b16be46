#pragma once

// Failed gRPC calls as errors: the call's status, and the structured details
// the cloud's services attach to it (which service failed, a short code, one
// typed detail and a retry hint), rendered into the error's text.
//
//   Err err = serviceerror::FromRPCError(StatusError::New(code, msg, details_bin), header, {});
//   // "rpc error: code = NotFound desc = ...\nrequest = R\ncaused by service error:\n  Resource not found ..."
//   if (auto* e = errors::As<serviceerror::Error>(err)) e->Details()[0].RetryType();
//   errors::As<serviceerror::StatusError>(err)->Code();   // the call's own status, still reachable
//
// Thread safety: immutable values; safe to share.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/errors/err.hpp"
#include "framework/errors/error.hpp"

namespace vantor::common::v1 {
class ServiceError;
}  // namespace vantor::common::v1

namespace tovik::sdk::serviceerror {

using framework::errors::GRPCCode;

// A call's status that is not OK: code, message and the serialized rich
// status of the "grpc-status-details-bin" trailer (may be empty).
// Text: "rpc error: code = <Code> desc = <message>".
class StatusError final : public framework::errors::ErrorNode {
 public:
  StatusError(GRPCCode code, std::string message, std::string details_bin);
  static Err New(GRPCCode code, std::string message, std::string details_bin = {});

  GRPCCode Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& DetailsBin() const { return details_bin_; }

 private:
  GRPCCode code_;
  std::string message_;
  std::string details_bin_;
};

// The status code of err's chain: OK for no error, Unknown for an error
// without a status.
GRPCCode CodeOf(const Err& err);

// The retry hint of a detail.
enum class RetryType { kUnspecified = 0, kCall = 1, kUnitOfWork = 2, kNothing = 3 };

// The kind of detail a ServiceError holds (kUnknown: none of the known ones).
enum class Kind {
  kUnknown, kBadRequest, kBadResourceState, kResourceNotFound, kResourceAlreadyExists, kOutOfRange,
  kPermissionDenied, kResourceConflict, kOperationAborted, kTooManyRequests, kQuotaFailure,
  kNotEnoughResources, kInternal,
};

// One received ServiceError; the typed detail's fields are read from Proto().
class Detail {
 public:
  explicit Detail(std::shared_ptr<const vantor::common::v1::ServiceError> source);

  Kind GetKind() const { return kind_; }
  const std::string& Code() const;
  const std::string& Service() const;
  serviceerror::RetryType RetryType() const;
  const vantor::common::v1::ServiceError& Proto() const { return *source_; }
  // The text form of its kind.
  std::string String() const;

 private:
  std::shared_ptr<const vantor::common::v1::ServiceError> source_;
  Kind kind_;
};

// A detail from the serialized ServiceError (NewDetail over parsed bytes).
Result<Detail> NewDetailFromBytes(std::string_view serialized);
// A detail from an Any value's type URL and bytes; an Any of another message
// type, or bytes that do not parse, is an error.
Result<Detail> NewDetailFromAny(std::string_view type_url, std::string_view value);

// The service error: the call's own error, the details found and the
// request ID the server answered with. Unwrap gives the call's error.
class Error final : public framework::errors::ErrorNode {
 public:
  Error(Err wrapped, std::vector<Detail> details, std::string request_id);

  Err Unwrap() const override { return wrapped_; }
  const Err& Wrapped() const { return wrapped_; }
  const std::vector<Detail>& Details() const { return details_; }
  const std::string& RequestID() const { return request_id_; }

 private:
  Err wrapped_;
  std::vector<Detail> details_;
  std::string request_id_;
};

// One response header (metadata) entry, key lower-case.
using Header = std::vector<std::pair<std::string, std::string>>;
// An Any value: type URL and serialized message.
struct AnyValue {
  std::string type_url;
  std::string value;
};

// No error: none. An error that already is (or wraps) an Error: unchanged.
// Otherwise an Error around it with the ServiceError details of its status
// (other detail types skipped) and of `extra`, and the first "x-request-id"
// of `header`.
Err FromRPCError(const Err& err, const Header& header, std::span<const AnyValue> extra = {});

}  // namespace tovik::sdk::serviceerror
