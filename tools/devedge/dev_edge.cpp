/*
 * Runs the development edge: it opens local ports for services, admits agents that connect, and
 * reports both in a state file. New opens the ports and installs the connection callbacks, and
 * Start then lets agents in. For each connection OnConnect opens a control stream and, by protocol
 * and status, takes the agent as it is, reads a JSON announcement, or hands over to ServeRPC. The
 * announcement and RPC paths meet in Admit, which checks the token and publishes, and
 * MarkRegistered, which makes the connection ready. The maps of fronts, registered connections and
 * RPC sessions carry no lock, so their users must not run in parallel.
 */
#include "tools/devedge/dev_edge.hpp"

// g++ 12 takes Asio's recycling coroutine-frame allocator, inlined into
// OnConnect, for a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/h2/client.hpp"
#include "net/http/hostport.hpp"
#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "nid/nid.hpp"
#include "rpc/error.hpp"
#include "rpc/peer.hpp"
#include "tunnel.pb.h"
#include "tunnel/common/h2conn/accept_conn.hpp"
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"
#include "tools/devedge/admin.hpp"
#include "tools/devedge/http_front.hpp"
#include "tools/devedge/metadata.hpp"

namespace tovik::devedge {
namespace {

namespace errors = framework::errors;
namespace h2 = net::h2;
namespace logging = framework::logging;
namespace protocol = tunnel::common::protocol;

// The announcement is one JSON line; more than this is not one.
constexpr std::size_t kMaxAnnouncement = 64 * 1024;

Err Fail(std::string text) { return errors::Plain(std::move(text)); }

// Lower-case hex digits of `bytes`.
std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0xaf gives index 10, then 15, so "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The 24 random bytes become 48 hex digits, which makes 58 characters with the prefix.
std::string RandomToken() {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof(bytes));
  return "v0.devedge" + Hex(bytes);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, so the
// sizes are compared first and a mismatch returns at once.
bool SameToken(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What may be shown of a token: the first 12 hex digits of its SHA-256.
std::string Fingerprint(const std::string& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The size test guards the six-byte span below; a failed digest gives an empty fingerprint.
  if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 6) return "";
  return Hex(std::span(digest, 6));
}

// The framed-RPC code of a call's outcome; a context that ended counts as
// canceled or past its deadline.
rpc::Code CallCode(const Err& err) {
  if (errors::Is(err, framework::context::DeadlineExceeded())) return rpc::Code::kDeadlineExceeded;
  if (errors::Is(err, framework::context::Canceled())) return rpc::Code::kCanceled;
  return rpc::CodeOf(err);
}

// Writes `text` to `path` through a temporary file, so that a reader never
// sees half of it.
// With `owner_only` the file is readable by its owner alone.
Err WriteFileAtomically(const std::string& path, const std::string& text, bool owner_only = false) {
  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted run is removed, so that the file is created anew and does not
  // keep the old one's permissions.
  std::remove(tmp.c_str());
  {
    std::ofstream out(tmp, std::ios::trunc);
    // The mode is narrowed while the file is still empty, so the key's text is not written under
    // wider permissions.
    if (owner_only) {
      std::error_code ec;
      std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
      if (ec) return Fail("cannot restrict " + tmp + ": " + ec.message());
    }
    out << text;
    // The text may still sit in the stream's buffer; flushing here brings a write error to light
    // before the rename replaces the previous file.
    if (!out.flush()) return Fail("cannot write " + tmp);
  }
  // The temporary file is in the same directory, so this is a rename within one file system and
  // replaces the target in a single step.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Fail("cannot rename " + tmp + " to " + path);
  return nullptr;
}

// Reads the stream until the first newline (or its end): the announcement.
asio::awaitable<Result<std::string>> ReadLine(h2::ClientStream& stream) {
  std::string line;
  char buf[4096];
  for (;;) {
    auto n = co_await stream.Read(asio::buffer(buf));
    if (!n) {
      // A last line without its newline counts when the stream ends in order. An end with nothing
      // read, or another error, goes to the caller.
      if (errors::Is(n.error(), h2::ErrEOF()) && !line.empty()) co_return line;
      co_return std::unexpected(n.error());
    }
    // One line may arrive over several reads, so the search runs on all that was gathered. Bytes
    // behind the newline are dropped: "{}\nabc" gives "{}".
    line.append(buf, *n);
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      co_return line;
    }
    // The limit is tested after a read that brought no newline. A line may therefore pass it
    // slightly: with 65536 bytes held, one more read of up to 4096 is still searched first.
    if (line.size() > kMaxAnnouncement) co_return std::unexpected(Fail("announcement longer than 64 KiB"));
  }
}

}  // namespace

