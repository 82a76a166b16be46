/*
 * Turns a failed gRPC call into an error whose text also names the service errors behind it.
 * FromRPCError finds the StatusError in the chain, parses its binary details, keeps the
 * ServiceError messages among them and wraps the original error together with these and the
 * request ID. Each Detail works out its kind once and renders itself by that kind. The full text
 * is put together when the Error is constructed, so later reads do no formatting.
 */
#include "sdk/serviceerror/service_error.hpp"

#include <fmt/format.h>

#include "tovik/grpc_status.pb.h"
#include "vantor/common/v1/service_error.pb.h"

namespace tovik::sdk::serviceerror {

namespace errors = framework::errors;
namespace pb = vantor::common::v1;

namespace {

// The full protobuf name, package included. It has to equal the name in the sender's type URL, or
// the detail is passed over.
constexpr std::string_view kServiceErrorType = "vantor.common.v1.ServiceError";

// Every line of `text` with two blanks in front.
std::string Indent(std::string_view text) {
  // The first line gets its blanks here and the others after each newline, so "a\nb" becomes "
  // a\n  b". An empty text still yields two blanks.
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// Renders each violation with `line` and puts a newline between them, none at the end. The
// separator depends on `out` being non-empty, which works because the callers' lines start with
// two blanks and so are not empty. A template, since each kind has its own violation type. Without
// violations the result is empty.
template <class Violations, class Line>
std::string Lines(const Violations& violations, Line line) {
  std::string out;
  for (const auto& v : violations) {
    if (!out.empty()) out += '\n';
    out += line(v);
  }
  return out;
}

// Maps the protobuf oneof to Kind, whose numbers are independent of the field numbers. A message
// with no detail set ends in the default. A new kind has to be added here, to the enum and to
// Detail::String.
Kind KindOf(const pb::ServiceError& e) {
  switch (e.details_case()) {
    case pb::ServiceError::kBadRequest: return Kind::kBadRequest;
    case pb::ServiceError::kBadResourceState: return Kind::kBadResourceState;
    case pb::ServiceError::kResourceNotFound: return Kind::kResourceNotFound;
    case pb::ServiceError::kResourceAlreadyExists: return Kind::kResourceAlreadyExists;
    case pb::ServiceError::kOutOfRange: return Kind::kOutOfRange;
    case pb::ServiceError::kPermissionDenied: return Kind::kPermissionDenied;
    case pb::ServiceError::kResourceConflict: return Kind::kResourceConflict;
    case pb::ServiceError::kOperationAborted: return Kind::kOperationAborted;
    case pb::ServiceError::kTooManyRequests: return Kind::kTooManyRequests;
    case pb::ServiceError::kQuotaFailure: return Kind::kQuotaFailure;
    case pb::ServiceError::kNotEnoughResources: return Kind::kNotEnoughResources;
    case pb::ServiceError::kInternalError: return Kind::kInternal;
    default: return Kind::kUnknown;
  }
}

std::string ErrorText(const Err& wrapped, const std::vector<Detail>& details, const std::string& request_id) {
  std::string out = wrapped.Text();
  if (!request_id.empty()) {
    // The request ID stays on the same line only if the whole text is a single line: "boom" gives
    // "boom request = R". With details to follow, or a newline already in the text, it starts a
    // new line.
    out += (!details.empty() || out.find('\n') != std::string::npos) ? '\n' : ' ';
    out += fmt::format("request = {}", request_id);
  }
  if (!details.empty()) {
    out += details.size() == 1 ? "\ncaused by service error:\n" : "\ncaused by service errors:\n";
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i > 0) out += '\n';
      // The whole detail is shifted, so its inner structure survives: a violation line that starts
      // with two blanks ends up with four.
      out += Indent(details[i].String());
    }
  }
  return out;
}

}  // namespace

