#include "framework/context/context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tovik::framework::context {

namespace asio = boost::asio;

const Err& Canceled() {
  static const Err err = errors::Plain("context canceled");
  return err;
}

const Err& DeadlineExceeded() {
  static const Err err = errors::Plain("context deadline exceeded");
  return err;
}

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::shared_ptr<const void> value;
};

// A deadline timer is owned by its own pending wait: the io_context that
// runs it frees it when the wait ends, or when the io_context goes away.
// Others keep weak references and cancel it on its executor, as Asio
// objects are not thread-safe.
using Timer = asio::steady_timer;

void Disarm(const std::weak_ptr<Timer>& weak) {
  if (auto timer = weak.lock()) {
    asio::any_io_executor ex = timer->get_executor();
    asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
  }
}

// The cancellation state of one cancellable context. Children hook into
// their parent through an OnDone callback, removed again when the child
// ends, so long-lived parents do not accumulate dead children. The lock is
// this context's own; nothing is shared process-wide.
struct CancelState {
  std::mutex mu;
  std::atomic<bool> done{false};
  tovik::Err err;  // written once, before `done` is set
  // Both fixed before the state is published.
  std::optional<Clock::time_point> deadline;
  bool enforced = false;  // a timer ends this context, or the ancestor it has the deadline from
  // Registered callbacks with their ids. Few are registered at once, and the
  // newest is usually the first to go again (a scope's binding), so a vector
  // searched from the back serves without a node allocation per callback.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_id = 1;
  Registration parent_link;    // our callback on the parent; guarded by mu
  std::weak_ptr<Timer> timer;  // our own deadline timer; guarded by mu

  ~CancelState() { Disarm(timer); }

  // `from_timer`: called by our own timer, which needs no cancelling.
  void Cancel(const tovik::Err& cause, bool from_timer = false);

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  // Ends a new, unpublished context whose deadline has passed already.
  bool ExpireIfPassed() {
    if (!DeadlinePassed()) return false;
    Cancel(DeadlineExceeded());
    return true;
  }

  std::uint64_t Add(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    const std::uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  void Remove(std::uint64_t id) {
    std::function<void()> removed;  // destroyed outside the lock
    std::lock_guard lock(mu);
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
      if (it->first != id) continue;
      removed = std::move(it->second);
      if (it != callbacks.rbegin()) *it = std::move(callbacks.back());
      callbacks.pop_back();
      return;
    }
  }
};

void CancelState::Cancel(const tovik::Err& cause, bool from_timer) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> fired;
  Registration link;
  std::weak_ptr<Timer> own_timer;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    // Once the deadline has passed the context has ended by it, as Err()
    // already reports, whoever gets here first.
    err = DeadlinePassed() ? DeadlineExceeded() : cause ? cause : Canceled();
    done.store(true, std::memory_order_release);
    fired.swap(callbacks);
    link = std::move(parent_link);
    own_timer.swap(timer);
  }
  link.Reset();  // takes the parent's lock: not under ours
  if (!from_timer) Disarm(own_timer);
  for (auto& [id, fn] : fired) fn();
}

// One OnDone(ex, fn) registration.
struct Poster {
  Poster(asio::any_io_executor e, std::function<void()> f) : ex(std::move(e)), fn(std::move(f)) {}
  asio::any_io_executor ex;
  std::function<void()> fn;
  std::atomic<bool> live{true};  // false once fn ran or the registration was reset
  std::weak_ptr<Timer> timer;    // armed for a lazily enforced deadline; set before publication

  static void Post(const std::shared_ptr<Poster>& p) {
    asio::post(p->ex, [p] {
      if (auto t = p->timer.lock()) t->cancel();  // on its executor: safe
      if (p->live.exchange(false)) p->fn();
    });
  }
};

}  // namespace detail

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
    poster_ = std::move(other.poster_);
  }
  return *this;
}

void Registration::Reset() {
  if (poster_) {
    poster_->live.store(false);
    detail::Disarm(poster_->timer);
    poster_.reset();
  }
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->Remove(id_);
  state_.reset();
  id_ = 0;
}

struct Builder {
  static Context Make(std::shared_ptr<const detail::ValueNode> values, std::shared_ptr<detail::CancelState> cancel) {
    Context ctx;
    ctx.values_ = std::move(values);
    ctx.cancel_ = std::move(cancel);
    return ctx;
  }
  static const std::shared_ptr<const detail::ValueNode>& Values(const Context& ctx) { return ctx.values_; }
  static const std::shared_ptr<detail::CancelState>& Cancel(const Context& ctx) { return ctx.cancel_; }
};