// "web=http:8080" gives the name "web", type "http" and port 8080; "web=http" leaves the port 0,
// meaning none was asked for.
Result<ServiceSpec> ParseServiceSpec(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return std::unexpected(Fail("service \"" + std::string(text) + "\": want NAME=TYPE[:PORT]"));
  }
  ServiceSpec spec{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), 0};
  // The colon is looked for behind the first "=" only, so a name may hold one: "a:b=tcp:22" is the
  // service "a:b" on port 22.
  if (const auto colon = spec.type.find(':'); colon != std::string::npos) {
    const std::string port = spec.type.substr(colon + 1);
    spec.type.resize(colon);
    auto value = net::http::ParsePort(port);
    if (!value) return std::unexpected(Fail("service \"" + std::string(text) + "\": bad port \"" + port + "\""));
    spec.port = *value;
  }
  if (spec.type != protocol::kServiceTypeHTTP.value && spec.type != protocol::kServiceTypeTCP.value) {
    return std::unexpected(Fail("service \"" + std::string(text) + "\": type must be http or tcp"));
  }
  return spec;
}

// Parser exceptions end here and become an error result. A missing text field reads as "", which
// is refused for the two IDs but let through for the token, since Admit judges that. A field of
// the wrong type, such as a numeric tunnel_id, throws and is reported as a bad announcement.
Result<Announcement> ParseAnnouncement(std::string_view json) {
  try {
    const auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return std::unexpected(Fail("announcement is not a JSON object"));
    Announcement a;
    a.tunnel_id = j.value("tunnel_id", "");
    a.agent_id = j.value("agent_id", "");
    a.auth_token = j.value("auth_token", "");
    a.agent_version = j.value("agent_version", "");
    // The list is optional: an agent that announces no services can still register.
    if (j.contains("services")) a.services = j.at("services").get<std::vector<protocol::Service>>();
    if (a.tunnel_id.empty()) return std::unexpected(Fail("announcement without tunnel_id"));
    if (a.agent_id.empty()) return std::unexpected(Fail("announcement without agent_id"));
    for (const auto& s : a.services) {
      if (s.Name.empty()) return std::unexpected(Fail("announced service without a name"));
      if (s.Type != protocol::kServiceTypeHTTP && s.Type != protocol::kServiceTypeTCP) {
        return std::unexpected(Fail("announced service " + s.Name + " has the unknown type \"" + s.Type.value + "\""));
      }
    }
    return a;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Fail(std::string("bad announcement: ") + e.what()));
  }
}

// An empty error means acceptance. The compact dump escapes line breaks inside strings, so the
// appended newline is the only one and marks the end: a refusal reads {"error":"invalid
// token","status":"rejected"}.
std::string Verdict(std::string_view error, const std::vector<protocol::ServiceEndpoint>& endpoints) {
  nlohmann::json j = error.empty() ? nlohmann::json{{"status", "ok"}, {"services", endpoints}}
                                   : nlohmann::json{{"status", "rejected"}, {"error", error}};
  return j.dump() + "\n";
}

// ---------------------------------------------------------------------------
// DevEdge

DevEdge::DevEdge(Config config, std::unique_ptr<Edge> edge) : config_(std::move(config)), edge_(std::move(edge)) {}
DevEdge::~DevEdge() = default;

