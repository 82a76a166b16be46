#pragma once

// The dependency container: components are registered as providers under a
// name, built lazily when first asked for, and closed newest first at
// shutdown. The container travels in the context.
//
//   ctx = di::Context(ctx);                                   // carries a container
//   di::Provide<Dialer>(ctx, di::Static<Dialer>([](const context::Context&)
//       -> Result<std::shared_ptr<Dialer>> { return std::make_shared<Dialer>(); }));
//   Result<std::shared_ptr<Dialer>> d = di::Invoke<Dialer>(ctx);
//   std::shared_ptr<Dialer> d2 = di::MustInvoke<Dialer>(ctx);   // fatal record on error
//   Err err = di::FromContext(ctx).Close(ctx);                    // closes what was handed out
//
// Values are held as std::shared_ptr<T>, so a component handed out twice by a
// `Static` provider is one shared object; without `Static` every resolution
// calls the provider again.
//
// Keys. `GetTypeName<T>()` is the default name of T: the demangled C++ name
// ("tovik::nid::TunnelID", "int"), "*" + name for pointers (raw, shared,
// unique), "[]" + name for std::vector, "array[" name "]" for fixed arrays,
// "map[" K "]" V for std::map / std::unordered_map, "string" for std::string.
// Two values that must be told apart by type (a tunnel ID and any other text)
// need distinct types: make them small classes of their own, not aliases.
//
// Field injection. C++ has no field tags: a class lists its injected members
// in a member function that the container calls with a `Fields` visitor,
// in declaration order:
//
//   class AgentApp {
//    public:
//     void InjectFields(di::Fields& f) {
//       f.Add("tunnel_id_", tunnel_id_);                   // key: GetTypeName<TunnelID>()
//       f.AddNamed("dialer_", "custom-dialer", dialer_);   // explicit key
//     }
//    private:
//     TunnelID tunnel_id_;                       // a value: copied from the component
//     std::shared_ptr<Dialer> dialer_;           // a component: shared
//   };
//
// A member that already holds a value (non-null pointer, or a value different
// from a default-constructed one) is left alone. A component with an
// `InjectFields` member gets its fields filled right after it is built.
//
// Closing. When a value is handed out it is recorded; `Close` of the
// container calls, newest record first and once per distinct object, the
// first of these members that the component's registered type has:
// `Err Close(const context::Context&)`, `Err Close()`,
// `void Close(const context::Context&)`, `void Close()`.
//
// Errors: every failure is `ErrDI()` joined with a specific text (one per
// line, "DI error" first), see the functions below. Registering a name twice
// is a programming error: "name X already exists" on standard error, abort.
//
// Thread safety: the container may be used from any thread; lookups share a
// read lock, changes take the write lock. Providers run outside that lock. A
// `Static` provider serialises its calls with its own lock, so it must not
// resolve itself again while it runs.

#include <algorithm>
#include <array>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::di {

// "DI error".
const Err& ErrDI();
// ErrDI joined with "not a struct pointer".
const Err& ErrNotStructPointer();
// ErrDI joined with "circular dependency detected".
const Err& ErrCircularDependency();

// ----------------------------------------------------------------------------
// Type names

// The demangled name of a type as the compiler spells it.
std::string Demangle(const std::type_info& type);

namespace detail {
template <class T>
struct TypeNamer {
  static std::string Get() { return Demangle(typeid(T)); }
};
template <>
struct TypeNamer<std::string> {
  static std::string Get() { return "string"; }
};
template <class T>
struct TypeNamer<T*> {
  static std::string Get() { return "*" + TypeNamer<std::remove_cv_t<T>>::Get(); }
};
template <class T>
struct TypeNamer<std::shared_ptr<T>> {
  static std::string Get() { return "*" + TypeNamer<std::remove_cv_t<T>>::Get(); }
};
template <class T, class D>
struct TypeNamer<std::unique_ptr<T, D>> {
  static std::string Get() { return "*" + TypeNamer<std::remove_cv_t<T>>::Get(); }
};
template <class T, class A>
struct TypeNamer<std::vector<T, A>> {
  static std::string Get() { return "[]" + TypeNamer<T>::Get(); }
};
template <class T, std::size_t N>
struct TypeNamer<std::array<T, N>> {
  static std::string Get() { return "array[" + TypeNamer<T>::Get() + "]"; }
};
template <class T, std::size_t N>
struct TypeNamer<T[N]> {
  static std::string Get() { return "array[" + TypeNamer<T>::Get() + "]"; }
};
template <class K, class V, class C, class A>
struct TypeNamer<std::map<K, V, C, A>> {
  static std::string Get() { return "map[" + TypeNamer<K>::Get() + "]" + TypeNamer<V>::Get(); }
};
template <class K, class V, class H, class E, class A>
struct TypeNamer<std::unordered_map<K, V, H, E, A>> {
  static std::string Get() { return "map[" + TypeNamer<K>::Get() + "]" + TypeNamer<V>::Get(); }
};
}  // namespace detail

