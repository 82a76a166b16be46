#include "framework/logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/errors/error.hpp"
#include "framework/logging/test_util.hpp"

namespace tovik::framework::logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::IsEmpty;

// Replaces the timestamp, which the logger reads from the clock.
std::string MaskTime(std::string s) {
  // The two keys are the JSON and the text spelling of the same field. For example,
  // "timestamp=12:00 level=INFO" becomes "timestamp=T level=INFO", and every record in the string
  // is masked, not just the first.
  for (const std::string_view key : {R"("timestamp":")", "timestamp="}) {
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      // A key ending in a quote means a JSON string, so the value runs to the next quote; a text
      // value runs to the next blank or line end. Without a terminator the rest of the string is
      // replaced.
      const std::size_t to = key.back() == '"' ? s.find('"', from) : s.find_first_of(" \t\n", from);
      s.replace(from, to == std::string::npos ? std::string::npos : to - from, "T");
    }
  }
  return s;
}

// Uses EXPECT because the ASSERT macros work only in functions returning void. The failure message
// is evaluated only when the check fails, so error() is not called on a result that holds a
// logger. After a failure the default logger stands in and the test carries on.
Logger MustLogger(const std::vector<Option>& opts) {
  Result<Logger> logger = NewLogger(opts);
  EXPECT_TRUE(logger.has_value()) << logger.error().Text();
  return logger.value_or(Default());
}

// Levels are accepted in any letter case, with an optional signed offset from the named base:
// "debug-2" is -4 - 2 = -6, and "error-1" is 8 - 1 = 7. The messages are compared in full, so
// changing their wording breaks this test.
TEST(LoggingLevels, NamesAndOffsets) {
  const std::pair<const char*, int> ok[] = {{"Warn", 4},      {"WARN", 4},   {"warn", 4},  {"debug-2", -6},
                                            {"info+2", 2},    {"error-1", 7}, {"DEBUG", -4}, {"eRRor", 8},
                                            {"info+0", 0},    {"info-10", -10}};
  for (const auto& [text, level] : ok) {
    Result<Config> cfg = NewConfig({WithLevel(text)});
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().Text();
    // The level is optional in the configuration, so its presence is asserted before the next line
    // dereferences it.
    ASSERT_TRUE(cfg->Level) << text;
    EXPECT_EQ(cfg->Level->Level().value, level) << text;
  }
  // Offset syntax is checked before the name, while the numeric range is checked last. "+1" has a
  // valid offset but an empty name and so fails as an unknown name; "info+99999999999" parses as a
  // number and fails only for not fitting an int.
  const std::pair<const char*, const char*> bad[] = {
      {"warning", R"(slog: level string "warning": unknown name)"},
      {"", R"(slog: level string "": unknown name)"},
      {"+1", R"(slog: level string "+1": unknown name)"},
      {"info+x", R"(slog: level string "info+x": invalid offset "+x")"},
      {"info+", R"(slog: level string "info+": invalid offset "+")"},
      {"info+-1", R"(slog: level string "info+-1": invalid offset "+-1")"},
      {"info+99999999999", R"(slog: level string "info+99999999999": offset out of range)"},
  };
  for (const auto& [text, message] : bad) {
    Result<Config> cfg = NewConfig({WithLevel(text)});
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().Text(), message);
  }
}