// Every step that can fail is done here, so a bad port or an unwritable certificate is an error
// before any agent is served. On an early return the unique_ptr takes the partly built edge down
// with its open ports.
Result<std::unique_ptr<DevEdge>> DevEdge::New(asio::any_io_executor ex, Config config) {
  config.edge.log_records = true;
  const std::string key_out = config.cert_out + ".key";
  bool reused = false;
  // An earlier certificate is reused only when the caller named none and both halves exist, so
  // clients that trust the file keep working after a restart. If one half is missing, the branch
  // further down writes both again.
  if (!config.cert_out.empty() && config.edge.cert_file.empty() && std::filesystem::exists(config.cert_out) &&
      std::filesystem::exists(key_out)) {
    config.edge.cert_file = config.cert_out;
    config.edge.key_file = key_out;
    reused = true;
  }
  auto core = Edge::Listen(ex, config.edge);
  if (!core) return std::unexpected(core.error());
  std::unique_ptr<DevEdge> edge(new DevEdge(std::move(config), std::move(*core)));
  // The config was moved into the object, so later steps read e.config_. The callbacks below keep
  // this reference, which stays good because the object is on the heap and only its pointer is
  // handed out.
  DevEdge& e = *edge;
  if (reused) {
    logging::Info({}, "reusing the certificate of an earlier run", logging::String("cert_file", e.config_.cert_out));
    e.cert_file_ = e.config_.cert_out;
  } else if (!e.config_.cert_out.empty() && !e.edge_->CertPEM().empty()) {
    // The key goes first: once the new certificate appears under its name, its key is already
    // there. A failure in between leaves a pair that does not belong together or is incomplete,
    // and New reports it.
    if (Err err = WriteFileAtomically(key_out, e.edge_->KeyPEM(), /*owner_only=*/true)) return std::unexpected(err);
    if (Err err = WriteFileAtomically(e.config_.cert_out, e.edge_->CertPEM())) return std::unexpected(err);
    e.cert_file_ = e.config_.cert_out;
  }
  if (e.config_.metadata_port) {
    // The token must be settled before the metadata front receives it. A generated one is kept in
    // the config, so Admit then demands it too: turning on the metadata port without a token ends
    // the "any token" mode.
    if (!e.config_.token) e.config_.token = RandomToken();
    auto port =
        e.edge_->Expose("metadata", *e.config_.metadata_port, MetadataFront(*e.edge_, *e.config_.token), "127.0.0.1");
    if (!port) return std::unexpected(port.error());
    e.metadata_port_ = *port;
  }
  if (e.config_.admin_port) {
    auto port = e.edge_->Expose("admin", *e.config_.admin_port,
                                AdminFront(*e.edge_, [&e](std::string_view method) { return e.CallAgents(method); }),
                                "127.0.0.1");
    if (!port) return std::unexpected(port.error());
    e.admin_port_ = *port;
  }
  // The command line's services are published now: a port in use is an
  // error at start rather than at the first agent.
  if (auto published = e.PublishCommandLine(); !published) return std::unexpected(published.error());
  // Both callbacks use the DevEdge that owns edge_, so they are installed once the ports and the
  // token are in place.
  e.edge_->SetOnConnect([&e](EdgeConnPtr conn) { return e.OnConnect(std::move(conn)); });
  e.edge_->SetOnClose([&e](const EdgeConnPtr& conn) { e.OnClose(conn); });
  return edge;
}

// The state file is written last, so a script that waits for a fresh one finds the edge started
// and its ports known.
void DevEdge::Start() {
  edge_->Start();
  const std::string listen = edge_->GetOptions().address + ":" + std::to_string(edge_->Port());
  logging::Info({}, "dev edge listening for agents", logging::String("address", listen),
                logging::String("cert_file", cert_file_),
                logging::String("token_check", config_.token ? "configured token" : "any token accepted"));
  for (const auto& e : Endpoints()) {
    logging::Info({}, "service endpoint", logging::String("name", e.Name), logging::String("endpoint", e.Endpoint));
  }
  if (metadata_port_ != 0) {
    logging::Info({}, "metadata token endpoint", logging::String("url", "http://127.0.0.1:" + std::to_string(metadata_port_)));
  }
  if (admin_port_ != 0) {
    logging::Info({}, "admin endpoint", logging::String("url", "http://127.0.0.1:" + std::to_string(admin_port_)));
  }
  WriteState();
}

