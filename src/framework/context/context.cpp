#include "framework/context/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tovik::framework::context {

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

class DeadlineTimer;

// The cancellation state of one cancellable context. Children hook into
// their parent through an OnDone callback, removed again when the child
// ends, so long-lived parents do not accumulate dead children.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::atomic<bool> done{false};
  tovik::Err err;  // written once, before `done` is set
  std::optional<Clock::time_point> deadline;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  Registration parent_link;  // our callback on the parent; guarded by mu
  bool timer_armed = false;

  ~CancelState();

  void Cancel(const tovik::Err& cause);

  std::uint64_t Add(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    const std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

// One thread for the whole process that ends contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    auto it = entries_.emplace(when, Entry{state.get(), state});
    if (it == entries_.begin()) cv_.notify_one();
  }

  // Compares addresses only: taking a strong reference here could run the
  // state's destructor under mu_, which calls Remove again.
  void Remove(const CancelState* state, Clock::time_point when) {
    std::lock_guard lock(mu_);
    auto [first, last] = entries_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.raw == state) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second.state);
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    const CancelState* raw;
    std::weak_ptr<CancelState> state;
  };
  std::multimap<Clock::time_point, Entry> entries_;
  std::thread thread_;
};

CancelState::~CancelState() {
  if (timer_armed) DeadlineTimer::Instance().Remove(this, *deadline);
}

void CancelState::Cancel(const tovik::Err& cause) {
  std::unordered_map<std::uint64_t, std::function<void()>> fired;
  Registration link;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = cause ? cause : Canceled();
    done.store(true, std::memory_order_release);
    fired.swap(callbacks);
    link = std::move(parent_link);
  }
  link.Reset();  // takes the parent's lock: not under ours
  if (timer_armed) {
    DeadlineTimer::Instance().Remove(this, *deadline);
    timer_armed = false;
  }
  for (auto& [id, fn] : fired) fn();
}

}  // namespace detail

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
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

::tovik::Err Context::Err() const {
  if (!cancel_ || !cancel_->done.load(std::memory_order_acquire)) return {};
  return cancel_->err;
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

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

void CancelFunc::operator()(const tovik::Err& cause) const {
  if (state_) state_->Cancel(cause);
}

namespace {

std::shared_ptr<detail::CancelState> NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<detail::CancelState>();
  state->deadline = deadline;
  const auto& parent_state = Builder::Cancel(parent);
  if (parent_state) {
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
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChild(parent, parent.Deadline());
  return {Builder::Make(Builder::Values(parent), state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (auto current = parent.Deadline(); current && *current <= deadline) return WithCancel(parent);
  auto state = NewChild(parent, deadline);
  if (!state->done.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) {
      state->Cancel(DeadlineExceeded());
    } else {
      std::lock_guard lock(state->mu);
      if (!state->done.load(std::memory_order_relaxed)) {
        state->timer_armed = true;
        detail::DeadlineTimer::Instance().Add(deadline, state);
      }
    }
  }
  return {Builder::Make(Builder::Values(parent), state), CancelFunc(state)};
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
