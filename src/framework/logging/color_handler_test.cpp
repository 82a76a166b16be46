/*
 * Checks the exact text the colour handler writes, escape codes included, and below it the
 * highlighter and the line buffer pool. The handler tests build a record, send it through a new
 * handler into an in-memory writer and compare the whole line with pieces put together from the
 * constants below. The last two tests go round the handler: one renders styles directly, the other
 * depends on the state of the process-wide pool and so has to empty it first.
 */
#include "framework/logging/color_handler.hpp"

#include <gtest/gtest.h>

#include "framework/errors/error.hpp"
#include "framework/logging/format.hpp"
#include "framework/logging/logger.hpp"
#include "framework/logging/test_util.hpp"

namespace tovik::framework::logging {
namespace {

using namespace std::chrono_literals;
using testing::AgentOptions;
using testing::kTime;
using testing::MakeRecord;

// Copied from compile-time constants, and defined before the two pieces below because those are
// built from them in top-to-bottom order.
const std::string F(kFaint), R(kReset), B(kBold), Red(kRed), Green(kGreen), Yellow(kYellow);
const std::string kTimePiece = F + "2024-05-01 13:04:05.123" + R + " ";
// Bold stands before green because codes come out in the order they were added to the style.
const std::string kInfoPiece = B + Green + "Info" + R + " ";

// A value that cannot be turned into text; ValueForms uses it to fix what the line holds in that
// case.
class FailingText final : public TextMarshaler {
 public:
  Result<std::string> MarshalText() const override { return std::unexpected(errors::Plain("no")); }
};

class LoggingColorHandlerTest : public ::testing::Test {
 protected:
  // Runs one record through a new handler and returns all that it wrote. An Err tests true when it
  // holds an error, so EXPECT_FALSE demands that Handle succeeded.
  std::string Line(const Record& r, HandlerOptions opts = AgentOptions(), std::vector<Handler::Setting> settings = {}) {
    auto out = std::make_shared<BufferWriter>();
    EXPECT_FALSE(NewHandler(out, std::move(opts), std::move(settings))->Handle({}, r));
    return out->String();
  }

