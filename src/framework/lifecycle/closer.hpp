#pragma once

// Clean-up functions run once, newest first.
//
//   lifecycle::Closer closer;                      // copies share the state
//   closer.AddEmptyFunc([&] { timer.cancel(); })
//         .AddErrFunc([&] { return file.Close(); })
//         .Add([&](const context::Context& ctx) { return group.Wait(ctx); });
//   Err err = closer.Close(ctx);   // calls the three in reverse order, every one
//                                  // even when an earlier one failed; errors joined
//   closer.Close(ctx);             // calls nothing, returns no error
//
// Functions added after the first Close are never called. Empty functions
// are skipped.
//
// Thread safety: Add and Close may be called from any thread; Close holds the
// lock while the functions run, so a close function must not add to the
// same Closer.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::lifecycle {

using CloseFunc = std::function<Err(const context::Context&)>;

class Closer {
 public:
  Closer() : state_(std::make_shared<State>()) {}

  template <class... F>
  Closer& Add(F&&... fns) {
    (Append(CloseFunc(std::forward<F>(fns))), ...);
    return *this;
  }
  // Functions taking nothing and returning an error.
  template <class... F>
  Closer& AddErrFunc(F&&... fns) {
    (AppendErr(std::function<Err()>(std::forward<F>(fns))), ...);
    return *this;
  }
  // Functions taking a context and returning nothing.
  template <class... F>
  Closer& AddCtxFunc(F&&... fns) {
    (AppendCtx(std::function<void(const context::Context&)>(std::forward<F>(fns))), ...);
    return *this;
  }
  // Functions taking and returning nothing.
  template <class... F>
  Closer& AddEmptyFunc(F&&... fns) {
    (AppendEmpty(std::function<void()>(std::forward<F>(fns))), ...);
    return *this;
  }

  // The first call runs the functions, newest first; later calls do nothing.
  Err Close(const context::Context& ctx);

 private:
  struct State {
    std::mutex m;
    bool closed = false;
    std::vector<CloseFunc> fns;
  };

  void Append(CloseFunc fn);
  void AppendErr(std::function<Err()> fn);
  void AppendCtx(std::function<void(const context::Context&)> fn);
  void AppendEmpty(std::function<void()> fn);

  std::shared_ptr<State> state_;
};

inline Closer NewCloser() { return Closer(); }

}  // namespace tovik::framework::lifecycle
