/*
 * Feeds fixed records to the JSON, text and plain handlers and compares the captured output byte
 * for byte, so a change in key order, quoting, number format or time format fails here. Most cases
 * build a handler on a fresh in-memory writer, call Handle directly and read the writer back,
 * which bypasses the logger and its level check. Records made with a default TimePoint carry no
 * time, which keeps the expected lines short. The last test runs several threads through handlers
 * derived from one original and counts overlapping or broken writes.
 */
#include "framework/logging/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "framework/errors/error.hpp"
#include "framework/logging/color_handler.hpp"
#include "framework/logging/logger.hpp"
#include "framework/logging/test_util.hpp"

namespace tovik::framework::logging {
namespace {

using namespace std::chrono_literals;

using testing::AgentOptions;
using testing::kTime;
using testing::MakeRecord;
using testing::ScopedTZ;

// Handlers write times in the zone of the process, so the zone is pinned to UTC for each test;
// that is why expected timestamps end in "Z". A test may put another ScopedTZ on top of it.
class LoggingFormatsTest : public ::testing::Test {
 protected:
  ScopedTZ tz_{"UTC"};
  std::shared_ptr<BufferWriter> out_ = std::make_shared<BufferWriter>();
};

// Attributes from the two WithAttrs calls come before those of the record, in the order they were
// added. Values keep their JSON type: 1500ms becomes the integer 1500000000 nanoseconds, an error
// becomes its text, and an empty Err becomes null rather than an empty string.
TEST_F(LoggingFormatsTest, JSONLineHasKeysInOrderAndTypedValues) {
  auto h = NewJSONHandler(out_, AgentOptions())->WithAttrs(std::vector<Attr>{String("service", "tovik/agent")});
  h = h->WithAttrs(std::vector<Attr>{Int("outer", 1)});
  // Handle returns an Err that converts to true on failure, so ASSERT_FALSE means the write
  // succeeded.
  ASSERT_FALSE(h->Handle({}, MakeRecord(kInfo, "registration accepted by edge",
                                        {String("s", "a \"b\""), Int("i", -3), Uint64("u", 7), Bool("b", true),
                                         Float64("f", 0.5), Duration("d", 1500ms), ErrAttr(errors::Plain("boom")),
                                         Attr("nil_err", Err())})));
  EXPECT_EQ(out_->String(),
            R"({"timestamp":"2024-05-01T13:04:05.123456789Z","level":"INFO","message":"registration accepted by edge",)"
            R"("service":"tovik/agent","outer":1,"s":"a \"b\"","i":-3,"u":7,"b":true,"f":0.5,"d":1500000000,)"
            R"("err":"boom","nil_err":null})"
            "\n");
}

// A backslash alone does not cause quoting, but a blank, an equals sign, a tab or an empty value
// does, and inside the quotes the tab is written as \t. Groups have no brackets in this form: y
// inside h inside g is flattened to the key g.h.y.
TEST_F(LoggingFormatsTest, TextLineQuotesOnlyWhatNeedsIt) {
  auto h = NewTextHandler(out_, AgentOptions())->WithAttrs(std::vector<Attr>{String("service", "tovik/agent")});
  ASSERT_FALSE(h->Handle({}, MakeRecord(kWarn, "dial failed",
                                        {String("plain", "a\\b"), String("blank", "a b"), String("empty", ""),
                                         String("eq", "a=b"), String("ctl", "x\ty"), Int("n", 5),
                                         Duration("d", 1500ms), Float64("big", 1e6), ErrAttr(errors::Plain("refused")),
                                         Group("g", {Int("x", 1), Group("h", {Int("y", 2)})})})));
  EXPECT_EQ(out_->String(),
            "timestamp=2024-05-01T13:04:05.123Z level=WARN message=\"dial failed\" service=tovik/agent "
            "plain=a\\b blank=\"a b\" empty=\"\" eq=\"a=b\" ctl=\"x\\ty\" n=5 d=1.5s big=1e+06 err=refused "
            "g.x=1 g.h.y=2\n");
}

// A level without a name of its own is written as the nearest named level at or below it plus the
// distance: 5 is one above WARN (4), hence WARN+1. Below DEBUG (-4) there is no lower name, so -6
// becomes DEBUG-2.
TEST_F(LoggingFormatsTest, LevelsBetweenNamesAreWrittenWithADistance) {
  auto json = NewJSONHandler(out_, AgentOptions(Level{-10}));
  for (int l : {-6, 2, 5, 11}) {
    ASSERT_FALSE(json->Handle({}, MakeRecord(Level{l}, "m", {}, TimePoint{})));
  }
  EXPECT_EQ(out_->String(),
            "{\"level\":\"DEBUG-2\",\"message\":\"m\"}\n{\"level\":\"INFO+2\",\"message\":\"m\"}\n"
            "{\"level\":\"WARN+1\",\"message\":\"m\"}\n{\"level\":\"ERROR+3\",\"message\":\"m\"}\n");
}

// The rewriter sees the caller's own attributes as well as the built-in ones, so a top-level "msg"
// attribute also turns into "message". The JSON line then holds that key twice; duplicates are
// written, not merged. The record has no time, so the only "timestamp" is the attribute's.
TEST_F(LoggingFormatsTest, RewriterRenamesTimeAndMsgOnlyAtTopLevel) {
  const std::vector<Attr> attrs = {String("time", "t"), String("msg", "m"),
                                   Group("g", {String("time", "t"), String("msg", "m")})};
  ASSERT_FALSE(NewJSONHandler(out_, AgentOptions())->Handle({}, MakeRecord(kInfo, "x", attrs, TimePoint{})));
  EXPECT_EQ(out_->String(),
            R"({"level":"INFO","message":"x","timestamp":"t","message":"m","g":{"time":"t","msg":"m"}})"
            "\n");

  // A group opened with WithGroup counts as a group for the rewriter too, so "time" inside w keeps
  // its name.
  auto text_out = std::make_shared<BufferWriter>();
  ASSERT_FALSE(NewTextHandler(text_out, AgentOptions())->WithGroup("w")->Handle({}, MakeRecord(kInfo, "x", {String("time", "t")}, TimePoint{})));
  EXPECT_EQ(text_out->String(), "level=INFO message=x w.time=t\n");
}

TEST_F(LoggingFormatsTest, WithoutRewriterTheBuiltInKeysKeepTheirNames) {
  ASSERT_FALSE(NewTextHandler(out_)->Handle({}, MakeRecord(kInfo, "hi", {String("time", "t")})));
  EXPECT_EQ(out_->String(), "time=2024-05-01T13:04:05.123Z level=INFO msg=hi time=t\n");
}

// A group is written only once it has content. In the first line h holds c, while the empty group
// beside it vanishes. In the second line h has nothing and is dropped, but g stays because b was
// added to it earlier. In the third the only group is unused and leaves no trace.
TEST_F(LoggingFormatsTest, JSONGroupsNestAndEmptyOnesAreLeftOut) {
  auto base = NewJSONHandler(out_, AgentOptions());
  auto h = base->WithAttrs(std::vector<Attr>{Int("a", 1)})->WithGroup("g")->WithAttrs(std::vector<Attr>{Int("b", 2)})->WithGroup("h");
  ASSERT_FALSE(h->Handle({}, MakeRecord(kInfo, "m", {Int("c", 3), Group("empty", {})}, TimePoint{})));
  ASSERT_FALSE(h->Handle({}, MakeRecord(kInfo, "m", {}, TimePoint{})));
  ASSERT_FALSE(base->WithGroup("unused")->Handle({}, MakeRecord(kInfo, "m", {}, TimePoint{})));
  EXPECT_EQ(out_->String(),
            "{\"level\":\"INFO\",\"message\":\"m\",\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}\n"
            "{\"level\":\"INFO\",\"message\":\"m\",\"a\":1,\"g\":{\"b\":2}}\n"
            "{\"level\":\"INFO\",\"message\":\"m\"}\n");
}

TEST_F(LoggingFormatsTest, JSONStringsAreEscaped) {
  const std::string nasty = std::string("q\"b\\n\nr\rt\tc\x01") + "\x7f" + "\xff" + "\u2028<&>é";
  ASSERT_FALSE(NewJSONHandler(out_)->Handle({}, MakeRecord(kInfo, nasty, {String(nasty, "v")}, TimePoint{})));
  // In the raw literals the backslashes are the expected output itself; "\x7f" stands in an
  // ordinary literal because there the single byte is wanted.
  const std::string escaped = R"(q\"b\\n\nr\rt\tc\u0001)" "\x7f" R"(\ufffd\u2028<&>é)";
  EXPECT_EQ(out_->String(), "{\"level\":\"INFO\",\"msg\":\"" + escaped + "\",\"" + escaped + "\":\"v\"}\n");
}

// Very small and very large values switch to exponent form: 0.000001 is still written out, 1e-7 is
// not, and the exponent has no padding zero. JSON has no literal for NaN or infinity, so those
// become strings.
TEST_F(LoggingFormatsTest, JSONNumbersStayValid) {
  ASSERT_FALSE(NewJSONHandler(out_)->Handle(
      {}, MakeRecord(kInfo, "m",
                     {Float64("a", 1e-7), Float64("b", 1e21), Float64("c", 100000), Float64("d", 0.000001),
                      Float64("nan", std::nan("")), Float64("inf", -INFINITY)},
                     TimePoint{})));
  EXPECT_EQ(out_->String(),
            R"({"level":"INFO","msg":"m","a":1e-7,"b":1e+21,"c":100000,"d":0.000001,"nan":"NaN","inf":"-Inf"})"
            "\n");
}

TEST_F(LoggingFormatsTest, TimestampsCarryTheLocalOffsetAndTrimFractions) {
  // POSIX zone strings give the time to add to local time to reach UTC, so -5:30 lies east of
  // Greenwich and prints as +05:30. 1714568645 is 13:04:05 UTC, hence 18:34:05 here. JSON trims
  // the fraction to .5 or drops it; text keeps three digits, .000 included.
  ScopedTZ india("<+0530>-5:30");
  const TimePoint half = TimePoint(std::chrono::duration_cast<TimePoint::duration>(1714568645s + 500ms));
  const TimePoint whole = TimePoint(std::chrono::duration_cast<TimePoint::duration>(1714568645s));
  auto json = NewJSONHandler(out_, AgentOptions());
  ASSERT_FALSE(json->Handle({}, MakeRecord(kInfo, "m", {}, half)));
  ASSERT_FALSE(json->Handle({}, MakeRecord(kInfo, "m", {}, whole)));
  auto text_out = std::make_shared<BufferWriter>();
  ASSERT_FALSE(NewTextHandler(text_out, AgentOptions())->Handle({}, MakeRecord(kInfo, "m", {}, whole)));
  EXPECT_EQ(out_->String(),
            "{\"timestamp\":\"2024-05-01T18:34:05.5+05:30\",\"level\":\"INFO\",\"message\":\"m\"}\n"
            "{\"timestamp\":\"2024-05-01T18:34:05+05:30\",\"level\":\"INFO\",\"message\":\"m\"}\n");
  EXPECT_EQ(text_out->String(), "timestamp=2024-05-01T18:34:05.000+05:30 level=INFO message=m\n");
  // By the same sign rule 3 means three hours west: 13:04:05 UTC becomes 10:04:05 with offset
  // -03:00.
  ScopedTZ west("<-03>3");
  auto west_out = std::make_shared<BufferWriter>();
  ASSERT_FALSE(NewTextHandler(west_out, AgentOptions())->Handle({}, MakeRecord(kInfo, "m")));
  EXPECT_EQ(west_out->String(), "timestamp=2024-05-01T10:04:05.123-03:00 level=INFO message=m\n");
}

TEST_F(LoggingFormatsTest, SourceIsAnObjectInJSONAndFileLineInText) {
  HandlerOptions opts = AgentOptions();
  opts.AddSource = true;
  Record r = MakeRecord(kInfo, "m", {}, TimePoint{});
  // The position is captured on this very line, and the expected number is read back from the
  // record below, so moving the test does not break it.
  r.caller = std::source_location::current();
  ASSERT_FALSE(NewJSONHandler(out_, opts)->Handle({}, r));
  auto text_out = std::make_shared<BufferWriter>();
  ASSERT_FALSE(NewTextHandler(text_out, opts)->Handle({}, r));
  const std::string line = std::to_string(r.caller.line());
  EXPECT_EQ(out_->String(), std::string("{\"level\":\"INFO\",\"source\":{\"function\":\"") + r.caller.function_name() +
                                "\",\"file\":\"" + __FILE__ + "\",\"line\":" + line + "},\"message\":\"m\"}\n");
  EXPECT_EQ(text_out->String(), std::string("level=INFO source=") + __FILE__ + ":" + line + " message=m\n");

  // A record without a known position has no source.
  auto none = std::make_shared<BufferWriter>();
  ASSERT_FALSE(NewTextHandler(none, opts)->Handle({}, MakeRecord(kInfo, "m", {}, TimePoint{})));
  EXPECT_EQ(none->String(), "level=INFO message=m\n");
}

// The message stays unquoted even with blanks, while an attribute value with a blank is quoted as
// in the text form. WritePlainLine is given a line that already ends in a newline, and the output
// must still have just one.
TEST_F(LoggingFormatsTest, PlainFormIsDateTimeLevelMessageAttributes) {
  auto h = NewPlainHandler(out_)->WithAttrs(std::vector<Attr>{Int("a", 1)});
  ASSERT_FALSE(h->Handle({}, MakeRecord(kWarn, "config not found", {String("path", "/etc/x y")})));
  ASSERT_FALSE(WritePlainLine(*out_, kTime, "http: accept error\n"));
  EXPECT_EQ(out_->String(),
            "2024/05/01 13:04:05 WARN config not found a=1 path=\"/etc/x y\"\n"
            "2024/05/01 13:04:05 http: accept error\n");
  EXPECT_FALSE(h->Enabled({}, kDebug));
  EXPECT_TRUE(h->Enabled({}, kInfo));
}

// The handler keeps the shared LevelVar and asks it on each Enabled call, so Set takes effect on a
// handler that already exists. Copying the level at construction would fail the second check.
TEST_F(LoggingFormatsTest, MinimumLevelIsReadLive) {
  auto level = std::make_shared<LevelVar>(kInfo);
  auto h = NewJSONHandler(out_, HandlerOptions{.AddSource = false, .Level = level, .ReplaceAttr = {}});
  EXPECT_FALSE(h->Enabled({}, kDebug));
  level->Set(kDebug);
  EXPECT_TRUE(h->Enabled({}, kDebug));
  EXPECT_TRUE(NewTextHandler(out_)->Enabled({}, kInfo));  // no holder: Info
  EXPECT_FALSE(NewTextHandler(out_)->Enabled({}, Level{-1}));
}

// Fails the test when two writes overlap or a write is not exactly one line.
class LineCheckingWriter final : public Writer {
 public:
  Err Write(std::string_view bytes) override {
    // exchange returns the old value; true means another thread is still inside Write, so the two
    // calls overlap.
    if (busy_.exchange(true)) overlaps_++;
    // The first newline found must also be the last byte, which rejects an empty write, a partial
    // line and two lines in one call.
    if (bytes.empty() || bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1) broken_++;
    for (char c : bytes) sink_ += c;  // slow on purpose: widens the window for overlaps
    lines_++;
    busy_ = false;
    return {};
  }
  // Atomic, so that the counts stay right even when the handlers' lock fails and several threads
  // are in Write at once.
  std::atomic<int> overlaps_{0}, broken_{0}, lines_{0};

