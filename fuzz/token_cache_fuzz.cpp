// The token cache decoder: whatever a file holds, what was decoded (in full or in part) encodes to
// a text that decodes without failure to the same cache, and encodes to the same text again.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tokencache/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tokencache::DecodeResult first = tokencache::decodeCache(text);

  const std::string encoded = tokencache::encodeCache(first.cache);
  fuzz::check(fuzz::jsonAccepts(encoded), "the cache encodes to invalid JSON", encoded);
  const tokencache::DecodeResult second = tokencache::decodeCache(encoded);
  fuzz::check(!second.failure, "an encoded cache does not decode",
              second.failure ? second.failure->message() + "\n" + encoded : encoded);
  fuzz::check(second.cache == first.cache, "the cache changes through its own text", encoded);
  fuzz::check(tokencache::encodeCache(second.cache) == encoded, "encoding is not stable", encoded);
  return 0;
}
