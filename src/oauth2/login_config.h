// Settings of an OAuth 2.0 client of the authorization-code kind (the interactive login).
#pragma once

#include <string>
#include <vector>

namespace oauth2 {

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};

}  // namespace oauth2
