/*
 * Keeps clean-up functions in state shared by the copies of a Closer and drains the list once. The
 * typed Append forms wrap their function as a CloseFunc and pass it to Append, which does the
 * locking and storing.
 */
#include "framework/lifecycle/closer.hpp"

namespace tovik::framework::lifecycle {

void Closer::Append(CloseFunc fn) {
  if (!fn) return;
  std::lock_guard lock(state_->m);
  state_->fns.push_back(std::move(fn));
}

void Closer::AppendErr(std::function<Err()> fn) {
  // Checked before wrapping: the lambda around an empty function is not empty itself, so it would
  // pass the check in Append and throw when Close calls it.
  if (!fn) return;
  Append([fn = std::move(fn)](const context::Context&) { return fn(); });
}

void Closer::AppendCtx(std::function<void(const context::Context&)> fn) {
  if (!fn) return;
  Append([fn = std::move(fn)](const context::Context& ctx) {
    fn(ctx);
    return Err();
  });
}

void Closer::AppendEmpty(std::function<void()> fn) {
  if (!fn) return;
  Append([fn = std::move(fn)](const context::Context&) {
    fn();
    return Err();
  });
}

Err Closer::Close(const context::Context& ctx) {
  std::lock_guard lock(state_->m);
  if (state_->closed) return {};
  // Set before the loop, so a function that throws does not let a later Close run the list again.
  state_->closed = true;
  std::vector<Err> errs;
  for (auto it = state_->fns.rbegin(); it != state_->fns.rend(); ++it) {
    if (Err err = (*it)(ctx)) errs.push_back(std::move(err));
  }
  state_->fns.clear();
  return errors::Join(errs);
}

}  // namespace tovik::framework::lifecycle
