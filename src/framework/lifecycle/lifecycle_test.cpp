/*
 * Checks the order, error joining and fatal exits of application start and stop, the run-once rule
 * of Closer, the flag of StartLock, and signal handling in the real process. The fakes write to a
 * shared Journal, and the tests compare its event order. Fatal paths run in a child process and
 * are judged by exit code and stderr, because the child's journal is not visible here. The
 * interrupt tests send signals to their own process and end by checking that no handler is left.
 */
#include "framework/lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include "framework/lifecycle/closer.hpp"
#include "framework/lifecycle/start_lock.hpp"

namespace tovik::framework::lifecycle {
namespace {

using namespace std::chrono_literals;

// Shared by pointer among the fakes of one test, so that the order of calls across objects can be
// compared. It has to outlive the last call on them.
struct Journal {
  std::vector<std::string> events;
};

struct Dep {
  Journal* journal;
  // Copy of the context given to Close, kept so that a test can read its deadline afterwards.
  context::Context close_ctx{};
  Err Close(const context::Context& ctx) {
    journal->events.push_back("close dep");
    close_ctx = ctx;
    return {};
  }
};

// Journals each Start and Stop and returns the errors it was built with; they are empty by
// default, so each test picks which call fails.
class TestApp : public IApp {
 public:
  TestApp(std::string name, Journal* journal, Err start_err = {}, Err stop_err = {})
      : name_(std::move(name)), journal_(journal), start_err_(std::move(start_err)), stop_err_(std::move(stop_err)) {}
  Err Start() override {
    journal_->events.push_back("start " + name_);
    // Visible in the output of a process that a fatal record ends.
    std::fprintf(stderr, "started %s\n", name_.c_str());
    return start_err_;
  }
  Err Stop() override {
    journal_->events.push_back("stop " + name_);
    // Upper bound for the moment from which the close deadline may be counted.
    stopped_at_ = context::Clock::now();
    return stop_err_;
  }