// The base class is initialized before the members, so the text is formatted from `message` before
// it is moved into message_.
StatusError::StatusError(GRPCCode code, std::string message, std::string details_bin)
    : ErrorNode(fmt::format("rpc error: code = {} desc = {}", errors::ToString(code), message)),
      code_(code),
      message_(std::move(message)),
      details_bin_(std::move(details_bin)) {}

Err StatusError::New(GRPCCode code, std::string message, std::string details_bin) {
  return Err(std::make_shared<StatusError>(code, std::move(message), std::move(details_bin)));
}

GRPCCode CodeOf(const Err& err) {
  if (!err) return GRPCCode::kOK;
  // The search goes through wrapped errors too, so a status inside an Error is found. A null
  // pointer means that the chain has none.
  const auto* s = errors::As<StatusError>(err);
  return s == nullptr ? GRPCCode::kUnknown : s->Code();
}

// `source` must not be null. The kind is read through source_, as the parameter has been moved
// from by then, so source_ has to stay declared before kind_.
Detail::Detail(std::shared_ptr<const pb::ServiceError> source) : source_(std::move(source)), kind_(KindOf(*source_)) {}

const std::string& Detail::Code() const { return source_->code(); }
const std::string& Detail::Service() const { return source_->service(); }
// The number is passed through unchanged, so the enum's values have to match those of the protobuf
// enum. A number above 3 comes out as a value without a name. The enum is qualified because the
// method's own name hides it inside the class.
RetryType Detail::RetryType() const { return static_cast<serviceerror::RetryType>(source_->retry_type()); }

// Every form contains the service and the code. The switch has no default, so a compiler can warn
// when a new Kind is left out; kUnknown leaves it for the general form at the end.
std::string Detail::String() const {
  const pb::ServiceError& e = *source_;
  const std::string& code = e.code();
  const std::string& service = e.service();
  switch (kind_) {
    case Kind::kBadRequest:
      return fmt::format("Bad Request {}: service {}, violations:\n{}", code, service,
                         Lines(e.bad_request().violations(),
                               [](const auto& v) { return fmt::format("  {}: {}", v.field(), v.message()); }));
    case Kind::kBadResourceState:
      return fmt::format("Bad resource state {}:\n  service {}:\n  resource ID: {}\n  message: {}", code, service,
                         e.bad_resource_state().resource_id(), e.bad_resource_state().message());
    case Kind::kResourceNotFound:
      return fmt::format("Resource not found {}: service {}, resource ID: {}", code, service,
                         e.resource_not_found().resource_id());
    case Kind::kResourceAlreadyExists:
      return fmt::format("Resource already exists {}: service {}, resource ID: {}", code, service,
                         e.resource_already_exists().resource_id());
    case Kind::kOutOfRange:
      return fmt::format("Out of range {}: service {}, requested: {}, limit: {}", code, service,
                         e.out_of_range().requested(), e.out_of_range().limit());
    case Kind::kPermissionDenied:
      return fmt::format("Permission denied {}: service {}, resource ID: {}, permission: {}", code, service,
                         e.permission_denied().resource_id(), e.permission_denied().permission());
    case Kind::kResourceConflict:
      return fmt::format("Resource conflict {}: service {}, resource ID {}: {}", code, service,
                         e.resource_conflict().resource_id(), e.resource_conflict().message());
    // operation_id is the operation that was stopped, and aborted_by_operation_id the one that
    // took its place, shown as the new one.
    case Kind::kOperationAborted:
      return fmt::format(
          "Operation aborted {}: service {}, resource: {}, aborted operation ID: {}, new operation ID: {}", code,
          service, e.operation_aborted().resource_id(), e.operation_aborted().operation_id(),
          e.operation_aborted().aborted_by_operation_id());
    case Kind::kTooManyRequests:
      return fmt::format("Too many requests {}: service {}: {}", code, service, e.too_many_requests().violation());
    case Kind::kQuotaFailure:
      return fmt::format("Quota failure {}: service {}, violations:\n{}", code, service,
                         Lines(e.quota_failure().violations(), [](const auto& v) {
                           // Not every field is shown: a violation's region, for one, is left out
                           // of the text.
                           return fmt::format("  {} (limit {}, requested {}): {}", v.quota(), v.limit(),
                                              v.requested(), v.message());
                         }));
    case Kind::kNotEnoughResources:
      return fmt::format("Not enough resources {}: service {}, violations:\n{}", code, service,
                         Lines(e.not_enough_resources().violations(), [](const auto& v) {
                           return fmt::format("  {} (requested {}): {}", v.resource_type(), v.requested(),
                                              v.message());
                         }));
    case Kind::kInternal:
      return fmt::format("Internal error {}: service {}, request ID: {}, trace ID: {}", code, service,
                         e.internal_error().request_id(), e.internal_error().trace_id());
    case Kind::kUnknown:
      break;
  }
  return fmt::format("Service {} error {}", service, code);
}