asio::awaitable<void> DevEdge::Stop() { co_await edge_->Stop(); }

// The first call for a name opens its port; later calls return the same URL, which lets a
// reconnecting agent, or a second one, share the front. The type is fixed by that first call:
// "web" published as http is refused as tcp.
Result<std::string> DevEdge::Publish(const std::string& name, const std::string& type) {
  auto it = fronts_.find(name);
  if (it == fronts_.end()) {
    // A service that is not on the command line asks for port 0. If a name is listed twice there,
    // the port of its last entry is used.
    std::uint16_t wanted = 0;
    for (const ServiceSpec& s : config_.services) {
      if (s.name == name) wanted = s.port;
    }
    auto port = type == protocol::kServiceTypeHTTP.value ? edge_->Expose(name, wanted, HTTPFront(*edge_))
                                                         : edge_->ExposeTCP(name, wanted);
    if (!port) return std::unexpected(port.error());
    // The port stored is the one Expose returned, not the one asked for, as they differ when 0 was
    // passed. The name must go into both containers: Endpoints walks front_order_ and looks each
    // name up with at(), which throws on a missing one.
    it = fronts_.emplace(name, Front{type, *port}).first;
    front_order_.push_back(name);
  } else if (it->second.type != type) {
    return std::unexpected(Fail("service " + name + " is published as " + it->second.type + ", not " + type));
  }
  const std::string host = edge_->GetOptions().public_address;
  return (type == protocol::kServiceTypeHTTP.value ? "http://" : "tcp://") + host + ":" +
         std::to_string(it->second.port);
}

// Stops at the first failure; fronts opened before it remain in fronts_.
Result<std::vector<protocol::ServiceEndpoint>> DevEdge::PublishCommandLine() {
  std::vector<protocol::ServiceEndpoint> endpoints;
  for (const ServiceSpec& s : config_.services) {
    auto endpoint = Publish(s.name, s.type);
    if (!endpoint) return std::unexpected(endpoint.error());
    endpoints.push_back({s.name, *endpoint});
  }
  return endpoints;
}

// Lists fronts in the order they were published. They stay listed when their agent leaves, since
// OnClose changes registered_ alone.
std::vector<protocol::ServiceEndpoint> DevEdge::Endpoints() const {
  std::vector<protocol::ServiceEndpoint> out;
  const std::string host = edge_->GetOptions().public_address;
  for (const std::string& name : front_order_) {
    const Front& f = fronts_.at(name);
    out.push_back({name, (f.type == protocol::kServiceTypeHTTP.value ? "http://" : "tcp://") + host + ":" +
                             std::to_string(f.port)});
  }
  return out;
}

// Rewrites the whole file from the current members, so it must be called after each change to
// registered_. A failed write is only logged, and the edge keeps serving with an outdated file.
void DevEdge::WriteState() {
  if (config_.state_file.empty()) return;
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& [conn, agent_id] : registered_) agents.push_back({{"conn", conn}, {"agent_id", agent_id}});
  nlohmann::json j{{"listen", edge_->GetOptions().address + ":" + std::to_string(edge_->Port())},
                   {"cert_file", cert_file_},
                   {"metadata_url", metadata_port_ ? "http://127.0.0.1:" + std::to_string(metadata_port_) : ""},
                   {"admin_url", admin_port_ ? "http://127.0.0.1:" + std::to_string(admin_port_) : ""},
                   {"agents", agents},
                   {"endpoints", Endpoints()}};
  if (Err err = WriteFileAtomically(config_.state_file, j.dump(2) + "\n")) {
    logging::Warn({}, "cannot write the state file", logging::ErrAttr(err));
  }
}