// A passed deadline is reported without ending the context here: ending it
// runs callbacks, which must not run inside whatever the caller holds. Its
// timer (or a waiter's) ends it.
::tovik::Err Context::Err() const {
  if (!cancel_) return {};
  if (cancel_->done.load(std::memory_order_acquire)) return cancel_->err;
  if (cancel_->DeadlinePassed()) return DeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

const void* Context::FindValue(const void* key) const {
  for (const detail::ValueNode* node = values_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return {};
  const std::uint64_t id = cancel_->Add(fn);
  if (id == 0) {
    fn();  // already ended
    return {};
  }
  return Registration(cancel_, id);
}

Registration Context::OnDone(const asio::any_io_executor& ex, std::function<void()> fn) const {
  if (!cancel_) return {};
  detail::CancelState& state = *cancel_;
  // A deadline nobody enforces gets a timer on ex (one already passed
  // fires at once there).
  const bool lazy = state.deadline && !state.enforced;
  auto poster = std::make_shared<detail::Poster>(ex, std::move(fn));
  std::function<void()> post = [poster] { detail::Poster::Post(poster); };
  const std::uint64_t id = state.Add(post);
  if (id == 0) {
    detail::Poster::Post(poster);  // already ended; a reset still withdraws it
    return Registration({}, 0, std::move(poster));
  }
  if (lazy) {
    auto timer = std::make_shared<detail::Timer>(ex, *state.deadline);
    poster->timer = timer;
    timer->async_wait([timer, weak = std::weak_ptr<detail::CancelState>(cancel_)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
    });
  }
  return Registration(cancel_, id, std::move(poster));
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

void CancelFunc::operator()(const tovik::Err& cause) const {
  if (state_) state_->Cancel(cause);
}

namespace {

std::shared_ptr<detail::CancelState> NewState(std::optional<Clock::time_point> deadline, bool enforced) {
  auto state = std::make_shared<detail::CancelState>();
  state->deadline = deadline;
  state->enforced = deadline && enforced;
  return state;
}

// Hooks a new state into its parent, so that the parent's end reaches it.
void Link(const Context& parent, const std::shared_ptr<detail::CancelState>& state) {
  const auto& parent_state = Builder::Cancel(parent);
  if (!parent_state) return;
  std::weak_ptr<detail::CancelState> weak = state;
  std::weak_ptr<detail::CancelState> weak_parent = parent_state;
  Registration link = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto from = weak_parent.lock();
    if (child) child->Cancel(from ? from->err : Canceled());
  });
  // The parent may end on another thread meanwhile; a child that already
  // ended drops the link (outside its lock, as Reset takes the parent's).
  std::unique_lock lock(state->mu);
  if (!state->done.load(std::memory_order_relaxed)) {
    state->parent_link = std::move(link);
  } else {
    lock.unlock();
    link.Reset();
  }
}

std::pair<Context, CancelFunc> Make(const Context& parent, std::shared_ptr<detail::CancelState> state) {
  return {Builder::Make(Builder::Values(parent), state), CancelFunc(state)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const auto& p = Builder::Cancel(parent);
  auto state = p ? NewState(p->deadline, p->enforced) : NewState(std::nullopt, false);
  Link(parent, state);
  return Make(parent, std::move(state));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, const asio::any_io_executor& ex,
                                            Clock::time_point deadline) {
  const auto& p = Builder::Cancel(parent);
  if (p && p->deadline && *p->deadline <= deadline && p->enforced) return WithCancel(parent);
  // An earlier deadline of the parent that nobody enforces is enforced here.
  if (p && p->deadline) deadline = std::min(deadline, *p->deadline);
  auto state = NewState(deadline, true);
  if (state->ExpireIfPassed()) return Make(parent, std::move(state));
  // Armed before the state is published: nothing else can reach the timer
  // until Link returns.
  auto timer = std::make_shared<detail::Timer>(ex, deadline);
  state->timer = timer;
  timer->async_wait([timer, weak = std::weak_ptr<detail::CancelState>(state)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->Cancel(DeadlineExceeded(), /*from_timer=*/true);
  });
  Link(parent, state);
  return Make(parent, std::move(state));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, const asio::any_io_executor& ex,
                                           Clock::duration timeout) {
  return WithDeadline(parent, ex, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  const auto& p = Builder::Cancel(parent);
  if (p && p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto state = NewState(deadline, false);
  if (state->ExpireIfPassed()) return Make(parent, std::move(state));
  Link(parent, state);
  return Make(parent, std::move(state));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) { return Builder::Make(Builder::Values(parent), nullptr); }

namespace detail {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<const ValueNode>(ValueNode{Builder::Values(parent), key, std::move(value)});
  return Builder::Make(std::move(node), Builder::Cancel(parent));
}
}  // namespace detail

}  // namespace tovik::framework::context