  std::string name_;
  Journal* journal_;
  Err start_err_, stop_err_;
  context::Clock::time_point stopped_at_{};
};

// Supplies the container's half of the joined error in the close test; its Close takes no context.
struct Lifecycled {
  Err Close() { return errors::Plain("close failed"); }
};

// Marks a context, so a close function can show that it received the one passed to Close.
inline const context::Key<int> kSeen;

// An application with an injected member.
class InjectedApp : public TestApp {
 public:
  using TestApp::TestApp;
  // Without a provider for Dep this member cannot be filled and the injection fails, which one of
  // the death tests relies on.
  void InjectFields(di::Fields& f) override { f.Add("dep_", dep_); }
  std::shared_ptr<Dep> dep_;
};

TEST(LifecycleTest, StartAndStopCallEveryAppInOrderAndJoinErrors) {
  Journal j;
  // The null entry between the two shows that a missing application is skipped and does not end
  // the walk.
  AppList apps{std::make_shared<TestApp>("a", &j, errors::Plain("a failed"), errors::Plain("a stop failed")), nullptr,
               std::make_shared<TestApp>("b", &j, errors::Plain("b failed"))};
  EXPECT_EQ(Start(apps).Text(), "a failed\nb failed");
  // Only "a" was given a stop error, so the joined text has a single line.
  EXPECT_EQ(Stop(apps).Text(), "a stop failed");
  EXPECT_EQ(j.events, (std::vector<std::string>{"start a", "start b", "stop a", "stop b"}));
  EXPECT_FALSE(Start({}));
}

TEST(LifecycleTest, EntrypointInjectsStartsStopsThenClosesUnderFreshDeadline) {
  auto ctx = di::Context(context::Background());
  Journal j;
  di::Provide<Dep>(ctx, di::Static<Dep>([&](const context::Context&) -> Result<std::shared_ptr<Dep>> {
                     return std::make_shared<Dep>(&j);
                   }));
  auto first = std::make_shared<InjectedApp>("observability", &j);
  auto second = std::make_shared<TestApp>("agent", &j);
  Entrypoint entry = NewEntrypoint(ctx, {first, second});
  ASSERT_NE(first->dep_, nullptr);
  EXPECT_EQ(j.events, (std::vector<std::string>{"start observability", "start agent"}));

  // The given context is already cancelled, as after a signal.
  auto [cancelled, cancel] = context::WithCancel(ctx);
  cancel();
  // The context is already done, so no signal is needed to end the wait.
  EXPECT_FALSE(entry.RunForever(cancelled));
  const auto before = context::Clock::now();
  entry.Close(cancelled);
  EXPECT_EQ(j.events, (std::vector<std::string>{"start observability", "start agent", "stop observability",
                                                "stop agent", "close dep"}));
  const context::Context& close_ctx = first->dep_->close_ctx;
  ASSERT_TRUE(close_ctx.Deadline().has_value());
  // The deadline was fixed before the applications stopped.
  EXPECT_GE(*close_ctx.Deadline(), before + kCloseTimeout);
  // With the check above this brackets the deadline: if the first application stops 100 ms after
  // `before`, the deadline must lie between 5.0 s and 5.1 s after `before`. A deadline counted
  // from after the stops would fall past the upper end.
  EXPECT_LE(*close_ctx.Deadline(), first->stopped_at_ + kCloseTimeout);
}

TEST(LifecycleDeathTest, FailingFirstAppStillStartsSecondThenFatal) {
  // This style runs the statement in a freshly executed copy of the test binary instead of a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ctx = di::Context(context::Background());
  Journal j;
  AppList apps{std::make_shared<TestApp>("first", &j, errors::Plain("port in use")),
               std::make_shared<TestApp>("second", &j)};
  // Both "started" lines must come before the fatal record, which proves that the first failure
  // did not cut the list short.
  EXPECT_EXIT(NewEntrypoint(ctx, apps), testing::ExitedWithCode(1),
              "started first\nstarted second\n.*failed to start services.*port in use");
}

TEST(LifecycleDeathTest, FailedInjectionIsFatalBeforeAnyStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ctx = di::Context(context::Background());
  Journal j;
  AppList apps{std::make_shared<InjectedApp>("first", &j)};
  EXPECT_EXIT(NewEntrypoint(ctx, apps), testing::ExitedWithCode(1),
              "failed to invoke service.*not found.*InjectedApp");
}

TEST(LifecycleDeathTest, StopAndCloseErrorsAreOneFatalRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ctx = di::Context(context::Background());
  Journal j;
  di::Provide<Lifecycled>(ctx, [](const context::Context&) -> Result<std::shared_ptr<Lifecycled>> {
    return std::make_shared<Lifecycled>();
  });
  // Makes the container build the instance, since it closes what it built.
  ASSERT_TRUE(di::Invoke<Lifecycled>(ctx));
  // Built directly and not through NewEntrypoint, so nothing is started and only the closing path
  // runs.
  Entrypoint entry({std::make_shared<TestApp>("a", &j, Err(), errors::Plain("stop failed"))});
  EXPECT_EXIT(entry.Close(ctx), testing::ExitedWithCode(1), "failed to close entrypoint.*stop failed.*close failed");
}

TEST(CloserTest, NewestFirstEveryOneOnce) {
  Closer closer;
  std::vector<std::string> calls;
  // With no arguments the fold does nothing, yet the call still returns the closer for chaining.
  EXPECT_EQ(&closer.Add(), &closer);
  // Functions added through either object land in one list, here in the order A, B, C, D.
  Closer copy = closer;
  closer.AddEmptyFunc([&] { calls.push_back("A"); })
      .AddErrFunc([&] {
        calls.push_back("B");
        return errors::Plain("B failed");
      });
  copy.AddCtxFunc([&](const context::Context& ctx) { calls.push_back(ctx.Value(kSeen) ? "C ctx" : "C"); })
      .Add([&](const context::Context&) {
        calls.push_back("D");
        return errors::Plain("D failed");
      });
  auto ctx = context::WithValue(context::Background(), kSeen, 1);
  // The run goes D, C, B, A; the wrappers of C and A return an empty error, so just D and B are
  // joined, in the order they ran.
  EXPECT_EQ(closer.Close(ctx).Text(), "D failed\nB failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"D", "C ctx", "B", "A"}));
  closer.AddEmptyFunc([&] { calls.push_back("late"); });
  // Closed through the copy this time: the closed flag is shared, so "late" is not called and the
  // count stays at four.
  EXPECT_FALSE(copy.Close(ctx));
  EXPECT_EQ(calls.size(), 4u);
}

TEST(StartLockTest, GuardsTheFlag) {
  StartLock lock;
  ASSERT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  EXPECT_FALSE(lock.IsStarted());
  lock.Start();
  lock.Unlock();
  lock.RLock();
  EXPECT_TRUE(lock.IsStarted());
  EXPECT_FALSE(lock.TryLock());
  lock.RUnlock();
  // std::lock_guard calls the lower-case lock and unlock, so this line also covers the standard
  // lockable names.
  std::lock_guard guard(lock);
  lock.Stop();
  EXPECT_FALSE(lock.IsStarted());
}

// Linux lists one directory per thread of the process under this path.
std::size_t ThreadsInProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A handler of ours is installed. A disposition inherited as ignored (a
// runner that starts its jobs with SIGINT ignored) is not one: a signal sent
// then would be lost.
bool Caught(int sig) {
  // Passing no new action below makes the call a query that leaves the installed handler as it is.
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

TEST(InterruptTest, SignalCancelsAndASecondOneIsAbsorbed) {
  auto [ctx, stop] = InterruptContext();
  // The count covers the whole process, so a thread left running by an earlier test in the same
  // process would fail it too.
  EXPECT_EQ(ThreadsInProcess(), 1u);  // nothing watches on a thread of its own
  // Sent before RunForever, as during start-up: it waits for RunForever.
  Journal j;
  di::Provide<Dep>(ctx, [&](const context::Context&) -> Result<std::shared_ptr<Dep>> {
    return std::make_shared<Dep>(&j);
  });
  Entrypoint entry({});
  // The handler installed by InterruptContext is what keeps this from ending the test process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_FALSE(entry.RunForever(ctx));  // returns once the signal arrived
  // The interrupt context's own watch may see the signal a moment later.
  std::promise<void> cancelled;
  auto reg = ctx.OnDone([&] { cancelled.set_value(); });
  // The 20 s is just an upper limit, so a missing cancel fails the test and does not hang it.
  ASSERT_EQ(cancelled.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(ctx.Err(), context::Canceled()));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // during shutdown: absorbed
  // The container travels in the interrupt context.
  EXPECT_TRUE(di::Invoke<Dep>(ctx));
  // The context is cancelled by now, yet the container is still closed, because Close takes its
  // deadline from the background context.
  entry.Close(ctx);
  EXPECT_EQ(j.events, std::vector<std::string>{"close dep"});
  stop();
  EXPECT_FALSE(Caught(SIGTERM));
}

// Left out of the ThreadSanitizer run (see TSAN_EXCLUDE in the Makefile).
TEST(InterruptTest, RunForeverWatchesSignalsItselfForAnotherContext) {
  auto ctx = di::Context(context::Background());
  Entrypoint entry({});
  // RunForever blocks this thread, so another one sends the signal. It polls up to 20000 times
  // with 1 ms sleeps, at least 20 s in all, because a SIGINT that arrives before the handler is
  // installed would end the process.
  std::thread sender([] {
    // Once RunForever has its watch in place.
    for (int i = 0; i < 20000 && !Caught(SIGINT); ++i) std::this_thread::sleep_for(1ms);
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_FALSE(entry.RunForever(ctx));
  sender.join();
  EXPECT_FALSE(ctx.IsDone());  // the watch sits on top of ctx
  // RunForever held the last reference to its own signal loop, whose destructor gave the default
  // action back.
  EXPECT_FALSE(Caught(SIGINT));
}

}  // namespace
}  // namespace tovik::framework::lifecycle