// May run twice for one connection, once when its control stream ends and once when the connection
// closes. The second call erases nothing and so skips the file.
void DevEdge::OnClose(const EdgeConnPtr& conn) {
  if (registered_.erase(conn->ID()) > 0) WriteState();
}

// The control plane of one connection: marks it ready once the agent
// registered, and not ready when the registration ends before the connection.
asio::awaitable<void> DevEdge::OnConnect(EdgeConnPtr conn) {
  const auto conn_attr = logging::Uint64("conn", conn->ID());
  const bool rpc = conn->Alpn() == protocol::kProtocolTovik2;
  h2::RequestHead head{"POST", "https", "devedge", rpc ? "/rpc" : "/ctrl", {}};
  head.header.Set(protocol::kHeaderStreamType, rpc ? protocol::kStreamTypeRPC : protocol::kStreamTypeControl);
  // The request side stays open because the verdict, or the RPC traffic, is sent on it later.
  auto opened = conn->OpenStream(head, /*end_stream=*/false);
  if (!opened) co_return;
  std::optional<h2::ClientStream> ctrl(std::move(*opened));
  // This is one point in time for the whole registration, not a limit per read. With a timeout of
  // 5 s, an answer after 3 s leaves 2 s for the announcement line.
  ctrl->SetReadDeadline(h2::Clock::now() + config_.registration_timeout);
  Err answered = co_await ctrl->ReadResponse();
  if (answered) {
    logging::Warn({}, "agent dropped: no answer on the control stream", conn_attr, logging::ErrAttr(answered));
    conn->Close();
    co_return;
  }
  if (ctrl->Status() == protocol::kStatusNotImplemented) {
    // The command line's services were published at start.
    logging::Info({}, "agent has no control plane (501 on its control stream): it carries the command-line services",
                  conn_attr, logging::Int("services_count", static_cast<std::int64_t>(config_.services.size())));
    ctrl.reset();
    // The agent gave no ID, hence the empty one. The entry is still needed: it lists the
    // connection in the state file and lets OnClose notice its end.
    registered_[conn->ID()] = "";
    conn->SetReady(true);
    WriteState();
    co_return;  // ready for as long as the connection lives
  }
  if (rpc && ctrl->Status() == 200) {
    // Lifted because the session lasts as long as the agent; ServeRPC limits the wait for Register
    // with a timer of its own.
    ctrl->SetReadDeadline(h2::Deadline{});
    co_await ServeRPC(conn, std::move(*ctrl));
    co_return;
  }
  if (ctrl->Status() != 200) {
    logging::Warn({}, "agent dropped: control stream answered " + std::to_string(ctrl->Status()), conn_attr);
    conn->Close();
    co_return;
  }
  auto line = co_await ReadLine(*ctrl);
  if (!line) {
    logging::Warn({}, "agent dropped: no registration", conn_attr, logging::ErrAttr(line.error()));
    conn->Close();
    co_return;
  }
  auto announcement = ParseAnnouncement(*line);
  if (!announcement) {
    logging::Warn({}, "agent dropped: bad registration", conn_attr, logging::ErrAttr(announcement.error()));
    conn->Close();
    co_return;
  }
  // The reads further down wait for the agent to leave, so the registration deadline would
  // otherwise end a healthy session.
  ctrl->SetReadDeadline(h2::Deadline{});
  std::vector<protocol::ServiceEndpoint> endpoints;
  const std::string refusal = Admit(announcement->auth_token, announcement->services, endpoints);
  // Admit may have filled in some endpoints before a later service failed; a refusal carries none
  // of them.
  const std::string verdict = Verdict(refusal, refusal.empty() ? endpoints : std::vector<protocol::ServiceEndpoint>{});
  if (Err err = co_await ctrl->Write(asio::buffer(verdict))) {
    logging::Warn({}, "agent dropped: cannot send the verdict", conn_attr, logging::ErrAttr(err));
    conn->Close();
    co_return;
  }
  if (!refusal.empty()) {
    logging::Warn({}, "registration rejected", conn_attr, logging::String("tunnel_id", announcement->tunnel_id),
                  logging::String("agent_id", announcement->agent_id), logging::String("error", refusal));
    // The agent ends the stream with its error; the connection goes then,
    // or after the registration timeout when the agent holds on to it.
    ctrl->CloseSend();
    ctrl->SetReadDeadline(h2::Clock::now() + config_.registration_timeout);
    char rest[512];
    while (co_await ctrl->Read(asio::buffer(rest))) {
    }
    conn->Close();
    co_return;
  }
  // Only after the verdict is written, so the agent has its answer on the way before the
  // connection is marked ready.
  MarkRegistered(conn, *announcement, endpoints);
  // Registered while the control stream stays open: the agent leaves by
  // ending it (or the connection).
  char sink[512];
  for (;;) {
    auto n = co_await ctrl->Read(asio::buffer(sink));
    if (!n) break;
  }
  // The stream can end while the connection lives on, so readiness is taken back explicitly and
  // OnClose is called here rather than left to the edge's callback.
  conn->SetReady(false);
  if (!conn->Closed()) {
    logging::Info({}, "agent left: control stream ended", conn_attr, logging::String("agent_id", announcement->agent_id));
  }
  OnClose(conn);
}

