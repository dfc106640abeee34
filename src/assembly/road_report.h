// What a report on the road reads beside the road itself: the answers the service gave, and the
// token cache as the road's token source finds it. The cache can be looked at even when the
// settings do not build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "assembly/service_road.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace assembly {

// The last answer of the service; the client reports a status outside 2xx without its body.
struct AnswerRecord {
  int status = 0;         // 0 until an answer came
  std::string errorBody;  // the start (64 KiB) of the last answer outside 2xx
};

// A transport wrapper for RoadOptions that keeps `record`, which must outlive the road, up to date.
TransportWrapper recordAnswers(AnswerRecord& record);

// "<HOME>/.config/zel/creds-cache.json", the file the road's token source shares.
base::Result<std::string> tokenCacheFile(const base::EnvLookup& env);

// What the cache file holds for one client ID, read as the token source reads it.
struct CachedToken {
  std::optional<base::Error> failure;  // what could not be read (the rest was)
  bool found = false;                  // an entry for this client ID
  base::Time expiry;                   // of its access token
  std::int64_t secondsLeft = 0;        // from now to the expiry
  bool usable = false;  // the token source would hand it out without asking the provider
};
CachedToken readCachedToken(const std::string& cacheFile, const std::string& clientID);

// A cache file linked out of its folder, which the token source writes where the link ends.
struct CacheLink {
  std::string target;   // where the link ends
  std::string folder;   // the folder it ends in; empty when the file is no link out of its folder
  std::string refusal;  // why that folder is not opened to a confined server; empty when it is
};
CacheLink cacheLink(const std::string& cacheFile);

// Takes the cache's lock as a token request would, waiting as long as it would, and lets it go.
// The failure says why it could not be taken.
base::Status tryCacheLock(const std::string& cacheFile);

}  // namespace assembly
