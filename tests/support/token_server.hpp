#pragma once

// A real grpc++ server for the identity service's token exchange, with TLS
// on 127.0.0.1:0 and a throw-away certificate (trusted by a client through
// SSL_CERT_FILE=CertFile()). Each call is answered by the test's handler.
//
//   test::TokenServer server;
//   server.SetHandler([](const test::TokenServer::Call& call, test::TokenServer::Reply& reply) {
//     reply.access_token = "tok";
//     return grpc::Status::OK;
//   });
//   ... client at server.Address() ...
//   server.Calls()[0].subject_token;     // what was sent
//
// Thread safety: the handler runs on the server's threads; the accessors
// may be called from any thread.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tovik::test {

class TokenServer {
 public:
  struct Call {
    std::multimap<std::string, std::string> metadata;  // keys lower-case
    std::string grant_type, requested_token_type, subject_token, subject_token_type;
    std::string Meta(const std::string& key) const;  // first value or ""
  };
  struct Reply {
    std::string access_token;
    std::string token_type = "Bearer";
    std::int64_t expires_in = 3600;
    std::vector<std::pair<std::string, std::string>> header;  // initial metadata to send
  };
  // An answer, or nullopt: never answer (the call waits until the client
  // gives up).
  using Handler = std::function<std::optional<grpc::Status>(const Call&, Reply&)>;

  TokenServer();
  ~TokenServer();

  void SetHandler(Handler handler);
  std::string Address() const;  // "127.0.0.1:<port>"
  const std::string& CertFile() const { return cert_file_; }
  std::vector<Call> Calls() const;

 private:
  class Service;
  TempDir dir_;
  std::string cert_file_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tovik::test
