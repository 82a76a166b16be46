#pragma once

// A token provider for the control handlers' tests: hands out "token-1",
// "token-2", ... (a new one after each reported error), records what was
// reported, and can be told to fail.
//
// Thread safety: every method may be called from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "auth/token_provider.hpp"
#include "framework/errors/err.hpp"

namespace tovik::tunnel::agent::handler::testing {

class CountingTokens final : public auth::TokenProvider {
 public:
  boost::asio::awaitable<Result<std::string>> GetToken(const framework::context::Context&) override {
    std::lock_guard lock(mu_);
    if (fail_) co_return std::unexpected(framework::errors::Plain("metadata service unreachable"));
    co_return "token-" + std::to_string(generation_);
  }
  boost::asio::awaitable<Err> HandleTokenError(const framework::context::Context&, const std::string& token,
                                               const Err& err) override {
    std::lock_guard lock(mu_);
    reported_.push_back(token + " | " + err.Text());
    ++generation_;
    co_return Err{};
  }
  Err Close() override { return {}; }

  // GetToken fails with "metadata service unreachable" while set.
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // "<token> | <error text>" per reported error.
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

 private:
  std::mutex mu_;
  int generation_ = 1;
  bool fail_ = false;
  std::vector<std::string> reported_;
};

}  // namespace tovik::tunnel::agent::handler::testing