// The default name of T (see the header comment).
template <class T>
std::string GetTypeName() {
  return detail::TypeNamer<std::remove_cvref_t<T>>::Get();
}

// ----------------------------------------------------------------------------
// Values

class Fields;

// The four close shapes, tried in this order.
template <class T>
concept ContextErrCloser = requires(T& t, const context::Context& ctx) {
  { t.Close(ctx) } -> std::convertible_to<Err>;
};
template <class T>
concept ErrCloser = requires(T& t) {
  { t.Close() } -> std::convertible_to<Err>;
};
template <class T>
concept ContextCloser = requires(T& t, const context::Context& ctx) {
  { t.Close(ctx) } -> std::same_as<void>;
};
template <class T>
concept SilenceCloser = requires(T& t) {
  { t.Close() } -> std::same_as<void>;
};

// A class whose injected members the container fills.
template <class T>
concept Injectable = requires(T& t, Fields& f) { t.InjectFields(f); };

// A component held by the container: a shared object and what its registered
// type can do (convert, close, receive injection).
class Value {
 public:
  Value() = default;

  template <class T>
  static Value Of(std::shared_ptr<T> ptr) {
    static_assert(!std::is_const_v<T>, "components are held as std::shared_ptr<T> with T not const");
    Value v;
    v.ptr_ = std::move(ptr);
    v.ops_ = &kOps<T>;
    return v;
  }

  explicit operator bool() const { return ptr_ != nullptr; }
  // The default name of the registered type.
  std::string TypeName() const { return ops_ ? ops_->name() : std::string("nil"); }
  // Identity of the held object.
  const void* Address() const { return ptr_.get(); }

  // The object as a U: the registered type itself or a public base of it;
  // null otherwise.
  template <class U>
  std::shared_ptr<U> As() const {
    if (!ptr_) return nullptr;
    if (*ops_->type == typeid(U)) return std::shared_ptr<U>(ptr_, static_cast<U*>(ptr_.get()));
    if constexpr (std::is_class_v<U>) {
      if (ops_->rethrow != nullptr) {
        // Upcasting through the exception machinery is the one standard way
        // to ask "is U a base of the erased type" at run time.
        try {
          ops_->rethrow(ptr_.get());
        } catch (U* base) {
          return std::shared_ptr<U>(ptr_, base);
        } catch (...) {
        }
      }
    }
    return nullptr;
  }

  // Calls the close member of the registered type; no error when it has none.
  Err Close(const context::Context& ctx) const {
    return ops_ && ops_->close ? ops_->close(ptr_.get(), ctx) : Err();
  }
  bool Closable() const { return ops_ && ops_->close; }
  // Fills the object's injected members; ErrNotStructPointer when its type
  // has none to fill.
  Err Inject(const context::Context& ctx) const;

 private:
  struct Ops {
    const std::type_info* type;
    std::string (*name)();
    void (*rethrow)(void*);
    Err (*close)(void*, const context::Context&);
    Err (*inject)(void*, const context::Context&);
  };

  template <class T>
  static Err CloseOf(void* p, const context::Context& ctx) {
    T& t = *static_cast<T*>(p);
    if constexpr (ContextErrCloser<T>) {
      return t.Close(ctx);
    } else if constexpr (ErrCloser<T>) {
      return t.Close();
    } else if constexpr (ContextCloser<T>) {
      t.Close(ctx);
      return {};
    } else {
      t.Close();
      return {};
    }
  }
  template <class T>
  static Err InjectOf(void* p, const context::Context& ctx);

  template <class T>
  static constexpr Ops MakeOps() {
    Ops ops{&typeid(T), &GetTypeName<T>, nullptr, nullptr, nullptr};
    if constexpr (std::is_class_v<T>) ops.rethrow = [](void* p) { throw static_cast<T*>(p); };
    if constexpr (ContextErrCloser<T> || ErrCloser<T> || ContextCloser<T> || SilenceCloser<T>) {
      ops.close = &CloseOf<T>;
    }
    if constexpr (Injectable<T>) ops.inject = &InjectOf<T>;
    return ops;
  }
  template <class T>
  static inline const Ops kOps = MakeOps<T>();

