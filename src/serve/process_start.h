// What the process does first, before anything can open a file or a stop signal can end it.
#pragma once

namespace serve {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it: a
// stop during start-up (a log file that is a FIFO can keep it waiting) stays pending until serving
// watches for it, and then stops the server cleanly.
void blockStopSignals();

// Undoes blockStopSignals for commands run from a terminal, which a stop must end at once.
void unblockStopSignals();

// Points each of descriptors 0, 1 and 2 that is not open at /dev/null, so that no file or
// descriptor opened later takes its number: input that has ended for 0, a sink for 2, and for 1
// a descriptor that refuses writes, so that the first answer fails as on a closed pipe.
void fillStandardDescriptors();

}  // namespace serve
