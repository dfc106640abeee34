// The platform's endpoints and registrations, in one place. Each can be overridden through the
// options or the environment.
#pragma once

namespace config {

inline constexpr const char* kDefaultAuthURL = "https://auth.zel.cloud";
inline constexpr const char* kDefaultPortalURL = "https://portal.zel.cloud";
inline constexpr const char* kDefaultAPIAddress = "api.zel.cloud:443";
inline constexpr const char* kDefaultRelayAddress = "relay.zel.cloud:7224";
// The "audience" of client-credentials token requests: the platform API.
inline constexpr const char* kAPIAudience = "https://api.zel.cloud";
// The registered client of the interactive browser login.
inline constexpr const char* kInteractiveLoginClientID = "4c5d8e2a-7b1f-4e93-a6d0-2f8b9c3e1a57";
inline constexpr const char* kLoginRedirectURL = "http://localhost:8443/oidc/callback";
// The identity provider's token endpoint below its base URL; fixed, unlike the base.
inline constexpr const char* kTokenPath = "/oauth2/token";

}  // namespace config
