/*
 * Checks the text of every kind of detail and the way FromRPCError puts status, request ID and
 * details together. The messages are built with a fixed code "C" and service "S", serialized and
 * read back through the public functions, so parsing and choice of kind are tested along with the
 * wording. Expected texts are written out in full, which means that any change to a blank or line
 * break in the rendering has to be made here too.
 */
#include "sdk/serviceerror/service_error.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tovik/grpc_status.pb.h"
#include "vantor/common/v1/service_error.pb.h"

namespace tovik::sdk::serviceerror {
namespace {

namespace errors = framework::errors;
namespace pb = vantor::common::v1;

// Code and service are set before `fill` runs, so a case adds just its typed detail, and could
// override the two if it needed to.
pb::ServiceError Make(const std::function<void(pb::ServiceError&)>& fill) {
  pb::ServiceError e;
  e.set_code("C");
  e.set_service("S");
  fill(e);
  return e;
}

// A status error whose rich status carries `errs` as Any values, plus one
// detail of another type.
Err StatusWith(const std::vector<pb::ServiceError>& errs) {
  tovik::grpcstatus::Status rich;
  // The rich status's code and message do not reach the error text, as FromRPCError reads nothing
  // but its details. The text comes from the StatusError below.
  rich.set_code(5);
  rich.set_message("not here");
  for (const auto& e : errs) rich.add_details()->PackFrom(e);
  rich.add_details()->PackFrom(rich.details_size() > 0 ? tovik::grpcstatus::Status{} : tovik::grpcstatus::Status{});
  return StatusError::New(GRPCCode::kNotFound, "not here", rich.SerializeAsString());
}

// One row of the table: `fill` sets the typed detail, and `text` is the exact output expected for
// it.
struct FormCase {
  const char* name;
  std::function<void(pb::ServiceError&)> fill;
  const char* text;
};

TEST(DetailTest, TextFormOfEveryKind) {
  const FormCase cases[] = {
      {"bad request",
       [](auto& e) {
         auto* v = e.mutable_bad_request()->add_violations();
         v->set_field("f1");
         v->set_message("m1");
         // A second violation, so that the line break between two entries is covered; there is
         // none after the last.
         v = e.mutable_bad_request()->add_violations();
         v->set_field("f2");
         v->set_message("m2");
       },
       "Bad Request C: service S, violations:\n  f1: m1\n  f2: m2"},
      {"bad resource state",
       [](auto& e) {
         e.mutable_bad_resource_state()->set_resource_id("r");
         e.mutable_bad_resource_state()->set_message("m");
       },
       "Bad resource state C:\n  service S:\n  resource ID: r\n  message: m"},
      {"not found", [](auto& e) { e.mutable_resource_not_found()->set_resource_id("r"); },
       "Resource not found C: service S, resource ID: r"},
      {"already exists", [](auto& e) { e.mutable_resource_already_exists()->set_resource_id("r"); },
       "Resource already exists C: service S, resource ID: r"},
      {"out of range",
       [](auto& e) {
         // Requested amount and limit are strings in the message, so they are printed as received,
         // without number formatting.
         e.mutable_out_of_range()->set_requested("10");
         e.mutable_out_of_range()->set_limit("5");
       },
       "Out of range C: service S, requested: 10, limit: 5"},
      {"permission denied",
       [](auto& e) {
         e.mutable_permission_denied()->set_resource_id("r");
         e.mutable_permission_denied()->set_permission("p");
       },
       "Permission denied C: service S, resource ID: r, permission: p"},
      {"conflict",
       [](auto& e) {
         e.mutable_resource_conflict()->set_resource_id("r");
         e.mutable_resource_conflict()->set_message("m");
       },
       "Resource conflict C: service S, resource ID r: m"},
      {"aborted",
       [](auto& e) {
         // The two operation IDs differ, so swapping them in the text would be noticed: "op" was
         // aborted, "new" is the one that replaced it.
         e.mutable_operation_aborted()->set_operation_id("op");
         e.mutable_operation_aborted()->set_aborted_by_operation_id("new");
         e.mutable_operation_aborted()->set_resource_id("r");
       },
       "Operation aborted C: service S, resource: r, aborted operation ID: op, new operation ID: new"},
      {"too many", [](auto& e) { e.mutable_too_many_requests()->set_violation("v"); },
       "Too many requests C: service S: v"},
      {"quota",
       [](auto& e) {
         auto* v = e.mutable_quota_failure()->add_violations();
         v->set_quota("q");
         v->set_limit("1");
         v->set_requested("2");
         v->set_message("m");
         // Set to show that the region is left out: "hidden" does not occur in the expected text.
         v->set_region("hidden");
       },
       "Quota failure C: service S, violations:\n  q (limit 1, requested 2): m"},
      {"not enough",
       [](auto& e) {
         auto* v = e.mutable_not_enough_resources()->add_violations();
         v->set_resource_type("cpu");
         v->set_requested("4");
         v->set_message("m");
       },
       "Not enough resources C: service S, violations:\n  cpu (requested 4): m"},
      {"internal",
       [](auto& e) {
         e.mutable_internal_error()->set_request_id("rq");
         e.mutable_internal_error()->set_trace_id("tr");
         // Backtrace lines are likewise kept out of the text; they can still be read from the
         // message itself.
         e.mutable_internal_error()->add_backtrace_lines("hidden");
       },
       "Internal error C: service S, request ID: rq, trace ID: tr"},
      {"unknown", [](auto&) {}, "Service S error C"},
  };
  for (const auto& c : cases) {
    const pb::ServiceError e = Make(c.fill);
    // Goes through the serialized form, as a detail from a server would, and not through the
    // Detail constructor.
    auto d = NewDetailFromAny("type.googleapis.com/vantor.common.v1.ServiceError", e.SerializeAsString());
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->String(), c.text) << c.name;
    EXPECT_EQ(d->Code(), "C");
    EXPECT_EQ(d->Service(), "S");
  }
}

// The type name is compared before the bytes are parsed, so the type alone is enough for the
// refusal.
TEST(DetailTest, AnyOfAnotherTypeIsAnError) {
  EXPECT_FALSE(NewDetailFromAny("type.googleapis.com/google.protobuf.Empty", ""));
}

// Each row is wrapped once and its whole text compared, then wrapped again. The checks after the
// loop look at the parts of a single error instead of its text.
TEST(FromRPCErrorTest, RendersDetailsAndRequestID) {
  const pb::ServiceError nf = Make([](auto& e) {
    e.mutable_resource_not_found()->set_resource_id("r");
    e.set_retry_type(pb::ServiceError::CALL);
  });
  const pb::ServiceError q = Make([](auto& e) {
    auto* v = e.mutable_quota_failure()->add_violations();
    v->set_quota("q");
    v->set_limit("1");
    v->set_requested("2");
    v->set_message("m");
  });
  // The request ID is the second entry, so the search has to go past a header that does not match.
  const Header header{{"content-type", "application/grpc"}, {"x-request-id", "R"}};
  struct Case {
    const char* name;
    Err err;
    Header header;
    std::string text;
  };
  // The rows cover both separators in front of the request ID. "boom" is a single line without
  // details, so the ID follows after a blank; "a\nb" already has a line break, so it goes on a new
  // line. In the row with two details the heading turns plural, and the quota line, which has two
  // blanks of its own, is shifted to four.
  const Case cases[] = {
      {"one detail and a request id", StatusWith({nf}), header,
       "rpc error: code = NotFound desc = not here\nrequest = R\ncaused by service error:\n"
       "  Resource not found C: service S, resource ID: r"},
      {"two details, indented on every line", StatusWith({nf, q}), {},
       "rpc error: code = NotFound desc = not here\ncaused by service errors:\n"
       "  Resource not found C: service S, resource ID: r\n"
       "  Quota failure C: service S, violations:\n    q (limit 1, requested 2): m"},
      {"request id only", StatusError::New(GRPCCode::kInternal, "boom"), header,
       "rpc error: code = Internal desc = boom request = R"},
      {"request id after a text of several lines", errors::Plain("a\nb"), header, "a\nb\nrequest = R"},
      {"plain error", errors::Plain("plain"), {}, "plain"},
  };
  for (const auto& c : cases) {
    const Err err = FromRPCError(c.err, c.header);
    EXPECT_EQ(err.Text(), c.text) << c.name;
    // Compares with the very error passed in, so the wrapper must hold it unchanged and not a
    // rebuilt one.
    EXPECT_EQ(err.Unwrap(), c.err) << c.name;  // the call's own error stays reachable
    ASSERT_NE(errors::As<Error>(err), nullptr);
    // The second pass is given a header with a request ID even for rows that had none, and must
    // still return the same error without adding it.
    EXPECT_EQ(FromRPCError(err, header), err) << c.name;  // a second pass leaves it alone
  }
  const Err one = FromRPCError(StatusWith({nf}), header);
  const auto* e = errors::As<Error>(one);
  // StatusWith packed two details, the ServiceError and one of another type; only the first may be
  // left.
  ASSERT_EQ(e->Details().size(), 1u);
  // CALL on the protobuf side has to arrive as kCall, which ties the two enums' numbers together.
  EXPECT_EQ(e->Details()[0].RetryType(), RetryType::kCall);
  EXPECT_EQ(e->Details()[0].GetKind(), Kind::kResourceNotFound);
  EXPECT_EQ(e->RequestID(), "R");
  // The code is read from the status inside the wrapper.
  EXPECT_EQ(CodeOf(one), GRPCCode::kNotFound);
  // No error in gives no error out, even though a header with a request ID is passed.
  EXPECT_FALSE(FromRPCError(Err{}, header));
}

// The plain error has no status, so the details can only come from `extra`. The second value is of
// another type and is skipped, which leaves one detail and the singular heading; with an empty
// header there is no request line.
TEST(FromRPCErrorTest, ExtraValuesCount) {
  const pb::ServiceError nf = Make([](auto& e) { e.mutable_resource_not_found()->set_resource_id("r"); });
  const AnyValue extra[] = {{"type.googleapis.com/vantor.common.v1.ServiceError", nf.SerializeAsString()},
                            {"type.googleapis.com/other.Type", "x"}};
  const Err err = FromRPCError(errors::Plain("e"), {}, extra);
  EXPECT_EQ(err.Text(), "e\ncaused by service error:\n  Resource not found C: service S, resource ID: r");
}

}  // namespace
}  // namespace tovik::sdk::serviceerror
