/*
 * Exercises the dependency container through its public calls: type names, provider caching, error
 * texts, field injection, cycle detection and closing. A typical test wraps a background context
 * in a fresh container, registers provider functions under a type's name or a given one, then
 * resolves them through that same context. Counters and logs are locals that the providers capture
 * by address, so results do not carry over between tests. Resolving also leaves records in the
 * container, and the Close tests depend on the order of those records.
 */
#include "framework/di/di.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tovik::framework::di {
namespace {

// Two strong types over the same underlying types as plain values.
struct TunnelID {
  std::string value;
  friend bool operator==(const TunnelID&, const TunnelID&) = default;
};
struct HAConnections {
  int value = 0;
  friend bool operator==(const HAConnections&, const HAConnections&) = default;
};

// Counts calls through a raw pointer, so the counter has to outlive the provider. Callers spell
// out T because it cannot be deduced from a lambda through std::function.
template <class T>
Provider<T> Make(int* calls, std::function<std::shared_ptr<T>()> build) {
  return [calls, build](const context::Context&) -> Result<std::shared_ptr<T>> {
    ++*calls;
    return build();
  };
}

TEST(TypeNameTest, ComposedAndDistinct) {
  EXPECT_EQ(GetTypeName<int>(), "int");
  EXPECT_EQ(GetTypeName<std::string>(), "string");
  // The expected text spells out the enclosing namespaces, so moving TunnelID changes it.
  EXPECT_EQ(GetTypeName<TunnelID>(), "tovik::framework::di::(anonymous namespace)::TunnelID");
  EXPECT_EQ(GetTypeName<TunnelID*>(), "*" + GetTypeName<TunnelID>());
  // A shared_ptr gets the same form of name as a raw pointer.
  EXPECT_EQ(GetTypeName<std::shared_ptr<int>>(), "*int");
  EXPECT_EQ(GetTypeName<std::vector<std::string>>(), "[]string");
  // The length 3 is not part of the name.
  EXPECT_EQ((GetTypeName<std::array<int, 3>>()), "array[int]");
  // Names nest: 'map[string]' for the key, then '[]' for the vector and '*int' for its element.
  EXPECT_EQ((GetTypeName<std::map<std::string, std::vector<int*>>>()), "map[string][]*int");
  EXPECT_NE(GetTypeName<TunnelID>(), GetTypeName<std::string>());
  EXPECT_NE(GetTypeName<HAConnections>(), GetTypeName<int>());
}

// Two resolutions of the Static provider share one object and one build, while the plain provider
// builds two objects for two calls.
TEST(ContainerTest, StaticBuildsOnceAndPlainEveryTime) {
  auto ctx = Context(context::Background());
  int static_calls = 0, plain_calls = 0;
  Provide<TunnelID>(ctx, Static(Make<TunnelID>(&static_calls, [] { return std::make_shared<TunnelID>("t1"); })));
  Provide<HAConnections>(ctx, Make<HAConnections>(&plain_calls, [] { return std::make_shared<HAConnections>(3); }));

  auto a = Invoke<TunnelID>(ctx), b = Invoke<TunnelID>(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->value, "t1");
  EXPECT_EQ(static_calls, 1);

  auto c = Invoke<HAConnections>(ctx), d = Invoke<HAConnections>(ctx);
  ASSERT_TRUE(c && d);
  EXPECT_NE(c->get(), d->get());
  EXPECT_EQ(plain_calls, 2);
  // Distinct types over one underlying type are distinct keys.
  EXPECT_FALSE(Invoke<std::string>(ctx));
}

// Static remembers a failure as it does a value: three resolutions return the error, but the
// provider runs once.
TEST(ContainerTest, FailedStaticKeepsFailingWithoutCallingAgain) {
  auto ctx = Context(context::Background());
  int calls = 0;
  // Kept in a variable because plain errors match by node: another Plain error with the same text
  // would fail the Is check below.
  const Err boom = errors::Plain("boom");
  Provide<TunnelID>(ctx, Static<TunnelID>([&](const context::Context&) -> Result<std::shared_ptr<TunnelID>> {
                      ++calls;
                      return std::unexpected(boom);
                    }));
  for (int i = 0; i < 3; ++i) {
    auto r = Invoke<TunnelID>(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "DI error\nboom");
    EXPECT_TRUE(errors::Is(r.error(), boom));
    EXPECT_TRUE(errors::Is(r.error(), ErrDI()));
  }
  EXPECT_EQ(calls, 1);
}

TEST(ContainerTest, ErrorTexts) {
  auto ctx = Context(context::Background());
  // A provider that succeeds with a null pointer still makes Invoke fail, here with the DI line
  // twice in the text.
  Provide<TunnelID>(ctx, [](const context::Context&) -> Result<std::shared_ptr<TunnelID>> { return nullptr; });
  Provide<int>(ctx, [](const context::Context&) -> Result<std::shared_ptr<int>> { return std::make_shared<int>(1); });

  EXPECT_EQ(Invoke<TunnelID>(ctx).error().Text(), "DI error\nDI error\ntype assertion failed");
  EXPECT_EQ(Invoke<double>(ctx).error().Text(), "DI error\nname double not found");
  // Provide without a name registers under the type name, so this lookup finds the int provider
  // and fails on the conversion to double, not with a 'not found' text.
  EXPECT_EQ(InvokeNamed<double>(ctx, "int").error().Text(), "DI error\ntype conversion failed");
  EXPECT_EQ(**InvokeNamed<int>(ctx, "int"), 1);
}

TEST(ContainerDeathTest, DuplicateNameAborts) {
  auto ctx = Context(context::Background());
  auto p = [](const context::Context&) -> Result<std::shared_ptr<int>> { return std::make_shared<int>(1); };
  ProvideNamed<int>(ctx, "n", p);
  // The second registration runs in the death test's child process, whose stderr is matched
  // against the text.
  EXPECT_DEATH(ProvideNamed<int>(ctx, "n", p), "name n already exists");
}

TEST(ContainerTest, FromContextWithoutContainerIsDetached) {
  auto bare = context::Background();
  // With no container in the context, this registration lands in a detached one that the next
  // lookup does not see.
  Provide<int>(bare, [](const context::Context&) -> Result<std::shared_ptr<int>> { return std::make_shared<int>(1); });
  EXPECT_FALSE(Invoke<int>(bare));
  // Context keeps the container that is already there.
  auto ctx = Context(bare);
  Provide<int>(ctx, [](const context::Context&) -> Result<std::shared_ptr<int>> { return std::make_shared<int>(2); });
  // Wrapping again must not start an empty container, or the 2 would not be found.
  EXPECT_EQ(**Invoke<int>(Context(ctx)), 2);
}

// Components for injection and close-order tests.
struct Log {
  std::vector<std::string> closed;
  context::Context close_ctx;
};
inline const context::Key<int> kMarker;

// Pool, Registry and Handler cover three shapes of Close: returning nothing, returning an Err, and
// taking a context as well as returning an Err.
struct Pool {
  Log* log;
  void Close() { log->closed.push_back("pool"); }
};
struct Registry {
  Log* log;
  Err Close() {
    log->closed.push_back("registry");
    return errors::Plain("registry failed");
  }
};
struct Handler {
  Log* log;
  std::shared_ptr<Pool> pool{};
  std::shared_ptr<Registry> registry{};
  TunnelID tunnel{};
  // The order of these calls is the order of resolution, which affects both the first error
  // reported and the order of closing. Registry is looked up under an explicit name, the other two
  // by type.
  void InjectFields(Fields& f) {
    f.Add("pool", pool);
    f.AddNamed("registry", "the-registry", registry);
    f.Add("tunnel", tunnel);
  }
  Err Close(const context::Context& ctx) {
    log->closed.push_back("handler");
    // Kept so the test can check that the context given to the container's Close arrives here.
    log->close_ctx = ctx;
    return errors::Plain("handler failed");
  }
};
// Has neither InjectFields nor Close, so injection has nothing to work on.
struct NoFields {
  int n = 0;
};

TEST(ContainerTest, InjectsFieldsAndClosesNewestFirstOnce) {
  auto ctx = Context(context::Background());
  Log log;
  Provide<Pool>(ctx, Static<Pool>([&](const context::Context&) -> Result<std::shared_ptr<Pool>> {
                  return std::make_shared<Pool>(&log);
                }));
  ProvideNamed<Registry>(ctx, "the-registry", Static<Registry>([&](const context::Context&) -> Result<std::shared_ptr<Registry>> {
                           return std::make_shared<Registry>(&log);
                         }));
  Provide<TunnelID>(ctx, [](const context::Context&) -> Result<std::shared_ptr<TunnelID>> {
    return std::make_shared<TunnelID>("tid");
  });
  Provide<Handler>(ctx, Static<Handler>([&](const context::Context&) -> Result<std::shared_ptr<Handler>> {
                     return std::make_shared<Handler>(&log);
                   }));

  auto h = Invoke<Handler>(ctx);
  ASSERT_TRUE(h) << h.error().Text();
  // Static makes this the same object as the injected one. The lookup also adds a newer record for
  // pool, which moves its close ahead of registry.
  EXPECT_EQ((*h)->pool, *Invoke<Pool>(ctx));
  EXPECT_EQ((*h)->tunnel.value, "tid");
  ASSERT_NE((*h)->registry, nullptr);
  // Recorded three times (handler resolved again), closed once.
  ASSERT_TRUE(Invoke<Handler>(ctx));

  auto close_ctx = context::WithValue(context::Background(), kMarker, 7);
  Err err = FromContext(ctx).Close(close_ctx);
  // Records: handler, its fields pool, registry, tunnel, then pool and handler again.
  EXPECT_EQ(log.closed, (std::vector<std::string>{"handler", "pool", "registry"}));
  // A failing Close does not stop the others, and the failures are joined in closing order.
  EXPECT_EQ(err.Text(), "handler failed\nregistry failed");
  ASSERT_NE(log.close_ctx.Value(kMarker), nullptr);
  // Records are gone: a second Close calls nothing.
  EXPECT_FALSE(FromContext(ctx).Close(close_ctx));
  EXPECT_EQ(log.closed.size(), 3u);
}

TEST(ContainerTest, FilledFieldIsNotResolvedAndNonStructsSkipInjection) {
  auto ctx = Context(context::Background());
  Log log;
  // Non-null pointers and a TunnelID that differs from its default count as filled, so the empty
  // container causes no error.
  Handler h{&log, std::make_shared<Pool>(&log), std::make_shared<Registry>(&log), TunnelID{"set"}};
  EXPECT_FALSE(InvokeStruct(ctx, &h));  // nothing registered, nothing asked for

  NoFields plain;
  // Err equality is node identity, so ErrNotStructPointer has to return the same node on each
  // call.
  EXPECT_EQ(InvokeStruct(ctx, &plain), ErrNotStructPointer());
  EXPECT_EQ(ErrNotStructPointer().Text(), "DI error\nnot a struct pointer");
  Handler* null_handler = nullptr;
  EXPECT_EQ(InvokeStruct(ctx, null_handler), ErrNotStructPointer());
  Provide<NoFields>(ctx, [](const context::Context&) -> Result<std::shared_ptr<NoFields>> { return std::make_shared<NoFields>(); });
  // Invoke succeeds for this type even though InvokeStruct rejects it when called directly.
  EXPECT_TRUE(Invoke<NoFields>(ctx));
}

TEST(ContainerTest, FieldErrors) {
  auto ctx = Context(context::Background());
  Log log;
  Handler h{&log};
  // Injection stops at the first failure: pool is reported, though registry and tunnel are not
  // registered either.
  Err err = InvokeStruct(ctx, &h);
  EXPECT_EQ(err.Text(), "DI error\nname " + GetTypeName<Pool>() + " not found");

  // A registered value of the wrong type for the field.
  Provide<Pool>(ctx, [](const context::Context&) -> Result<std::shared_ptr<Pool>> { return std::make_shared<Pool>(); });
  ProvideNamed<int>(ctx, "the-registry", [](const context::Context&) -> Result<std::shared_ptr<int>> {
    return std::make_shared<int>(1);
  });
  // Pool now resolves, so this run gets as far as registry, where the int is refused. The message
  // gives the field's name, not the registered one.
  err = InvokeStruct(ctx, &h);
  EXPECT_EQ(err.Text(), "DI error\ntype mismatch for field `registry, int cannot be assigned to *" +
                            GetTypeName<Registry>() + "`");
}

// A and B need each other.
struct B;
struct A {
  std::shared_ptr<B> b;
  void InjectFields(Fields& f) { f.AddNamed("b", "b", b); }
};
struct B {
  std::shared_ptr<A> a;
  void InjectFields(Fields& f) { f.AddNamed("a", "a", a); }
};

TEST(ContainerTest, CycleIsDetectedWithTheChain) {
  auto ctx = Context(context::Background());
  ProvideNamed<A>(ctx, "a", [](const context::Context&) -> Result<std::shared_ptr<A>> { return std::make_shared<A>(); });
  ProvideNamed<B>(ctx, "b", [](const context::Context&) -> Result<std::shared_ptr<B>> { return std::make_shared<B>(); });
  // Resolving a injects b, which asks for a again before the first request has finished. The chain
  // lists names in order of request and ends with the repeated one.
  auto r = InvokeNamed<A>(ctx, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DI error\ncircular dependency detected\ncycle: 'a' -> 'b' -> 'a'");
  EXPECT_TRUE(errors::Is(r.error(), ErrCircularDependency()));
}

// An interface registered by its base type, and a derived one resolved as its base.
struct Service {
  virtual ~Service() = default;
  virtual int Id() const = 0;
  virtual void Close() = 0;
};
struct ServiceImpl final : Service {
  int* closed;
  explicit ServiceImpl(int* c) : closed(c) {}
  int Id() const override { return 42; }
  void Close() override { ++*closed; }
};

TEST(ContainerTest, InterfacesResolveAndClose) {
  auto ctx = Context(context::Background());
  int closed = 0;
  Provide<Service>(ctx, [&](const context::Context&) -> Result<std::shared_ptr<Service>> {
    return std::make_shared<ServiceImpl>(&closed);
  });
  ProvideNamed<ServiceImpl>(ctx, "impl", [&](const context::Context&) -> Result<std::shared_ptr<ServiceImpl>> {
    return std::make_shared<ServiceImpl>(&closed);
  });
  EXPECT_EQ((*Invoke<Service>(ctx))->Id(), 42);
  // The provider is registered for the derived type, and its pointer is converted to the requested
  // base.
  auto as_base = InvokeNamed<Service>(ctx, "impl");
  ASSERT_TRUE(as_base);
  EXPECT_EQ((*as_base)->Id(), 42);
  EXPECT_FALSE(FromContext(ctx).Close(context::Background()));
  // The two registrations built separate objects, so the shared counter rises once for each.
  EXPECT_EQ(closed, 2);
}

TEST(ContainerDeathTest, MustInvokeFailureIsFatal) {
  auto ctx = Context(context::Background());
  // EXPECT_EXIT also checks the status: the process has to exit with 1, where an abort would end
  // it by a signal.
  EXPECT_EXIT(MustInvoke<double>(ctx), testing::ExitedWithCode(1), "failed to invoke dependency");
}

}  // namespace
}  // namespace tovik::framework::di
