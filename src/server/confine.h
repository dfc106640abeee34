// Self-confinement once start-up is done: no new privileges and, where the kernel offers
// Landlock, no writing outside the token cache directory and no executing programs. Reading stays
// open: libcurl is loaded at the first request and reads CA stores and resolver files.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace server {

// Set to "1" to leave the process unconfined, for debugging.
inline constexpr char kNoConfineVariable[] = "PELLUX_NO_CONFINE";

// The Landlock ABI version the kernel offers, 0 when it offers none.
int landlockAbi();

enum class Confinement { kConfined, kUnavailable };

// Sets no-new-privileges and, where Landlock is offered, restricts the calling thread and every
// thread and child started after it: writes only beneath `writableDir` (none when empty), no
// program executed. Descriptors already open (the log file, the standard streams) keep working.
// Must run before any other thread is started.
base::Result<Confinement> confineProcess(const std::string& writableDir);

// The start-up step: unless turned off, creates the token cache directory (the cache would
// create it at the first token anyway; only that directory is then writable) and confines the
// process. Says once at debug level when the process stays unconfined.
base::Status confineAfterStartUp(base::Logger& logger, const base::EnvLookup& env);

}  // namespace server