// A level between two names is printed as a distance from the lower one, so 5 is WARN+1 and -3 is
// DEBUG+1. Levels below DEBUG have no lower name and get a negative distance instead.
TEST(LoggingLevels, Names) {
  const std::pair<int, const char*> cases[] = {{-4, "DEBUG"}, {0, "INFO"},    {4, "WARN"},     {8, "ERROR"},
                                               {-6, "DEBUG-2"}, {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"},
                                               {-3, "DEBUG+1"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(ToString(Level{level}), name);
}

TEST(LoggingFormats, Names) {
  EXPECT_EQ(UnmarshalFormat("Color")->String(), "color");
  EXPECT_EQ(UnmarshalFormat("JSON")->String(), "json");
  EXPECT_EQ(UnmarshalFormat("text")->String(), "text");
  EXPECT_EQ(UnmarshalFormat("yaml").error().Text(), "unknown format");
  EXPECT_EQ(NewConfig({WithFormat("yaml")}).error().Text(), "unknown format");
}

TEST(LoggingConfig, DefaultsAndAllErrorsJoinedInOrder) {
  Result<Config> cfg = NewConfig({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Output, Stderr());
  // An unset level stays empty here rather than becoming INFO; the minimum that then applies is
  // checked on a finished logger further down.
  EXPECT_FALSE(cfg->Level);
  EXPECT_EQ(cfg->Format.String(), "");
  EXPECT_FALSE(cfg->AddSource);
  EXPECT_EQ(cfg->ServiceName, "");

  // A failing option does not stop the ones after it.
  EXPECT_EQ(NewConfig({WithFormat("yaml"), WithServiceName("s"), WithLevel("warning")}).error().Text(),
            "unknown format\nslog: level string \"warning\": unknown name");

  // A failed InitLogger must leave the current default in place, even though two of its four
  // options are valid. The errors follow the order of the options, so the level error comes first
  // here and second in the check above.
  const Logger before = Default();
  const Err init = InitLogger({WithLevel("warning"), WithFormat("yaml"), WithAddSource(true), WithServiceName("x")});
  EXPECT_EQ(init.Text(), "slog: level string \"warning\": unknown name\nunknown format");
  EXPECT_EQ(Default().HandlerPtr(), before.HandlerPtr());
}

// Attributes appear in a fixed order: service name, then context attributes from the outermost
// WithAttrs inwards, then those of the call. The second record shows that n and err belonged to
// the first call alone, while the context attributes repeat.
TEST(LoggingLogger, JSONRecordCarriesServiceThenContextThenCallAttributes) {
  auto out = std::make_shared<BufferWriter>();
  context::Context ctx = ToContext({}, MustLogger({WithLevel("debug"), WithFormat("json"),
                                                   WithServiceName("tovik/agent"), WithOutput(out)}));
  ctx = WithAttrs(ctx, RequestIDAttr("r1"), Attr("outer", 1));
  ctx = WithAttrs(ctx, String("stream_type", "tcp"));
  Info(ctx, "stream accepted", Int("n", 2), ErrAttr(errors::Plain("x")));
  Debug(ctx, "debug too");
  // The line ends sit in ordinary literals because a raw literal would keep the backslash and the
  // n as two characters.
  EXPECT_EQ(MaskTime(out->String()),
            R"({"timestamp":"T","level":"INFO","message":"stream accepted","service":"tovik/agent",)"
            R"("request_id":"r1","outer":1,"stream_type":"tcp","n":2,"err":"x"})"
            "\n"
            R"({"timestamp":"T","level":"DEBUG","message":"debug too","service":"tovik/agent",)"
            R"("request_id":"r1","outer":1,"stream_type":"tcp"})"
            "\n");
}

// An empty service name counts as none: the record must not contain an empty service field.
TEST(LoggingLogger, EmptyServiceNameAddsNoAttribute) {
  auto out = std::make_shared<BufferWriter>();
  const context::Context ctx = ToContext({}, MustLogger({WithLevel("info"), WithFormat("text"), WithServiceName(""),
                                                         WithOutput(out)}));
  Warn(ctx, "m", Attr("k", "v"));
  EXPECT_EQ(MaskTime(out->String()), "timestamp=T level=WARN message=m k=v\n");
}

TEST(LoggingLogger, SourceIsTheCallersLine) {
  auto out = std::make_shared<BufferWriter>();
  const context::Context ctx = ToContext({}, MustLogger({WithLevel("info"), WithFormat("text"), WithAddSource(true),
                                                         WithServiceName("s"), WithOutput(out)}));
  // The call and __LINE__ share one line so that the expected number follows the call wherever it
  // moves. Splitting them would make the test fail.
  Error(ctx, "m"); const int line = __LINE__;
  EXPECT_EQ(MaskTime(out->String()),
            "timestamp=T level=ERROR source=" + std::string(__FILE__) + ":" + std::to_string(line) + " message=m service=s\n");

  auto json = std::make_shared<BufferWriter>();
  const context::Context jctx = ToContext({}, MustLogger({WithFormat("json"), WithAddSource(true), WithOutput(json)}));
  FromContext(jctx).Log(jctx, kInfo, "m"); const int jline = __LINE__;
  // The function name is taken from source_location in this same function because its spelling
  // differs between compilers. JSON writes the source as an object with function, file and line,
  // where the text format writes only file:line.
  EXPECT_EQ(MaskTime(json->String()), std::string(R"({"timestamp":"T","level":"INFO","source":{"function":")") +
                                          std::source_location::current().function_name() + R"(","file":")" +
                                          __FILE__ + R"(","line":)" + std::to_string(jline) +
                                          R"(},"message":"m"})" "\n");
}

// Counts how often its value is computed, which lets tests tell a lazy value from an eager one.
// The counter lives outside, since LogValue is const, and must outlive the last LogValue call. It
// is atomic because records may be written from several threads.
class CountingValuer final : public LogValuer {
 public:
  explicit CountingValuer(std::atomic<int>& calls) : calls_(calls) {}
  Value LogValue() const override {
    ++calls_;
    return StringValue("computed");
  }

 private:
  std::atomic<int>& calls_;
};

TEST(LoggingLogger, FilteredRecordsReachNoHandlerAndNoValueIsComputed) {
  auto out = std::make_shared<BufferWriter>();
  const context::Context ctx = ToContext({}, MustLogger({WithLevel("info"), WithFormat("color"), WithOutput(out)}));
  std::atomic<int> calls{0};
  auto lazy = std::make_shared<const CountingValuer>(calls);
  // Building the attribute only stores the pointer. The level check has to come before the value
  // is resolved, otherwise the counter would already be 1 here.
  Debug(ctx, "dropped", Attr("lazy", lazy));
  EXPECT_EQ(out->String(), "");
  EXPECT_EQ(calls, 0);
  Info(ctx, "kept", Attr("lazy", lazy));
  EXPECT_EQ(calls, 1);
  // The wildcards leave room for whatever the colour handler puts around keys and values. The
  // blank before the line end is part of the expected output.
  EXPECT_THAT(out->String(), ContainsRegex("kept .*lazy=.*computed \n$"));
}

// An ordinary level function evaluates its arguments before it can test the level. TOVIK_LOG must
// test first, so that a filtered record costs neither the dump nor the increment.
TEST(LoggingLogger, FilteredMacroRecordsEvaluateNoArgument) {
  auto out = std::make_shared<BufferWriter>();
  const context::Context ctx =
      ToContext({}, MustLogger({WithLevel("info"), WithFormat("text"), WithAddSource(true), WithOutput(out)}));
  int evaluated = 0;
  auto costly = [&evaluated] {
    ++evaluated;
    return std::string("dump");
  };
  EXPECT_FALSE(Enabled(ctx, kDebug));
  EXPECT_TRUE(Enabled(ctx, kInfo));
  EXPECT_TRUE(Enabled({}, kInfo));  // the default logger
  TOVIK_LOG(ctx, kDebug, "dropped", String("k", costly()), Int("n", ++evaluated));
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out->String(), "");
  // The call below must stay directly under this one: the second expected record is built with
  // line + 1.
  TOVIK_LOG(ctx, kWarn, "kept", String("k", costly())); const int line = __LINE__;
  TOVIK_LOG(ctx, kInfo, "bare");
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(MaskTime(out->String()), "timestamp=T level=WARN source=" + std::string(__FILE__) + ":" +
                                         std::to_string(line) + " message=kept k=dump\n" +
                                         "timestamp=T level=INFO source=" + std::string(__FILE__) + ":" +
                                         std::to_string(line + 1) + " message=bare\n");
}

TEST(LoggingLogger, WithAttrsServesRecordsFromManyThreadsAndComputesValuesOnce) {
  auto out = std::make_shared<BufferWriter>();
  const context::Context base = ToContext({}, MustLogger({WithFormat("text"), WithOutput(out)}));
  std::atomic<int> calls{0};
  // A computed value is taken as the attributes are added, whenever the
  // plain ones are rendered.
  const context::Context ctx = WithAttrs(WithAttrs(base, String("service", "web")),
                                         Attr("lazy", std::make_shared<const CountingValuer>(calls)));
  // The value is computed inside WithAttrs, before any record exists. The eight records written
  // below must not raise the count.
  EXPECT_EQ(calls, 1);
  const context::Context plain = WithAttrs(base, String("service", "web"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Both contexts are shared by reference and only read, so all threads use the same stored
    // attributes. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&ctx, &plain, i] {
      Info(WithAttrs(ctx, Int("t", i)), "r");
      Info(plain, "p");
    });
  }
  // Joining comes before reading the output, so every record has been written; destroying a thread
  // that is still joinable would also terminate the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  const std::string lines = MaskTime(out->String());
  for (int i = 0; i < 4; ++i) {
    // Threads finish in no fixed order, so each record is searched for by its t value instead of
    // comparing the output as a whole.
    EXPECT_THAT(lines, ContainsRegex("message=r service=web lazy=computed t=" + std::to_string(i) + "\n"));
  }
  std::size_t plain_lines = 0;
  // The pattern covers the message, the attribute and the line end, so a record broken up by
  // another thread's output would not be counted.
  for (std::size_t at = lines.find("message=p service=web\n"); at != std::string::npos;
       at = lines.find("message=p service=web\n", at + 1)) {
    ++plain_lines;
  }
  EXPECT_EQ(plain_lines, 4u);
}

// With no level option, debug is off and info is on. The logger is asked directly, with an empty
// context.
TEST(LoggingLogger, WithoutWithLevelTheMinimumIsInfo) {
  auto out = std::make_shared<BufferWriter>();
  const Logger logger = MustLogger({WithFormat("json"), WithOutput(out)});
  EXPECT_FALSE(logger.Enabled({}, kDebug));
  EXPECT_TRUE(logger.Enabled({}, kInfo));
}

TEST(LoggingLogger, ContextCarriesLoggerAndWithAttrsLeavesTheParentAlone) {
  EXPECT_EQ(FromContext({}).HandlerPtr(), Default().HandlerPtr());
  auto out = std::make_shared<BufferWriter>();
  const Logger logger = MustLogger({WithFormat("text"), WithOutput(out)});
  const context::Context parent = ToContext({}, logger);
  EXPECT_EQ(FromContext(parent).HandlerPtr(), logger.HandlerPtr());
  const context::Context child = WithAttrs(parent, Attr("a", 1));
  // WithAttrs returns a new context and leaves the parent's handler untouched, which is why the
  // record "p" below has no a=1 while those of the child do.
  EXPECT_EQ(FromContext(parent).HandlerPtr(), logger.HandlerPtr());
  Info(parent, "p");
  Info(child, "c");
  LogAttrs(child, kWarn, "v", {Attr("b", 2)});
  Info(WithAttrs(child, {Attr("c", 3), Uint("d", 4)}), "w");
  EXPECT_EQ(MaskTime(out->String()), "timestamp=T level=INFO message=p\ntimestamp=T level=INFO message=c a=1\n"
                                     "timestamp=T level=WARN message=v a=1 b=2\n"
                                     "timestamp=T level=INFO message=w a=1 c=3 d=4\n");
}

// The logger made once per parent, key and value must never serve another
// parent or value, however the contexts alternate.
TEST(LoggingLogger, WithStringAttrKeepsEachParentAndValueApart) {
  auto out_a = std::make_shared<BufferWriter>();
  auto out_b = std::make_shared<BufferWriter>();
  const context::Context a = ToContext({}, MustLogger({WithFormat("text"), WithOutput(out_a)}));
  const context::Context b = ToContext({}, MustLogger({WithFormat("text"), WithOutput(out_b)}));
  for (int round = 0; round < 2; ++round) {
    Info(WithStringAttr(a, "service", "web"), "r");
    Info(WithStringAttr(a, "service", "api"), "r");
    Info(WithStringAttr(b, "service", "web"), "r");
    Info(WithStringAttr(a, "svc", "web"), "r");
  }
  // Records of another thread, whose own loggers are made anew.
  std::thread([&] { Info(WithStringAttr(b, "service", "web"), "t"); }).join();
  Info(a, "plain");
  const std::string a_round = "timestamp=T level=INFO message=r service=web\n"
                              "timestamp=T level=INFO message=r service=api\n"
                              "timestamp=T level=INFO message=r svc=web\n";
  EXPECT_EQ(MaskTime(out_a->String()), a_round + a_round + "timestamp=T level=INFO message=plain\n");
  EXPECT_EQ(MaskTime(out_b->String()), "timestamp=T level=INFO message=r service=web\n"
                                       "timestamp=T level=INFO message=r service=web\n"
                                       "timestamp=T level=INFO message=t service=web\n");
}

TEST(LoggingLogger, InitLoggerReplacesTheDefaultForContextsWithoutLogger) {
  auto out = std::make_shared<BufferWriter>();
  // A false Err means success. The new default stays installed when this case ends, so later cases
  // in the same process log to it unless they carry their own logger.
  ASSERT_FALSE(InitLogger({WithLevel("info"), WithFormat("json"), WithServiceName("tovik/agent"), WithOutput(out)}));
  Info({}, "from default");
  EXPECT_EQ(FromContext({}).HandlerPtr(), Default().HandlerPtr());
  // A library's own line becomes an Info record.
  WriteLibraryLine("http: TLS handshake error\n");
  // The library line was passed with a trailing line end, which must not show up inside the
  // message.
  EXPECT_EQ(MaskTime(out->String()),
            R"({"timestamp":"T","level":"INFO","message":"from default","service":"tovik/agent"})"
            "\n"
            R"({"timestamp":"T","level":"INFO","message":"http: TLS handshake error","service":"tovik/agent"})"
            "\n");
}

TEST(LoggingTrace, InjectTraceAddsOnlyNonZeroIdentifiers) {
  auto out = std::make_shared<BufferWriter>();
  const context::Context base = ToContext({}, MustLogger({WithFormat("text"), WithOutput(out)}));
  const context::Context untouched = InjectTrace(base);
  // Equal handler pointers prove that nothing was added, both without a span context and with one
  // whose identifiers are all zero.
  EXPECT_EQ(FromContext(untouched).HandlerPtr(), FromContext(base).HandlerPtr());
  EXPECT_EQ(FromContext(InjectTrace(WithSpanContext(base, {}))).HandlerPtr(), FromContext(base).HandlerPtr());

  SpanContext span_only;
  // Each byte prints as two hex digits with leading zeros, so this identifier ends in ab after
  // fourteen zeros. The trace identifier stays zero and is left out of the record.
  span_only.SpanID = {0, 0, 0, 0, 0, 0, 0, 0xab};
  Info(InjectTrace(WithSpanContext(base, span_only)), "a");

  SpanContext both;
  // 17 is 0x11, so byte i prints as its own digit doubled: byte 1 is 11, byte 10 is aa and byte 15
  // is ff.
  for (std::size_t i = 0; i < both.TraceID.size(); ++i) both.TraceID[i] = static_cast<std::uint8_t>(i * 17);
  both.SpanID = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
  Info(InjectTrace(WithSpanContext(base, both)), "b");
  EXPECT_EQ(MaskTime(out->String()),
            "timestamp=T level=INFO message=a span_id=00000000000000ab\n"
            "timestamp=T level=INFO message=b trace_id=00112233445566778899aabbccddeeff span_id=deadbeef00010203\n");
}

// The threadsafe style starts the test binary afresh for each child, so defaults installed by
// earlier cases are absent there. GoogleTest also runs suites whose names end in DeathTest ahead
// of the others. The flag is set in SetUp because GoogleTest restores flags after each test.
class LoggingFatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// No output is configured, so the record goes to standard error, which is the stream EXPECT_EXIT
// matches. Fatal writes at level ERROR, and the anchors leave no room for further output.
TEST_F(LoggingFatalDeathTest, WritesTheRecordAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        (void)InitLogger({WithLevel("info"), WithFormat("json"), WithServiceName("tovik/agent")});
        Fatal({}, "service exited with error", ErrAttr(errors::Plain("boom")));
      },
      ::testing::ExitedWithCode(1),
      ContainsRegex(R"(^\{"timestamp":"[^"]+","level":"ERROR","message":"service exited with error",)"
                    R"("service":"tovik/agent","err":"boom"\})" "\n$"));
}