  std::shared_ptr<void> ptr_;
  const Ops* ops_ = nullptr;
};

// ----------------------------------------------------------------------------
// Providers and the container

// Builds a T, or fails.
template <class T>
using Provider = std::function<Result<std::shared_ptr<T>>(const context::Context&)>;
using AnyProvider = std::function<Result<Value>(const context::Context&)>;

class IDependency {
 public:
  virtual ~IDependency() = default;
  virtual Result<Value> Provide(const context::Context& ctx) = 0;
};

class Dependency final : public IDependency {
 public:
  explicit Dependency(AnyProvider provider) : provider_(std::move(provider)) {}
  Result<Value> Provide(const context::Context& ctx) override { return provider_(ctx); }

 private:
  AnyProvider provider_;
};

class IContainer {
 public:
  virtual ~IContainer() = default;
  // Stores under the name, replacing silently.
  virtual void Set(const std::string& name, std::shared_ptr<IDependency> dep) = 0;
  // The dependency under the name, or null.
  virtual std::shared_ptr<IDependency> Get(const std::string& name) const = 0;
  virtual bool Exists(const std::string& name) const = 0;
  // Records a handed-out value so that Close reaches it.
  virtual void AddRecord(Value value) = 0;
  // Closes every recorded value, newest record first, each distinct object
  // once, and forgets the records; the close errors joined.
  virtual Err Close(const context::Context& ctx) = 0;
};

// Thread safety: safe for concurrent use.
class Container final : public IContainer {
 public:
  void Set(const std::string& name, std::shared_ptr<IDependency> dep) override;
  std::shared_ptr<IDependency> Get(const std::string& name) const override;
  bool Exists(const std::string& name) const override;
  void AddRecord(Value value) override;
  Err Close(const context::Context& ctx) override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<IDependency>> storage_;
  std::vector<Value> life_cycled_;
};

// The handle the context carries: forwards to one container. Copies share it.
// Thread safety: as the container.
class Injector final : public IContainer {
 public:
  explicit Injector(std::shared_ptr<IContainer> container) : container_(std::move(container)) {}
  void Set(const std::string& name, std::shared_ptr<IDependency> dep) override { container_->Set(name, std::move(dep)); }
  std::shared_ptr<IDependency> Get(const std::string& name) const override { return container_->Get(name); }
  bool Exists(const std::string& name) const override { return container_->Exists(name); }
  void AddRecord(Value value) override { container_->AddRecord(std::move(value)); }
  Err Close(const context::Context& ctx) override { return container_->Close(ctx); }

 private:
  std::shared_ptr<IContainer> container_;
};

// A child of ctx carrying an injector: the one already there, or a new one
// over a new empty container.
context::Context Context(const context::Context& ctx);
// The injector ctx carries; without one, a new injector over a new empty
// container that is stored nowhere (registrations through it are lost).
Injector FromContext(const context::Context& ctx);

// Adapts a provider of T to the container: a null result is
// ErrDI joined with "type assertion failed".
template <class T>
AnyProvider As(Provider<T> provider) {
  return [provider = std::move(provider)](const context::Context& ctx) -> Result<Value> {
    auto r = provider(ctx);
    if (!r) return std::unexpected(r.error());
    if (*r == nullptr) return std::unexpected(errors::Join({ErrDI(), errors::Plain("type assertion failed")}));
    return Value::Of<T>(std::move(*r));
  };
}

// A provider that calls `provider` at most once and then always answers with
// what it answered the first time, the error included.
template <class T>
Provider<T> Static(Provider<T> provider) {
  struct State {
    std::mutex mu;
    bool done = false;
    Provider<T> provider;
    Result<std::shared_ptr<T>> result;
  };
  auto state = std::make_shared<State>();
  state->provider = std::move(provider);
  return [state](const context::Context& ctx) -> Result<std::shared_ptr<T>> {
    std::lock_guard lock(state->mu);
    if (!state->done) {
      state->result = state->provider(ctx);
      state->done = true;
      state->provider = nullptr;
    }
    return state->result;
  };
}

namespace detail {
// Aborts with "name X already exists" when taken.
void ProvideErased(const context::Context& ctx, const std::string& name, AnyProvider provider);
// InvokeNamed without the final conversion: `accepts` (null: anything)
// decides whether the value converts to the caller's type.
Result<Value> Resolve(const context::Context& ctx, const std::string& name, bool (*accepts)(const Value&));
[[noreturn]] void FailInvoke(const context::Context& ctx, const Err& err);
}  // namespace detail

template <class T>
void ProvideNamed(const context::Context& ctx, const std::string& name, Provider<T> provider) {
  detail::ProvideErased(ctx, name, As<T>(std::move(provider)));
}

