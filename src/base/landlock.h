// Whether the server confines itself: the kernel's Landlock, and the setting that turns it off.
// The server confines its threads; `doctor` tells what that means for the token cache.
#pragma once

#include "base/env.h"

namespace base {

// Set to "1" to leave the server unconfined, for debugging.
inline constexpr char kNoConfineVariable[] = "PELLUX_NO_CONFINE";

// The Landlock ABI version the kernel offers, 0 when it offers none.
int landlockAbi();

// Whether a server started with `env` restricts where it writes: the kernel offers Landlock and
// the setting above is not "1".
bool confinesWrites(const EnvLookup& env);

}  // namespace base
