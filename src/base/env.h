// Environment lookup behind a function, so tests run against an environment of their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The value of a variable, or nullopt when it is not defined (a defined empty variable gives "").
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks variables up in the process environment at the time of each call.
EnvLookup processEnv();

// Looks variables up in a fixed map; for tests.
EnvLookup mapEnv(std::map<std::string, std::string, std::less<>> vars);

}  // namespace base