template <class T>
void Provide(const context::Context& ctx, Provider<T> provider) {
  ProvideNamed<T>(ctx, GetTypeName<T>(), std::move(provider));
}

// Resolves `name` as a T: ErrCircularDependency joined with "cycle: 'a' ->
// 'b' -> 'a'" when the name is being resolved on this path already; ErrDI
// joined with "name X not found", with the provider's error, or with "type
// conversion failed". The value is recorded for Close every time, and its
// injected members are filled.
template <class T>
Result<std::shared_ptr<T>> InvokeNamed(const context::Context& ctx, const std::string& name) {
  auto v = detail::Resolve(ctx, name, [](const Value& value) { return value.As<T>() != nullptr; });
  if (!v) return std::unexpected(v.error());
  return v->template As<T>();
}

// Any registered value under the name.
Result<Value> InvokeNamedAny(const context::Context& ctx, const std::string& name);

template <class T>
Result<std::shared_ptr<T>> Invoke(const context::Context& ctx) {
  return InvokeNamed<T>(ctx, GetTypeName<T>());
}

// Invoke, and on error the fatal record "failed to invoke dependency" with
// `err`, exit status 1.
template <class T>
std::shared_ptr<T> MustInvoke(const context::Context& ctx) {
  auto r = Invoke<T>(ctx);
  if (!r) detail::FailInvoke(ctx, r.error());
  return std::move(*r);
}

// ----------------------------------------------------------------------------
// Field injection

// The visitor a class's `InjectFields` member is called with. The first
// failure ends the injection: later members are not resolved.
// Thread safety: one per injection, not shared.
class Fields {
 public:
  explicit Fields(context::Context ctx) : ctx_(std::move(ctx)) {}

  // Resolves the member under the default name of its type (for a
  // std::shared_ptr<X> member: of X).
  template <class F>
  Fields& Add(std::string_view field, F& member) {
    return AddNamed(field, std::string(), member);
  }

  // Resolves the member under `key` (the default name when empty).
  template <class F>
  Fields& AddNamed(std::string_view field, std::string key, F& member) {
    if (err_) return *this;
    using Target = typename Element<F>::type;
    if (!IsZero(member)) return *this;
    if (key.empty()) key = GetTypeName<Target>();
    auto v = InvokeNamedAny(ctx_, key);
    if (!v) {
      err_ = v.error();
      return *this;
    }
    std::shared_ptr<Target> p = v->template As<Target>();
    if (p == nullptr) {
      err_ = Mismatch(field, v->TypeName(), GetTypeName<F>());
      return *this;
    }
    if constexpr (Element<F>::kPointer) {
      member = std::move(p);
    } else {
      member = *p;
    }
    return *this;
  }

  const Err& Error() const { return err_; }
  const context::Context& Ctx() const { return ctx_; }

 private:
  template <class F>
  struct Element {
    using type = F;
    static constexpr bool kPointer = false;
  };
  template <class X>
  struct Element<std::shared_ptr<X>> {
    using type = X;
    static constexpr bool kPointer = true;
  };

  template <class F>
  static bool IsZero(const F& member) {
    if constexpr (Element<F>::kPointer) {
      return member == nullptr;
    } else if constexpr (std::equality_comparable<F> && std::default_initializable<F>) {
      return member == F{};
    } else {
      return true;
    }
  }

  static Err Mismatch(std::string_view field, const std::string& got, const std::string& want);

  context::Context ctx_;
  Err err_;
};

// Fills the injected members of *value. ErrNotStructPointer when value is
// null or its type lists no members; otherwise the first resolution error,
// unchanged, or no error.
template <class T>
Err InvokeStruct(const context::Context& ctx, T* value) {
  if constexpr (Injectable<T>) {
    if (value == nullptr) return ErrNotStructPointer();
    Fields fields(ctx);
    value->InjectFields(fields);
    return fields.Error();
  } else {
    (void)ctx;
    (void)value;
    return ErrNotStructPointer();
  }
}

template <class T>
Err InvokeStruct(const context::Context& ctx, const std::shared_ptr<T>& value) {
  return InvokeStruct(ctx, value.get());
}

template <class T>
Err Value::InjectOf(void* p, const context::Context& ctx) {
  return InvokeStruct(ctx, static_cast<T*>(p));
}

inline Err Value::Inject(const context::Context& ctx) const {
  if (!ops_ || !ops_->inject) return ErrNotStructPointer();
  return ops_->inject(ptr_.get(), ctx);
}

}  // namespace tovik::framework::di
