// Self-confinement once start-up is done: no new privileges and, where the kernel offers
// Landlock, no writing outside the token cache directory and no executing programs. Reading stays
// open: libcurl is loaded at the first request and reads CA stores and resolver files.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace serve {

enum class Confinement { kConfined, kUnavailable };

// Sets no-new-privileges and, where Landlock is offered, restricts the calling thread and every
// thread and child started after it: writes only beneath `writableDir` and, of regular files only
// (make, write, remove), beneath `filesDir` (none where empty); no program executed. Descriptors
// already open (the log file, the standard streams) keep working. Threads that were started
// before it stay as they were: each thread confines itself.
base::Result<Confinement> confineProcess(const std::string& writableDir,
                                         const std::string& filesDir = "");

// The server confines itself in two steps, one per thread, as Landlock binds only the calling
// thread and the threads it starts later. Both do nothing when base::kNoConfineVariable is "1".
//
// The start-up step, for the main thread once the thread that runs the tools has been started:
// no-new-privileges and no writing at all (the log file is already open). Says once at debug
// level when the process stays unconfined.
base::Status confineMainThread(base::Logger& logger, const base::EnvLookup& env);

// The step before the first tool call, on the thread that runs the tools: creates the token cache
// directory (the cache would create it at the first token anyway; only that directory is then
// writable, and the folder that a linked cache file ends in) and confines the calling thread. A
// process that never calls a tool creates nothing, and a missing home directory is not made.
base::Status confineToolThread(const base::EnvLookup& env);

}  // namespace serve