// The message is filled while still mutable and then handed to the Detail as a shared const
// object, so copies of the Detail share one message.
Result<Detail> NewDetailFromBytes(std::string_view serialized) {
  auto msg = std::make_shared<pb::ServiceError>();
  if (!msg->ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return std::unexpected(errors::Plain("service error detail does not parse"));
  }
  return Detail(std::move(msg));
}

Result<Detail> NewDetailFromAny(std::string_view type_url, std::string_view value) {
  // The type is the part after the last "/" of the URL.
  const auto slash = type_url.rfind('/');
  // "type.googleapis.com/vantor.common.v1.ServiceError" gives "vantor.common.v1.ServiceError";
  // without a slash the whole text is taken as the type. The host part plays no role.
  const std::string_view type = slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
  if (type != kServiceErrorType) {
    return std::unexpected(errors::Plain(fmt::format("not a service error detail: {}", type)));
  }
  return NewDetailFromBytes(value);
}

// ErrorText reads all three arguments in the base initializer, before the members below take them
// over by move.
Error::Error(Err wrapped, std::vector<Detail> details, std::string request_id)
    : ErrorNode(ErrorText(wrapped, details, request_id)),
      wrapped_(std::move(wrapped)),
      details_(std::move(details)),
      request_id_(std::move(request_id)) {}

Err FromRPCError(const Err& err, const Header& header, std::span<const AnyValue> extra) {
  if (!err) return {};
  // Makes a second pass harmless: the same error comes back, and the header and extra values of
  // this call are not looked at. Otherwise the details would be wrapped and printed twice.
  if (errors::As<Error>(err) != nullptr) return err;
  std::vector<Detail> details;
  if (const auto* status = errors::As<StatusError>(err); status != nullptr && !status->DetailsBin().empty()) {
    tovik::grpcstatus::Status rich;
    // Details that do not parse are passed over without an error, since code and message are still
    // there in the wrapped status.
    if (rich.ParseFromString(status->DetailsBin())) {
      for (const auto& any : rich.details()) {
        // A detail of another type or with broken bytes gives an error result, which is dropped
        // here so that the remaining details still count.
        if (auto d = NewDetailFromAny(any.type_url(), any.value())) details.push_back(std::move(*d));
      }
    }
  }
  // These come after the status's own details and appear in that order in the text. They also
  // count when the chain has no StatusError.
  for (const auto& any : extra) {
    if (auto d = NewDetailFromAny(any.type_url, any.value)) details.push_back(std::move(*d));
  }
  std::string request_id;
  for (const auto& [key, value] : header) {
    // An exact comparison, so it relies on keys being lower-case. The first match wins, and
    // without one the ID stays empty and the text has no request part.
    if (key == "x-request-id") {
      request_id = value;
      break;
    }
  }
  return Err(std::make_shared<Error>(err, std::move(details), std::move(request_id)));
}

}  // namespace tovik::sdk::serviceerror