// Returns the reason for a refusal, or "" when the agent is admitted. The token comes first, so a
// wrong one opens no port. Services are published in turn: if the second of two fails, the first
// stays published although the agent is refused.
std::string DevEdge::Admit(const std::string& token, const std::vector<protocol::Service>& services,
                           std::vector<protocol::ServiceEndpoint>& endpoints) {
  if (config_.token && !SameToken(token, *config_.token)) return "invalid token";
  for (const auto& s : services) {
    auto endpoint = Publish(s.Name, s.Type.value);
    if (!endpoint) return endpoint.error().Text();
    endpoints.push_back({s.Name, *endpoint});
  }
  return {};
}

// The state file comes last, so whoever reads the agent's entry there finds the connection already
// marked ready. The entry is keyed by connection, so registering again on the same one replaces
// the ID.
void DevEdge::MarkRegistered(const EdgeConnPtr& conn, const Announcement& a,
                             const std::vector<protocol::ServiceEndpoint>& endpoints) {
  logging::Info({}, "agent registered", logging::Uint64("conn", conn->ID()), logging::String("tunnel_id", a.tunnel_id),
                logging::String("agent_id", a.agent_id), logging::String("agent_version", a.agent_version),
                logging::Int("services_count", static_cast<std::int64_t>(endpoints.size())));
  for (const auto& e : endpoints) {
    logging::Info({}, "service endpoint", logging::String("name", e.Name), logging::String("endpoint", e.Endpoint));
  }
  registered_[conn->ID()] = a.agent_id;
  conn->SetReady(true);
  WriteState();
}

// What one RPC connection needs, shared between ServeRPC and calls in progress. The peer is built
// on conn and router, so it is declared after them and destroyed before them.
struct DevEdge::RPCSession {
  explicit RPCSession(h2::ClientStream stream) : conn(std::move(stream)) {}
  rpc::Router router;
  tunnel::common::h2conn::OpenedConn conn;
  std::optional<rpc::Peer> peer;  // started once the router has its handlers
  std::string agent_id;
};

