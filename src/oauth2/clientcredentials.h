// The client-credentials grant (RFC 6749 section 4.4) as a token source.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "oauth2/token.h"
#include "pooledhttp/http.h"

namespace oauth2 {

struct ClientCredentialsConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;  // sent space-separated as "scope" when not empty
  // Extra form fields of the token request, such as "audience".
  std::vector<std::pair<std::string, std::string>> EndpointParams;
};

// A hung identity provider must not hold the process-wide token lock for ever.
inline constexpr std::chrono::seconds kTokenRequestTimeout{60};

// Keeps the last token and hands it out while it has more than 10 seconds left (or no expiry);
// otherwise asks the provider. Calls are serialised by a lock of its own, so two threads cause at
// most one request. The client authenticates with HTTP Basic first and falls back to form fields
// once; the way that worked is remembered for the rest of the process.
class ClientCredentialsTokenSource final : public TokenSource {
 public:
  ClientCredentialsTokenSource(
      ClientCredentialsConfig config, std::shared_ptr<pooledhttp::Transport> transport,
      const base::Clock& clock = base::systemClock(),
      std::chrono::steady_clock::duration requestTimeout = kTokenRequestTimeout);

  base::Result<oauth2::Token> Token() override;

 private:
  base::Result<oauth2::Token> retrieve();
  base::Result<oauth2::Token> exchange(const base::Context& ctx, bool basicAuth);

  ClientCredentialsConfig config_;
  std::shared_ptr<pooledhttp::Transport> transport_;
  const base::Clock& clock_;
  std::chrono::steady_clock::duration requestTimeout_;
  std::mutex mu_;
  std::optional<oauth2::Token> token_;
};

// Forgets every remembered way of authenticating; for tests that reuse a provider address.
void resetAuthStyleCache();

}  // namespace oauth2
