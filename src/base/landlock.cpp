/*
 * Asks the kernel for its Landlock ABI version and combines the answer with one environment
 * setting, consulted only where the kernel offers Landlock.
 */
#include "base/landlock.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

int landlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                             static_cast<unsigned>(LANDLOCK_CREATE_RULESET_VERSION));
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool confinesWrites(const EnvLookup& env) {
  return landlockAbi() > 0 && env(kNoConfineVariable).value_or("") != "1";
}

}  // namespace base