 private:
  std::atomic<bool> busy_{false};
  std::string sink_;
};

// Each handler kind is driven by six threads over three handlers, so every handler is used by two
// threads and all of them share one writer. A derived handler with a lock of its own would show up
// as overlaps.
TEST(LoggingConcurrency, LinesNeverInterleave) {
  using Factory = std::function<std::shared_ptr<const RecordHandler>(std::shared_ptr<Writer>)>;
  const std::vector<Factory> factories = {
      [](auto w) { return NewJSONHandler(w, AgentOptions()); },
      [](auto w) { return NewTextHandler(w, AgentOptions()); },
      [](auto w) { return NewHandler(w, AgentOptions()); },
  };
  for (const Factory& make : factories) {
    // A new writer per handler kind starts the counters at zero.
    auto out = std::make_shared<LineCheckingWriter>();
    auto base = make(out);
    // Derived handlers share the original's lock.
    std::vector<std::shared_ptr<const RecordHandler>> handlers = {
        base, base->WithAttrs(std::vector<Attr>{Int("a", 1)}), base->WithGroup("g")};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          (void)handlers[t % 3]->Handle({}, MakeRecord(kInfo, std::string(300, 'x'), {Int("i", i)}));
        }
      });
    }
    // The counters are read only after all threads have finished.
    for (auto& th : threads) th.join();
    EXPECT_EQ(out->overlaps_, 0);
    EXPECT_EQ(out->broken_, 0);
    // 6 threads times 200 records gives 1200 lines; fewer would mean lost records.
    EXPECT_EQ(out->lines_, 1200);
  }
}

}  // namespace
}  // namespace tovik::framework::logging
