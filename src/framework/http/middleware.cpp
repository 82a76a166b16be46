/*
 * Provides the wrappers that run around a request's handler: one turns exceptions into a 500
 * answer, one takes the client's address from headers, and the others add to the request's
 * context. Each factory returns a function from handler to handler, and state reaches later
 * handlers through the request itself.
 */
#include <cxxabi.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <random>
#include <typeinfo>

#include <fmt/format.h>

#include "framework/http/server.hpp"
#include "framework/logging/logging.hpp"
#include "framework/text/text.hpp"

namespace tovik::framework::http {
namespace {

const context::Key<std::string> kRequestIDKey;

bool IsIP(std::string_view s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !s.empty() && !ec;
}

// Has to be called inside a catch block, because the runtime knows the type only while the
// exception is being handled.
std::string ExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // The demangled name is allocated with malloc, so it is copied and then freed. If demangling
  // fails, the raw name is used.
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type->name();
  std::free(name);
  return out;
}

// "<host>/<10 random characters>": the fixed part of generated request IDs.
std::string RequestIDPrefix() {
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the host name is
  // cut.
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof(host), "localhost");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof counts the terminating zero, so 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::string random;
  for (int i = 0; i < 10; ++i) random += kAlphabet[pick(rd)];
  return fmt::format("{}/{}", host, random);
}

}  // namespace

std::string RequestIDFromContext(const context::Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id != nullptr ? *id : std::string();
}

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      try {
        next(w, r);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "panic serving %s %s: %s: %s\n", r.Method.c_str(), r.Target.c_str(),
                     ExceptionTypeName().c_str(), e.what());
        // Drops what the handler had written so far. Without this an earlier status would win,
        // since WriteHeader keeps the first one.
        w.Reset();
        w.WriteHeader(500);
      } catch (...) {
        std::fprintf(stderr, "panic serving %s %s: %s\n", r.Method.c_str(), r.Target.c_str(),
                     ExceptionTypeName().c_str());
        w.Reset();
        w.WriteHeader(500);
      }
    };
  };
}

Middleware RealIP() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      const std::string_view forwarded_for = r.Header.Get("X-Forwarded-For");
      std::string_view candidates[] = {
          text::TrimSpace(r.Header.Get("True-Client-IP")),
          text::TrimSpace(r.Header.Get("X-Real-IP")),
          text::TrimSpace(forwarded_for.substr(0, forwarded_for.find(','))),
      };
      for (std::string_view ip : candidates) {
        if (IsIP(ip)) {
          // Holds a bare IP from here on, without a port. When no candidate parses, the address
          // set by the connection stays.
          r.RemoteAddr = std::string(ip);
          break;
        }
      }
      next(w, r);
    };
  };
}

Middleware RequestID() {
  struct Generator {
    std::string prefix = RequestIDPrefix();
    std::atomic<std::uint64_t> counter{0};
  };
  // Shared by the requests that pass through this middleware. The counter is atomic, so concurrent
  // requests get different numbers, and the first generated ID ends in "-000001".
  auto gen = std::make_shared<Generator>();
  return [gen](Handler next) -> Handler {
    return [gen, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string id(r.Header.Get("X-Request-Id"));
      if (id.empty()) id = fmt::format("{}-{:06d}", gen->prefix, ++gen->counter);
      r.Ctx = context::WithValue(r.Ctx, kRequestIDKey, std::move(id));
      next(w, r);
    };
  };
}

Middleware InjectTrace() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      r.Ctx = logging::InjectTrace(r.Ctx);
      next(w, r);
    };
  };
}

Middleware RequestIDAttr() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // Reads the ID back from the context, so RequestID has to run earlier in the chain;
      // otherwise the attribute is made from an empty text.
      r.Ctx = logging::WithAttrs(r.Ctx, logging::RequestIDAttr(RequestIDFromContext(r.Ctx)));
      next(w, r);
    };
  };
}

}  // namespace tovik::framework::http
