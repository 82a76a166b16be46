/*
 * Fetches a bearer token from a metadata endpoint over plain HTTP and decodes the JSON answer.
 * GetBearerToken drives the loop: Once makes a single request and either settles the result or
 * asks for another try, and the loop sleeps in between. ParseEndpoint splits the URL for the
 * dialer, ReadUpTo bounds what is read from a body, and DecodeTokenAnswer turns a 200 body into a
 * token. No token is stored here, so each call goes to the service again.
 */
#include "sdk/auth/imds.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <tuple>
#include <utility>

#include "framework/async/context_await.hpp"
#include "framework/logging/logger.hpp"
#include "net/stream/byte_stream.hpp"
#include "tunnel/agent/dialer/dialer.hpp"

namespace tovik::sdk::auth {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace dialer = tunnel::agent::dialer;
using Json = nlohmann::json;

// When `retry` is set, `result` holds only an empty error, so `retry` must be looked at first.
struct IMDSTokenizer::Attempt {
  Result<BearerToken> result;
  bool retry = false;  // 429 or 5xx with attempts left
};

namespace {

asio::awaitable<Err> TimerSleep(const context::Context& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await async::Await(ctx, [&](auto token) { return timer.async_wait(token); });
  // The outcome of the wait is ignored and the context asked instead, so a context that ends just
  // as the timer fires still counts as ended.
  if (Err err = ctx.Err()) co_return err;
  co_return Err{};
}

// The parts of an http URL the request needs.
struct Endpoint {
  std::string target;  // host:port to connect to
  std::string host;    // the Host header
  std::string uri;     // path and query
};

// A host `meta` without a port gives the target \"meta:80\" and the Host header \"meta\"; with
// port 8080 both become \"meta:8080\". The endpoint is parsed anew for each request, so a bad URL
// surfaces at the first fetch, not at construction.
Result<Endpoint> ParseEndpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(errors::Plain("parse " + url + ": " + parsed.error().message()));
  if (parsed->scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(errors::Plain("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\""));
  }
  if (parsed->encoded_host().empty()) return std::unexpected(errors::Plain("no host in request URL"));
  Endpoint e;
  std::string host(parsed->encoded_host_address());
  // encoded_host_address drops the brackets of an IPv6 literal; without them the port's colon
  // would blend into the address.
  if (parsed->host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  e.target = host + ":" + port;
  e.host = parsed->has_port() && !parsed->port().empty() ? host + ":" + port : host;
  e.uri = std::string(parsed->encoded_path());
  // An HTTP request line needs a path, so a URL that has only a host, or a host and a query, asks
  // for \"/\".
  if (e.uri.empty()) e.uri = "/";
  if (parsed->has_query()) e.uri += "?" + std::string(parsed->encoded_query());
  return e;
}

Err WrongType(const Json& v, std::string_view field) {
  return errors::Plain("cannot decode JSON " + std::string(v.type_name()) + " into " + std::string(field));
}

// Reads the body up to `limit` bytes; `more` tells whether bytes were left.
asio::awaitable<Result<std::string>> ReadUpTo(dialer::HTTPResponse& resp, std::size_t limit, bool& more) {
  std::string body;
  more = false;
  char chunk[16 * 1024];
  while (body.size() < limit) {
    // Never asks for more than the space left, so the body cannot pass `limit` even though the
    // chunk buffer is larger than the remainder.
    const std::size_t want = std::min(sizeof chunk, limit - body.size());
    auto n = co_await resp.ReadSome(asio::buffer(chunk, want));
    if (!n) {
      // End of stream below the limit means the body is complete; any other error discards what
      // was read.
      if (net::stream::IsEOF(n.error())) co_return body;
      co_return std::unexpected(n.error());
    }
    body.append(chunk, *n);
  }
  // At the limit: one more byte tells whether the body goes on.
  char probe;
  auto n = co_await resp.ReadSome(asio::buffer(&probe, 1));
  // A body of exactly `limit` bytes meets the end of stream here and leaves `more` false.
  if (n) {
    more = true;
  } else if (!net::stream::IsEOF(n.error())) {
    co_return std::unexpected(n.error());
  }
  co_return body;
}

}  // namespace

Result<BearerToken> DecodeTokenAnswer(std::string_view body) {
  Json value;
  try {
    // Only the first value counts: what follows it is not looked at.
    nlohmann::detail::json_sax_dom_parser<Json> sax(value, true);
    // The parser object was told to throw on errors, so a syntax error arrives in the catch below
    // and the returned bool needs no check.
    Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const Json::exception& e) {
    return std::unexpected(errors::Plain(std::string("invalid JSON: ") + e.what()));
  }
  BearerToken token;
  // A JSON null gives an empty token without an error, just as a null member counts as absent; any
  // other non-object is refused.
  if (value.is_null()) return token;
  if (!value.is_object()) return std::unexpected(WrongType(value, "token"));
  if (auto it = value.find("access_token"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(WrongType(*it, "access_token"));
    token.Token = it->get<std::string>();
  }
  if (auto it = value.find("expires_at"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(WrongType(*it, "expires_at"));
    auto at = ParseRFC3339(it->get<std::string>());
    if (!at) return std::unexpected(at.error());
    token.ExpiresAt = *at;
  }
  return token;
}

// Fills in the empty hooks once, so that the request code can use Sleep and Dialer without
// checking them.
IMDSTokenizer::IMDSTokenizer(std::string endpoint, IMDSOptions options)
    : endpoint_(std::move(endpoint)), options_(std::move(options)) {
  if (!options_.Sleep) options_.Sleep = TimerSleep;
  if (!options_.Dialer) options_.Dialer = dialer::New({});
}

Result<std::shared_ptr<IMDSTokenizer>> NewIMDSTokenizer(std::string endpoint, IMDSOptions options) {
  if (endpoint.empty()) return std::unexpected(errors::Plain("empty IMDS endpoint"));
  return std::make_shared<IMDSTokenizer>(std::move(endpoint), std::move(options));
}

// Makes one request. `last` decides how a 429 or 5xx ends: as a wish to retry, or as an error that
// quotes the body.
asio::awaitable<IMDSTokenizer::Attempt> IMDSTokenizer::Once(const context::Context& parent, bool last) {
  auto endpoint = ParseEndpoint(endpoint_);
  if (!endpoint) co_return Attempt{std::unexpected(errors::Prefix("build IMDS token request: ", endpoint.error()))};
  context::Context ctx = parent;
  context::CancelFunc cancel;
  if (options_.Timeout.count() > 0) {
    std::tie(ctx, cancel) = context::WithTimeout(
        parent, co_await asio::this_coro::executor,
        std::chrono::duration_cast<context::Clock::duration>(options_.Timeout));
  }
  struct CancelOnExit {
    context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  dialer::HTTPRequest req{.Ctx = ctx, .Method = "GET", .Target = endpoint->target, .URI = endpoint->uri,
                          .Host = endpoint->host};
  req.Header.Set("Metadata", "true");
  auto resp = co_await options_.Dialer->DialHTTP(ctx, req);
  if (!resp) co_return Attempt{std::unexpected(errors::Prefix("request IMDS token: ", resp.error()))};
  dialer::HTTPResponse& r = **resp;
  const int status = r.StatusCode;
  if (status == 200) {
    bool more = false;
    auto body = co_await ReadUpTo(r, kMaxTokenAnswerBytes, more);
    (void)r.Close();
    // The oversize case is folded into `body`, so it gets the same \"decode IMDS token response\"
    // prefix as a read failure or bad JSON. Exactly 1,048,576 bytes still pass.
    if (body && more) {
      body = std::unexpected(errors::Plain("answer larger than " + std::to_string(kMaxTokenAnswerBytes) + " bytes"));
    }
    Result<BearerToken> token = body ? DecodeTokenAnswer(*body) : std::unexpected(body.error());
    if (!token) co_return Attempt{std::unexpected(errors::Prefix("decode IMDS token response: ", token.error()))};
    co_return Attempt{std::move(*token)};
  }
  // With three attempts, a 503 on the first two is closed unread and retried; on the third it
  // falls through to the error report below.
  if ((status == 429 || status >= 500) && !last) {
    (void)r.Close();
    co_return Attempt{std::unexpected(Err{}), true};
  }
  bool more = false;
  // Reading one byte past the cap tells a body that just fits from a longer one: 65,536 bytes are
  // reported whole, 65,537 are cut and get the note.
  auto body = co_await ReadUpTo(r, kMaxErrorBodyBytes + 1, more);
  (void)r.Close();
  if (!body) co_return Attempt{std::unexpected(errors::Prefix("read IMDS error response body: ", body.error()))};
  // The rest of a longer body is not drained: the connection is closed.
  if (body->size() > kMaxErrorBodyBytes || more) {
    body->resize(kMaxErrorBodyBytes);
    *body += "\n... IMDS response body truncated after " + std::to_string(kMaxErrorBodyBytes) + " bytes";
  }
  // Beast answers \"<unknown-status>\" for a code it has no phrase for; the message then shows the
  // bare number, such as \"299\", where a known one reads \"404 Not Found\".
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  std::string line = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") line += " " + std::string(reason);
  co_return Attempt{std::unexpected(errors::Plain("IMDS token request failed: " + line + ": " + *body))};
}

asio::awaitable<Result<BearerToken>> IMDSTokenizer::GetBearerToken(const context::Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    // Reached only when MaxAttempts is zero or negative, and then no request is made: otherwise
    // the last attempt never asks for a retry, and its own result is returned.
    if (attempt >= options_.MaxAttempts) co_return std::unexpected(errors::Plain("failed to get IMDS token"));
    const bool last = attempt + 1 >= options_.MaxAttempts;
    Attempt a = co_await Once(ctx, last);
    if (!a.retry) co_return std::move(a.result);
    // The wait grows linearly with the attempt number. An error from Sleep, such as the context
    // ending, replaces the retry and ends the call.
    if (Err err = co_await options_.Sleep(ctx, options_.BaseBackoff * (attempt + 1))) co_return std::unexpected(err);
  }
}


// The dialer may be one the caller passed in through the options; Close then acts on that shared
// object.
void IMDSTokenizer::CloseIdle() { (void)options_.Dialer->Close(); }

// The check is a full GetBearerToken, with its retries and waits. Getting the same token back
// means that asking again would not help the caller, hence the original error.
asio::awaitable<Err> IMDSTokenizer::HandleError(const context::Context& ctx, const BearerToken& token, const Err& err) {
  auto fresh = co_await GetBearerToken(ctx);
  if (!fresh) co_return errors::Join({fresh.error(), err});
  if (fresh->Token == token.Token) co_return err;
  co_return Err{};
}

}  // namespace tovik::sdk::auth
