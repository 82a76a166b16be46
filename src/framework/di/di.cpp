/*
 * Resolves named components and fills their members. A lookup takes the injector from the context,
 * asks the stored provider for a value, records it for closing and then injects its members, which
 * come back through the same path with a longer list of names in the context; that list is how a
 * cycle is caught. Registrations and records share one container and its mutex.
 */
#include "framework/di/di.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "framework/logging/logging.hpp"

namespace tovik::framework::di {
namespace {

const context::Key<Injector> kInjectorKey;
// The names being resolved on this path, oldest first.
const context::Key<std::vector<std::string>> kScopeKey;

Err JoinDI(Err err) { return errors::Join({ErrDI(), std::move(err)}); }

}  // namespace

const Err& ErrDI() {
  static const Err err = errors::Plain("DI error");
  return err;
}

const Err& ErrNotStructPointer() {
  static const Err err = JoinDI(errors::Plain("not a struct pointer"));
  return err;
}

const Err& ErrCircularDependency() {
  static const Err err = JoinDI(errors::Plain("circular dependency detected"));
  return err;
}

// The demangler returns a malloc'd buffer that the caller owns, so the text is copied out before
// the free. If demangling fails, the raw type name is used.
std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

void Container::Set(const std::string& name, std::shared_ptr<IDependency> dep) {
  std::unique_lock lock(mu_);
  storage_[name] = std::move(dep);
}

std::shared_ptr<IDependency> Container::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = storage_.find(name);
  return it == storage_.end() ? nullptr : it->second;
}

bool Container::Exists(const std::string& name) const {
  std::shared_lock lock(mu_);
  return storage_.contains(name);
}

void Container::AddRecord(Value value) {
  std::unique_lock lock(mu_);
  life_cycled_.push_back(std::move(value));
}

// The write lock is held while components close, so a component's Close must not call back into
// this container.
Err Container::Close(const context::Context& ctx) {
  std::unique_lock lock(mu_);
  std::vector<Err> errs;
  std::unordered_set<const void*> handled;
  for (auto it = life_cycled_.rbegin(); it != life_cycled_.rend(); ++it) {
    // With records A, B, A the walk closes the newest A, then B, and skips the oldest A because
    // its address is already in the set.
    if (!handled.insert(it->Address()).second || !it->Closable()) continue;
    Err err = it->Close(ctx);
    // Shutdown order shows in the debug records, one per closed component.
    logging::Debug(ctx, "component closed", logging::String("type", it->TypeName()),
                   logging::Bool("ok", err == nullptr));
    if (err) errs.push_back(std::move(err));
  }
  life_cycled_.clear();
  return errors::Join(errs);
}

context::Context Context(const context::Context& ctx) {
  if (const Injector* injector = ctx.Value(kInjectorKey)) {
    return context::WithValue(ctx, kInjectorKey, *injector);
  }
  return context::WithValue(ctx, kInjectorKey, Injector(std::make_shared<Container>()));
}

Injector FromContext(const context::Context& ctx) {
  if (const Injector* injector = ctx.Value(kInjectorKey)) return *injector;
  return Injector(std::make_shared<Container>());
}

Err Fields::Mismatch(std::string_view field, const std::string& got, const std::string& want) {
  return JoinDI(errors::Plain(fmt::format("type mismatch for field `{}, {} cannot be assigned to {}`", field, got, want)));
}

Result<Value> InvokeNamedAny(const context::Context& ctx, const std::string& name) {
  // Accepts any type: Fields converts the value itself, so that a mismatch can name the field.
  return detail::Resolve(ctx, name, nullptr);
}

namespace detail {

void ProvideErased(const context::Context& ctx, const std::string& name, AnyProvider provider) {
  Injector injector = FromContext(ctx);
  if (injector.Exists(name)) {
    std::fprintf(stderr, "name %s already exists\n", name.c_str());
    std::abort();
  }
  injector.Set(name, std::make_shared<Dependency>(std::move(provider)));
}

Result<Value> Resolve(const context::Context& ctx, const std::string& name, bool (*accepts)(const Value&)) {
  const std::vector<std::string>* scope = ctx.Value(kScopeKey);
  // If a injects b and b injects a, the third call finds a in the list a, b and fails before
  // looking up its provider.
  if (scope != nullptr && std::find(scope->begin(), scope->end(), name) != scope->end()) {
    std::string chain;
    for (const std::string& n : *scope) chain += "'" + n + "' -> ";
    chain += "'" + name + "'";
    return std::unexpected(errors::Join({ErrCircularDependency(), errors::Plain("cycle: " + chain)}));
  }

  Injector injector = FromContext(ctx);
  std::shared_ptr<IDependency> dep = injector.Get(name);
  if (dep == nullptr) return std::unexpected(JoinDI(errors::Plain(fmt::format("name {} not found", name))));

  // Providers see the caller's context, not the scope: what they resolve
  // inside themselves is outside the cycle check.
  Result<Value> value = dep->Provide(ctx);
  if (!value) return std::unexpected(JoinDI(value.error()));
  if (accepts != nullptr && !accepts(*value)) return std::unexpected(JoinDI(errors::Plain("type conversion failed")));

  // Recorded after the type check, so a rejected value is not recorded, and before injection, so a
  // component whose injection fails is still closed.
  injector.AddRecord(*value);

  // A copy, so the name is seen only by what this component injects, and sibling members may
  // resolve the same name.
  std::vector<std::string> stack = scope != nullptr ? *scope : std::vector<std::string>{};
  stack.push_back(name);
  context::Context scoped = context::WithValue(ctx, kScopeKey, std::move(stack));
  // A type without injected members answers ErrNotStructPointer, which is no failure here. A
  // shared component handed out again is injected again, but members that already hold a value are
  // left alone.
  if (Err err = value->Inject(scoped); err && err != ErrNotStructPointer()) return std::unexpected(err);
  return value;
}

void FailInvoke(const context::Context& ctx, const Err& err) {
  logging::Fatal(ctx, "failed to invoke dependency", logging::ErrAttr(err));
}

}  // namespace detail
}  // namespace tovik::framework::di