  // Times are rendered in the local zone, so the expected 13:04:05 holds only while the zone is
  // pinned to UTC.
  testing::ScopedTZ tz_{"UTC"};
};

TEST_F(LoggingColorHandlerTest, RecordWithoutAttributesEndsWithMessageBlankNewline) {
  EXPECT_EQ(Line(MakeRecord(kInfo, "registration accepted by edge")),
            kTimePiece + kInfoPiece + "registration accepted by edge \n");
}

TEST_F(LoggingColorHandlerTest, LevelWords) {
  EXPECT_EQ(Line(MakeRecord(kDebug, "m")), kTimePiece + B + F + "Debug" + R + " m \n");
  EXPECT_EQ(Line(MakeRecord(kWarn, "m")), kTimePiece + B + Yellow + "Warn" + R + " m \n");
  EXPECT_EQ(Line(MakeRecord(kError, "m")), kTimePiece + B + Red + "Error" + R + " m \n");
  // A level between the names leaves its place empty: two blanks.
  EXPECT_EQ(Line(MakeRecord(Level{2}, "m")), kTimePiece + " m \n");
}

TEST_F(LoggingColorHandlerTest, ErrorIsWrittenUnderErrInRedAndQuotedWhenMultiline) {
  // The key calls_err must not show up. Key and value are separate pieces, each with its own
  // reset: the key faint and then red, the value red alone.
  EXPECT_EQ(Line(MakeRecord(kError, "m", {Attr("calls_err", errors::Plain("boom"))})),
            kTimePiece + B + Red + "Error" + R + " m " + F + Red + "err=" + R + Red + "boom" + R + " \n");
  // The wrapped text has a newline between its two parts. That newline forces the quotes and is
  // written as a backslash and an n, so the record still takes up one line.
  const Err wrapped = errors::Wrap(errors::Plain("connection refused"), "dial edge");
  EXPECT_EQ(Line(MakeRecord(kInfo, "m", {ErrAttr(wrapped)})),
            kTimePiece + kInfoPiece + "m " + F + Red + "err=" + R + Red + "\"dial edge\\nconnection refused\"" + R + " \n");
}

TEST_F(LoggingColorHandlerTest, ValuesAreQuotedWhenNeededButTheMessageIsNot) {
  // One case for each rule: k is quoted for its blank, e for being empty, nbsp for a wide space
  // that stays unescaped inside the quotes, and bel for a control character. A backslash alone, as
  // in p, forces no quotes.
  EXPECT_EQ(Line(MakeRecord(kInfo, "a b", {String("k", "a b"), String("e", ""), String("p", "x\\y"),
                                           String("nbsp", "a\u00a0b"), String("bel", "a\ab")})),
            kTimePiece + kInfoPiece + "a b " + F + "k=" + R + "\"a b\" " + F + "e=" + R + "\"\" " + F + "p=" + R +
                "x\\y " + F + "nbsp=" + R + "\"a\u00a0b\" " + F + "bel=" + R + "\"a\\ab\" \n");
  // Without a rewriter the message is quoted too.
  EXPECT_EQ(Line(MakeRecord(kInfo, "a b"), HandlerOptions{}), kTimePiece + kInfoPiece + "\"a b\" \n");
}

TEST_F(LoggingColorHandlerTest, ValueForms) {
  auto failing = std::make_shared<const FailingText>();
  // Time and level values reuse the styles of the leading time and level word. A value whose
  // MarshalText fails leaves nothing after its key but the closing blank, and the rest of the line
  // is still written.
  EXPECT_EQ(Line(MakeRecord(kInfo, "m",
                            {Int("i", -1), Uint64("u", 2), Float64("f", 1e6), Float64("g", 0.5), Bool("b", false),
                             Duration("d", 1500ms), Time("t", kTime), Attr("lvl", kWarn),
                             Attr("bad", failing), String("k w", "v")})),
            kTimePiece + kInfoPiece + "m " + F + "i=" + R + "-1 " + F + "u=" + R + "2 " + F + "f=" + R + "1e+06 " + F +
                "g=" + R + "0.5 " + F + "b=" + R + "false " + F + "d=" + R + "1.5s " + F + "t=" + R + F +
                "2024-05-01 13:04:05.123" + R + " " + F + "lvl=" + R + B + Yellow + "Warn" + R + " " + F + "bad=" +
                R + " " + F + "\"k w\"=" + R + "v \n");
}

TEST_F(LoggingColorHandlerTest, NoColorWritesTheSameTextWithoutEscapes) {
  const Record r = MakeRecord(kInfo, "m", {String("k", "a b"), ErrAttr(errors::Plain("x"))});
  // Quoting does not depend on colour: the value with a blank keeps its quotes here.
  EXPECT_EQ(Line(r, AgentOptions(), {[](Handler& h) { h.NoColor = true; }}),
            "2024-05-01 13:04:05.123 Info m k=\"a b\" err=x \n");
}

TEST_F(LoggingColorHandlerTest, GroupsPrefixKeysAndEarlierAttrsStayUnprefixed) {
  auto out = std::make_shared<BufferWriter>();
  // The order of calls matters: a is added before the group opens and stays bare, while time is
  // added after it and becomes g.time.
  auto h = NewHandler(out, AgentOptions())
               ->WithAttrs(std::vector<Attr>{Int("a", 1)})
               ->WithGroup("g")
               ->WithAttrs(std::vector<Attr>{String("time", "t")});
  ASSERT_FALSE(h->Handle({}, MakeRecord(kInfo, "m", {Int("k", 1), Group("h", {Int("x", 2)}), ErrAttr(errors::Plain("e"))})));
  // time inside a group keeps its name; the group prefix reaches err too.
  EXPECT_EQ(out->String(), kTimePiece + kInfoPiece + "m " + F + "a=" + R + "1 " + F + "g.time=" + R + "t " + F + "g.k=" + R +
                               "1 " + F + "g.h.x=" + R + "2 " + F + Red + "g.err=" + R + Red + "e" + R + " \n");
}

TEST_F(LoggingColorHandlerTest, TopLevelTimeAndMsgAttributesAreRenamed) {
  // Only the top level is renamed; the group test above keeps time as it is under g.
  EXPECT_EQ(Line(MakeRecord(kInfo, "m", {String("time", "t"), String("msg", "x")})),
            kTimePiece + kInfoPiece + "m " + F + "timestamp=" + R + "t " + F + "message=" + R + "x \n");
}

TEST_F(LoggingColorHandlerTest, SourceIsDirectoryFileAndLine) {
  HandlerOptions opts = AgentOptions();
  opts.AddSource = true;
  Record r = MakeRecord(kInfo, "m");
  // Taken here so that the path names this very file; the expected line number is read back from
  // the record, so moving the test does not break it.
  r.caller = std::source_location::current();
  EXPECT_EQ(Line(r, opts),
            kTimePiece + kInfoPiece + F + "logging/color_handler_test.cpp:" + std::to_string(r.caller.line()) + R + " m \n");
  std::string s;
  // All four calls append to one string: a deep path keeps its last directory, a directory named
  // by a blank counts as a name, a root file keeps its slash, and a bare name gets none.
  detail::AppendShortSource(s, "/a/b/c/rpc.cpp", 1);
  detail::AppendShortSource(s, " /rpc.cpp", 2);
  detail::AppendShortSource(s, "/rpc.cpp", 3);
  detail::AppendShortSource(s, "rpc.cpp", 4);
  EXPECT_EQ(s, "c/rpc.cpp:1 /rpc.cpp:2/rpc.cpp:3rpc.cpp:4");
}

TEST_F(LoggingColorHandlerTest, SettingsAndDefaults) {
  const Record r = MakeRecord(kInfo, "m", {}, kTime);
  EXPECT_EQ(Line(r, AgentOptions(), {[](Handler& h) { h.TimeFormat = "%H:%M"; }}), F + "13:04" + R + " " + kInfoPiece + "m \n");
  // NoColor stays false here, so the plain output shows that a highlighter set by hand decides
  // about colour.
  EXPECT_EQ(Line(r, AgentOptions(), {[](Handler& h) { h.SetHighlighter(Highlighter(true)); }}), "2024-05-01 13:04:05.123 Info m \n");
  // A zero time is left out; no options: minimum level Info.
  EXPECT_EQ(Line(MakeRecord(kInfo, "m", {}, TimePoint{})), kInfoPiece + "m \n");
  auto h = NewHandler(std::make_shared<BufferWriter>());
  EXPECT_FALSE(h->Enabled({}, kDebug));
  EXPECT_TRUE(h->Enabled({}, kInfo));
}

TEST(LoggingHighlighter, StylesAndRendering) {
  // Two codes but a single reset, since Render adds the reset once after the text.
  EXPECT_EQ(Style().With(kBold).With(kRed).Render("x"), B + Red + "x" + R);
  EXPECT_EQ(Highlighter().S(kFaint).Text("t"), F + "t" + R);
  EXPECT_EQ(Highlighter(true).S(kFaint).Text("t"), "t");
}

TEST(LoggingLineBuffers, FreshCapacityAndHugeBuffersDropped) {
  // Drain whatever earlier tests left so the next Get is predictable.
  std::vector<std::unique_ptr<std::string>> drained;
  // The pool holds at most 256 buffers, so taking 300 is sure to empty it.
  for (int i = 0; i < 300; ++i) drained.push_back(detail::GetBuffer());
  for (auto& b : drained) EXPECT_GE(b->capacity(), detail::kBufferCapacity);
  // Destroys the strings without PutBuffer, so the pool stays empty.
  drained.clear();

  auto fresh = detail::GetBuffer();
  EXPECT_EQ(fresh->capacity(), detail::kBufferCapacity);
  fresh->append(100, 'x');
  std::string* kept = fresh.get();
  detail::PutBuffer(std::move(fresh));
  auto again = detail::GetBuffer();
  // The same address proves that the buffer was reused and not allocated anew.
  EXPECT_EQ(again.get(), kept);
  EXPECT_TRUE(again->empty());

  // Reaching the limit exactly is enough, because PutBuffer drops a buffer whose capacity equals
  // it.
  again->reserve(detail::kMaxPooledCapacity);
  detail::PutBuffer(std::move(again));
  auto next = detail::GetBuffer();  // the pool is empty again: a fresh buffer
  EXPECT_EQ(next->capacity(), detail::kBufferCapacity);
}

}  // namespace
}  // namespace tovik::framework::logging
