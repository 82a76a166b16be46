/*
 * Checks how errors are chained, matched, printed and queried. The tests build small chains with
 * the factory functions and compare the outcome with literal values, so the expected strings pin
 * the text format down to each tab and newline.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "framework/errors/err.hpp"
#include "framework/errors/error.hpp"

namespace tovik::framework::errors {
namespace {

TEST(ErrTest, HandleChainIsAndAs) {
  const Err sentinel = Plain("sentinel");
  const Err eof = FromCode(boost::asio::error::eof);
  // The chain branches here: the prefix holds a join of a system code and an Error around the
  // sentinel, so the lookups below have to search both sides.
  const Err wrapped = Prefix("read: ", Join({eof, Wrap(sentinel, "outer")}));

  EXPECT_FALSE(Err());
  // The prefix stands once before the whole joined text, while Join and Wrap each put a newline
  // between their parts.
  EXPECT_EQ(wrapped.Text(), "read: End of file\nouter\nsentinel");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_TRUE(Is(wrapped, FromCode(boost::asio::error::eof)));  // equal codes match
  EXPECT_TRUE(IsCode(wrapped, boost::asio::error::eof));
  EXPECT_FALSE(Is(wrapped, Plain("sentinel")));  // same text, other node
  EXPECT_FALSE(IsCode(wrapped, boost::asio::error::connection_reset));
  // ASSERT ends the test on null, since the next line dereferences the same lookup.
  ASSERT_NE(As<Error>(wrapped), nullptr);
  EXPECT_EQ(As<Error>(wrapped)->GetMessage(), "outer");
  EXPECT_EQ(As<SystemError>(wrapped)->Code(), boost::asio::error::eof);
}

TEST(ErrTest, JoinSkipsEmptyAndNoneGivesNoError) {
  EXPECT_FALSE(Join({Err(), Err()}));
  // The empty handles leave no blank lines between the texts that remain.
  EXPECT_EQ(Join({Err(), Plain("a"), Err(), Plain("b")}).Text(), "a\nb");
  EXPECT_FALSE(Prefix("x: ", Err()));
  EXPECT_FALSE(FromCode(boost::system::error_code()));
  // Unlike Prefix, Annotated gives an error even without a cause, because its text is complete in
  // itself.
  EXPECT_EQ(Annotated("whole text", Err()).Text(), "whole text");
}

TEST(ErrorTest, TextLayout) {
  struct Case {
    const char* name;
    Err err;
    const char* text;
  };
  // An empty message still gets the newline that precedes attributes, so the last case begins with
  // one.
  const Case cases[] = {
      {"empty", New(""), ""},
      {"message only", New("boom"), "boom"},
      {"wrap", Wrap(Plain("cause"), "failed to parse config"), "failed to parse config\ncause"},
      {"attribute", New("write to dead stream", WithKV("panic", "oops")),
       "write to dead stream\n\tpanic = oops\n"},
      {"attribute and cause", Wrap(Plain("c"), "m", WithKV("k", 42)), "m\n\tk = 42\n\nc"},
      {"same key twice keeps the later", New("m", WithKV("k", 1), WithKV("k", 2)), "m\n\tk = 2\n"},
      {"empty message with attribute", New("", WithKV("negotiated", "")), "\n\tnegotiated = \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text) << c.name;
}

TEST(ErrorTest, WrapOfNoErrorIsNoError) {
  EXPECT_FALSE(Wrap(Err(), "message", WithKV("k", "v")));
}

TEST(ErrorTest, PublicErrorWalksChain) {
  const Err inner = New("inner", WithKV("public_message", "try again"));
  // A node without attributes sits between the two Errors, to show that the walk passes through
  // it.
  const Err mid = Prefix("plain: ", inner);
  const Err outer = Wrap(mid, "outer", WithKV("public_message", "request failed"));
  EXPECT_EQ(As<Error>(outer)->PublicError(), "request failed: try again");
  EXPECT_EQ(As<Error>(Wrap(Plain("x"), "no public"))->PublicError(), "");
  // The outer Error adds nothing and the text is still empty when the inner one is reached, so no
  // separator is put in front.
  EXPECT_EQ(As<Error>(Wrap(inner, "no public"))->PublicError(), "try again");
}

TEST(ErrorTest, TypedGettersAndValueOneOf) {
  Uuid id;
  // Just the first byte is set, so the printed form checked below starts with "ab" and is zero
  // elsewhere.
  id.bytes[0] = 0xab;
  const Err err = New("m", WithKV("error_id", id), WithKV("grpc_code", GRPCCode::kUnavailable),
                      WithKV("stack_trace", 7), WithKV("error_type", ErrType{"quota"}));
  const Error* e = As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetErrorID(), id);
  EXPECT_EQ(e->GetGRPCCode(), GRPCCode::kUnavailable);
  EXPECT_EQ(e->GetErrorType(), ErrType{"quota"});
  EXPECT_EQ(e->GetStackTrace(), std::nullopt);  // present, but not a text
  EXPECT_EQ(e->GetPublicMessage(), std::nullopt);
  EXPECT_NE(err.Text().find("error_id = ab000000-0000-0000-0000-000000000000"), std::string::npos);

  const Attr attr = WithKV("n", 5);
  EXPECT_TRUE(attr.ValueOneOf(1, 5));
  EXPECT_FALSE(attr.ValueOneOf(5L));  // another type
  // The literal was stored as a std::string, and the candidates are compared with it by
  // characters, not by address.
  EXPECT_TRUE(WithKV("s", "x").ValueOneOf("y", "x"));
}

}  // namespace
}  // namespace tovik::framework::errors