// The RPC control session of a "tovik2" connection: TunnelService served on
// the agent's "rpc" stream (Register publishes and answers the endpoints,
// Heartbeat answers, Unregister takes the connection out of the rotation),
// until the stream ends. No Register within the registration timeout ends
// the connection. Once registered, the session is in rpc_sessions_ for
// CallAgents until it ends.
asio::awaitable<void> DevEdge::ServeRPC(EdgeConnPtr conn, h2::ClientStream stream) {
  namespace tunnelrpc = tunnel::common::tunnelrpc;
  const auto conn_attr = logging::Uint64("conn", conn->ID());
  const auto ex = co_await asio::this_coro::executor;
  // Serves as both timeout and signal: it expires when no Register comes, and the Register handler
  // cancels it to wake the wait below.
  asio::steady_timer registered(ex, config_.registration_timeout);
  bool is_registered = false;

  auto session = std::make_shared<RPCSession>(std::move(stream));
  rpc::Router* router = &session->router;
  // The handlers capture this coroutine's locals by reference, so its frame has to outlast them;
  // that is why the peer is closed at the end before returning.
  router->HandleRaw(std::string(tunnelrpc::kRegisterMethod), [&](const framework::context::Context&, const rpc::Codec& codec,
                                                                std::string_view body)
                                                                 -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
    RegisterRequest req;
    if (Err err = codec.Unmarshal(body, req)) co_return std::unexpected(err);
    // An RPC agent brings no ID of its own; one is assigned after admission and sent back in the
    // response.
    Announcement a{.tunnel_id = req.tunnel_id(), .agent_id = {}, .auth_token = req.auth_token(), .services = {},
                   .agent_version = req.agent_version()};
    for (const auto& s : req.services()) {
      a.services.push_back({s.name(), protocol::ServiceType{s.type()}, protocol::ServiceProtocol{s.protocol()}});
    }
    std::vector<protocol::ServiceEndpoint> endpoints;
    const std::string refusal = Admit(a.auth_token, a.services, endpoints);
    if (!refusal.empty()) {
      logging::Warn({}, "registration rejected", conn_attr, logging::String("tunnel_id", a.tunnel_id),
                    logging::String("error", refusal));
      // Every refusal gets this code, a port conflict included; the text tells them apart. The
      // connection is left open and the timer keeps running, so the agent may try Register again
      // until it expires.
      co_return std::unexpected(rpc::NewError(rpc::Code::kUnauthenticated, refusal));
    }
    auto id = nid::NewRandomUUID();
    // Without a UUID the connection number stands in, such as "agent-7".
    a.agent_id = "agent-" + id.value_or(std::to_string(conn->ID()));
    session->agent_id = a.agent_id;
    // Entered before MarkRegistered writes the state file, so an agent listed there can already be
    // reached by CallAgents.
    rpc_sessions_[conn->ID()] = session;
    MarkRegistered(conn, a, endpoints);
    // Set before the cancel, because expiry and cancellation both end the wait and the flag alone
    // tells which it was.
    is_registered = true;
    registered.cancel();
    auto resp = std::make_unique<RegisterResponse>();
    resp->set_agent_id(a.agent_id);
    resp->set_edge_instance_id("devedge");
    for (const auto& e : endpoints) {
      auto* out = resp->add_endpoints();
      out->set_name(e.Name);
      out->set_endpoint(e.Endpoint);
    }
    co_return std::unique_ptr<rpc::Message>(std::move(resp));
  });
  router->HandleRaw(std::string(tunnelrpc::kHeartbeatMethod), [](const framework::context::Context&, const rpc::Codec&,
                                                                 std::string_view)
                                                                  -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
    co_return std::make_unique<HeartbeatResponse>();
  });
  router->HandleRaw(std::string(tunnelrpc::kUnregisterMethod), [&](const framework::context::Context&, const rpc::Codec&,
                                                                  std::string_view)
                                                                   -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
    logging::Info({}, "agent unregistered", conn_attr, logging::String("agent_id", session->agent_id));
    // Only readiness changes. The session stays in rpc_sessions_ and in the state file until the
    // stream ends.
    conn->SetReady(false);
    co_return std::make_unique<UnregisterResponse>();
  });

  session->peer.emplace(session->conn, rpc::Proto(), router, ex);
  rpc::Peer* peer = &*session->peer;
  // The peer's read loop may have served Register already, before this
  // wait began, when the request was in by the time the peer started.
  if (!is_registered) (void)co_await registered.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!is_registered) {
    logging::Warn({}, "agent dropped: no registration", conn_attr);
    conn->Close();
  } else {
    (void)co_await framework::async::Done(peer->Done());
    conn->SetReady(false);
    if (!conn->Closed()) {
      logging::Info({}, "agent left: control stream ended", conn_attr, logging::String("agent_id", session->agent_id));
    }
  }
  // The comparison makes sure that this session removes its own entry and not one that another
  // session stored under the same ID.
  if (auto it = rpc_sessions_.find(conn->ID()); it != rpc_sessions_.end() && it->second == session) {
    rpc_sessions_.erase(it);
  }
  (void)co_await peer->Close();
  OnClose(conn);
}