// The minimum "error+1" is 9, one above the 8 that Fatal logs at, so nothing is printed, yet the
// exit status must still be 1.
TEST_F(LoggingFatalDeathTest, ExitsEvenWhenTheRecordIsFiltered) {
  EXPECT_EXIT(
      {
        (void)InitLogger({WithLevel("error+1"), WithFormat("color")});
        Fatal({}, "service exited with error");
      },
      ::testing::ExitedWithCode(1), IsEmpty());
}

// Before InitLogger the default writes plain lines with date and time, drops debug records and
// quotes values containing blanks. Library lines pass without a level name. The child ends with
// _Exit because a death test fails if its statement simply returns.
TEST_F(LoggingFatalDeathTest, PlainDefaultBeforeInitLogger) {
  EXPECT_EXIT(
      {
        Debug({}, "dropped");
        Info({}, "config loaded", Attr("path", "/etc/a b.yaml"), Attr("n", 2));
        WriteLibraryLine("library line");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO config loaded "
                    "path=\"/etc/a b.yaml\" n=2\n"
                    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} library line\n$"));
}

TEST(LoggingAttrs, Constructors) {
  const Attr trace = TraceIDAttr({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff});
  EXPECT_EQ(trace.key, "trace_id");
  EXPECT_EQ(trace.value.AsString(), "0102030405060708090a0b0c0d0e0fff");
  EXPECT_EQ(SpanIDAttr({0, 0, 0, 0, 0, 0, 0, 1}).value.AsString(), "0000000000000001");
  EXPECT_EQ(RequestIDAttr("r").key, "request_id");
  const Err e = errors::Plain("x");
  const Attr err = ErrAttr(e);
  EXPECT_EQ(err.key, "err");
  EXPECT_EQ(err.value.AsError(), e);
  EXPECT_EQ(ReplaceLogAttr({}, String("msg", "m")).key, "message");
  EXPECT_EQ(ReplaceLogAttr({}, String("time", "t")).key, "timestamp");
  // Renaming applies to top-level keys only: inside a group, msg keeps its name.
  const std::string group[] = {"g"};
  EXPECT_EQ(ReplaceLogAttr(group, String("msg", "m")).key, "msg");
  EXPECT_EQ(ReplaceLogAttr({}, String("level", "m")).key, "level");
}

}  // namespace
}  // namespace tovik::framework::logging
