#include "framework/context/context.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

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

struct CancelState;
struct Poster;

// What runs when a context ends: a function, a child context to end with
// the same error, or an OnDone(ex, fn) to post. Children and posters are
// kept as themselves, not wrapped in a function: a function holding a
// smart pointer does not fit its inline storage and would allocate.
using Callback = std::variant<std::function<void()>, std::weak_ptr<CancelState>, std::shared_ptr<Poster>>;

// The registered callbacks of one context, each in a slot that its id
// names, so that removing one finds it at once: a connection's context
// holds one child per live stream, and streams end in any order. A slot
// freed is reused under a new generation, so a stale id matches nothing.
// Most contexts hold one or two callbacks at a time: they live inline.
class Callbacks {
 public:
  // The id (never 0) under which `cb` was stored.
  std::uint64_t Add(Callback&& cb) {
    std::uint32_t index;
    if (free_ != kNoSlot) {
      index = free_;
      free_ = slots_[index].next_free;
    } else {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.cb = std::move(cb);
    slot.live = true;
    return std::uint64_t{slot.generation} << 32 | index;
  }

  // The callback of `id`, taken out (to be destroyed by the caller, outside
  // any lock); empty when `id` names none.
  std::optional<Callback> Remove(std::uint64_t id) {
    const auto index = static_cast<std::uint32_t>(id);
    if (index >= slots_.size()) return std::nullopt;
    Slot& slot = slots_[index];
    if (!slot.live || slot.generation != static_cast<std::uint32_t>(id >> 32)) return std::nullopt;
    std::optional<Callback> removed(std::move(slot.cb));
    slot.cb = {};
    slot.live = false;
    if (++slot.generation == 0) slot.generation = 1;  // ids are never 0
    slot.next_free = free_;
    free_ = index;
    return removed;
  }

  // Every callback, moved out; this holds none afterwards.
  Callbacks TakeAll() {
    Callbacks all = std::move(*this);
    slots_.clear();
    free_ = kNoSlot;
    return all;
  }

  template <class Fn>
  void ForEach(Fn&& fn) {
    for (Slot& slot : slots_) {
      if (slot.live) fn(slot.cb);
    }
  }

 private:
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;
  struct Slot {
    std::uint32_t generation = 1;
    std::uint32_t next_free = kNoSlot;
    bool live = false;
    Callback cb;
  };
  boost::container::small_vector<Slot, 2> slots_;
  std::uint32_t free_ = kNoSlot;
};

// The cancellation state of one cancellable context. Children hook into
// their parent's callbacks, removed again when the child ends, so
// long-lived parents do not accumulate dead children. The lock is this
// context's own; nothing is shared process-wide.
struct CancelState {
  std::mutex mu;
  std::atomic<bool> done{false};
  tovik::Err err;  // written once, before `done` is set
  // Both fixed before the state is published.
  std::optional<Clock::time_point> deadline;
  bool enforced = false;  // a timer ends this context, or the ancestor it has the deadline from
  Callbacks callbacks;         // guarded by mu
  Registration parent_link;    // our entry in the parent's callbacks; guarded by mu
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

  // Registers `cb` and returns its id, or returns 0 and leaves `cb` as it
  // was when the context has ended already.
  std::uint64_t Add(Callback& cb) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    return callbacks.Add(std::move(cb));
  }

  void Remove(std::uint64_t id) {
    std::optional<Callback> removed;  // destroyed outside the lock
    std::lock_guard lock(mu);
    removed = callbacks.Remove(id);
  }
};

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

void CancelState::Cancel(const tovik::Err& cause, bool from_timer) {
  Callbacks fired;
  Registration link;
  std::weak_ptr<Timer> own_timer;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    // Once the deadline has passed the context has ended by it, as Err()
    // already reports, whoever gets here first.
    err = DeadlinePassed() ? DeadlineExceeded() : cause ? cause : Canceled();
    done.store(true, std::memory_order_release);
    fired = callbacks.TakeAll();
    link = std::move(parent_link);
    own_timer.swap(timer);
  }
  link.Reset();  // takes the parent's lock: not under ours
  if (!from_timer) Disarm(own_timer);
  // `err` is fixed now: children end with it.
  fired.ForEach([this](Callback& cb) {
    if (auto* fn = std::get_if<std::function<void()>>(&cb)) {
      (*fn)();
    } else if (auto* child = std::get_if<std::weak_ptr<CancelState>>(&cb)) {
      if (auto state = child->lock()) state->Cancel(err);
    } else {
      Poster::Post(std::get<std::shared_ptr<Poster>>(cb));
    }
  });
}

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
  detail::Callback cb(std::move(fn));
  const std::uint64_t id = cancel_->Add(cb);
  if (id == 0) {
    std::get<std::function<void()>>(cb)();  // already ended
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
  detail::Callback cb(poster);
  const std::uint64_t id = state.Add(cb);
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
  detail::Callback cb{std::weak_ptr<detail::CancelState>(state)};
  const std::uint64_t id = parent_state->Add(cb);
  if (id == 0) {
    state->Cancel(parent_state->err);  // the parent has ended: its error is fixed
    return;
  }
  Registration link(parent_state, id);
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
