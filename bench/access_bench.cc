// Access control per request: the token check (the current token set, one SHA-256 of the
// presented token, one probe of the token table), the rule a heartbeat is checked against, and
// what the guard leaves for the rest of the request (the authentication record in the request's
// scope, the grant in its values). 64 tokens in the set; the token is 44 characters, as
// `head -c 32 /dev/urandom | base64` makes one.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "src/access_control/access_control.h"
#include "tools/authentication/authentication.h"
#include "tools/http/message.h"

namespace {

using namespace discovery::access_control;

constexpr int kTokens = 64;

std::string TokenText(int n) { return fmt::format("{:0>44}", n); }

std::shared_ptr<const TokenSet> Set() {
  nlohmann::json tokens = nlohmann::json::array();
  for (int n = 0; n < kTokens; ++n) {
    std::string hex;
    for (unsigned char byte : Sha256(TokenText(n))) hex += fmt::format("{:02x}", byte);
    tokens.push_back(nlohmann::json::parse(fmt::format(
        R"({{"id": {}, "name": "module-{}", "sha256": "{}", "rules": [
             {{"name": "discovery", "access": "read"}}, {{"prefix": "module-", "access": "write"}}]}})",
        n, n, hex)));
  }
  auto set = TokenSet::Parse(nlohmann::json{{"tokens", tokens}});
  if (!set) throw std::runtime_error(set.error().Text());
  return std::make_shared<const TokenSet>(std::move(*set));
}

void BM_CheckToken(benchmark::State& state) {
  std::atomic<std::shared_ptr<const TokenSet>> current(Set());
  const std::string presented = TokenText(kTokens / 2);
  for (auto _ : state) {
    std::shared_ptr<const TokenSet> set = current.load(std::memory_order_acquire);
    const Token* token = set->Find(Sha256(presented));
    benchmark::DoNotOptimize(token->May(Access::kWrite, "module-4711"));
  }
}
BENCHMARK(BM_CheckToken);

void BM_UnknownToken(benchmark::State& state) {
  auto set = Set();
  const std::string presented = TokenText(kTokens + 1);
  for (auto _ : state) benchmark::DoNotOptimize(set->Find(Sha256(presented)));
}
BENCHMARK(BM_UnknownToken);

// The request alone, made and dropped: what BM_RecordForTheRequest costs beyond it is the guard's.
void BM_EmptyRequest(benchmark::State& state) {
  for (auto _ : state) {
    tools::http::Request request;
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_EmptyRequest);

void BM_RecordForTheRequest(benchmark::State& state) {
  auto set = Set();
  const Token* token = set->Find(Sha256(TokenText(1)));
  const tools::Context scope = tools::context::Background();
  for (auto _ : state) {
    tools::http::Request request;
    request.context = tools::context::WithValue(
        scope, std::string(tools::authentication::kAuthenticationInfoKey), token->info);
    request.keys.insert_or_assign("accessGrant",
                                  Grant{.token = std::shared_ptr<const Token>(set, token)});
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_RecordForTheRequest);

}  // namespace

BENCHMARK_MAIN();