// Calls all registered RPC agents at once and waits for the slowest. Results keep the order of
// rpc_sessions_, not of completion, and without sessions the answer is {"calls":[]}.
asio::awaitable<std::string> DevEdge::CallAgents(std::string_view method) {
  const auto ex = co_await asio::this_coro::executor;
  nlohmann::json calls = nlohmann::json::array();
  // All slots are made before the first task starts, since growing the array later could move the
  // elements the tasks refer to. Two sessions give [null,null], filled through slots 0 and 1.
  for (std::size_t i = 0; i < rpc_sessions_.size(); ++i) calls.push_back(nullptr);
  framework::async::LocalTaskGroup group;
  std::size_t i = 0;
  for (const auto& [conn, session] : rpc_sessions_) {
    group.Spawn(ex, CallAgent(std::string(method), conn, session, calls[i++]));
  }
  co_await group.Wait();
  co_return nlohmann::json{{"calls", calls}}.dump() + "\n";
}

// Owns its method name and a share of the session, which therefore survives if ServeRPC drops it
// during the call. The output is a reference into the array of CallAgents, which has to wait for
// this task.
asio::awaitable<void> DevEdge::CallAgent(std::string method, std::uint64_t conn, std::shared_ptr<RPCSession> session,
                                         nlohmann::json& out) {
  namespace tunnelrpc = tunnel::common::tunnelrpc;
  auto [ctx, cancel] = framework::context::WithTimeout({}, co_await asio::this_coro::executor, config_.agent_call_timeout);
  tunnelrpc::AgentClient agent(*session->peer);
  GetTokenResponse token;
  // Any method other than GetToken is carried out as Drain.
  const bool get_token = method == tunnelrpc::kGetTokenMethod;
  Err err;  // g++ 12 mishandles co_await inside a conditional expression: no ?: here
  if (get_token) {
    err = co_await agent.GetToken(ctx, token);
  } else {
    const DrainRequest drain;
    err = co_await agent.Drain(ctx, drain);
  }
  cancel();
  const rpc::Code code = CallCode(err);
  const auto* rpc_err = errors::As<rpc::Error>(err);
  // An RPC error gives its bare message, since the code has a field of its own; other errors give
  // their full text, and success gives "".
  const std::string message = rpc_err ? rpc_err->GetMessage() : err ? err.Text() : "";
  // Failures are reported in the entry too, so one unreachable agent does not spoil the answers of
  // the rest.
  out = {{"connection", conn}, {"agent_id", session->agent_id}, {"method", method},
         {"code", static_cast<std::uint32_t>(code)}, {"message", message}};
  std::vector<logging::Attr> attrs{logging::String("method", method), logging::Uint64("conn", conn),
                                   logging::String("agent_id", session->agent_id),
                                   logging::Int("code", static_cast<std::int64_t>(code)),
                                   logging::String("message", message)};
  // The token itself goes into neither the answer nor the log, only its fingerprint. With no
  // configured token there is nothing to compare, so token_matches is null rather than false.
  if (get_token && !err) {
    const std::string fingerprint = Fingerprint(token.auth_token());
    out["token_sha256_prefix"] = fingerprint;
    out["token_matches"] = config_.token ? nlohmann::json(SameToken(token.auth_token(), *config_.token)) : nullptr;
    attrs.push_back(logging::String("token_sha256_prefix", fingerprint));
  }
  logging::LogAttrs({}, logging::kInfo, "called agent", std::move(attrs));
}

}  // namespace tovik::devedge
