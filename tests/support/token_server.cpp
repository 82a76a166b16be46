/*
 * Runs an in-process TLS gRPC server whose single RPC is answered by a callback the test installs.
 * The constructor makes a certificate, writes it where clients can load it, and listens before it
 * returns, so the address is usable at once. A call is copied out of gRPC's types, recorded, then
 * passed to the handler, whose reply is copied back. The handler and the record are shared between
 * test and server threads under one mutex.
 */
#include "tests/support/token_server.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/keys.hpp"
#include "tools/devedge/edge.hpp"
#include "vantor/iam/v1/token_exchange.grpc.pb.h"

namespace tovik::test {

namespace pb = vantor::iam::v1;

// With repeated keys, find on a multimap gives the first one inserted. An absent key and an empty
// value both come back as "".
std::string TokenServer::Call::Meta(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

class TokenServer::Service final : public pb::TokenExchangeService::Service {
 public:
  grpc::Status Exchange(grpc::ServerContext* ctx, const pb::ExchangeTokenRequest* req,
                        pb::CreateTokenResponse* resp) override {
    Call call;
    // gRPC's string references carry a length and no terminating zero, hence the copies by size.
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    call.grant_type = req->grant_type();
    call.requested_token_type = req->requested_token_type();
    call.subject_token = req->subject_token();
    call.subject_token_type = req->subject_token_type();
    Handler handler;
    {
      // The lock covers only the record and a copy of the handler. The handler then runs unlocked,
      // so it may call Calls() or SetHandler() without deadlock, and one held call does not block
      // others.
      const std::lock_guard lock(mu);
      calls.push_back(call);
      handler = this->handler;
    }
    Reply reply;
    std::optional<grpc::Status> status =
        handler ? handler(call, reply) : std::optional<grpc::Status>(grpc::Status(grpc::UNIMPLEMENTED, "no handler"));
    for (const auto& [k, v] : reply.header) ctx->AddInitialMetadata(k, v);
    if (!status) {
      // A server that never answers: hold the call until the client leaves.
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status(grpc::CANCELLED, "client left");
    }
    resp->set_access_token(reply.access_token);
    resp->set_token_type(reply.token_type);
    resp->set_expires_in(reply.expires_in);
    return *status;
  }

  mutable std::mutex mu;
  Handler handler;
  std::vector<Call> calls;
};

TokenServer::TokenServer() : service_(std::make_unique<Service>()) {
  auto made = devedge::MakeSelfSigned("IP:127.0.0.1,DNS:localhost", "tovik test identity service");
  if (!made) throw std::runtime_error("token server: " + made.error().Text());
  const devedge::SelfSigned& cert = *made;
  cert_file_ = dir_.Write("identity-ca.pem", cert.cert_pem);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; port_ is filled in by BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("token server: cannot listen on 127.0.0.1");
}

TokenServer::~TokenServer() {
  // Calls still open after five seconds are cancelled, which also ends the wait loop of an
  // unanswered call.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

void TokenServer::SetHandler(Handler handler) {
  const std::lock_guard lock(service_->mu);
  service_->handler = std::move(handler);
}

std::string TokenServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<TokenServer::Call> TokenServer::Calls() const {
  const std::lock_guard lock(service_->mu);
  return service_->calls;
}

}  // namespace tovik::test
