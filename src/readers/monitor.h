#pragma once
// The service's watch of the readers: while anyone needs it, one thread with
// a PC/SC context of its own waits in one status change over every reader
// and the PnP notification. It serves two kinds of user: the connections
// that watch readers (WatchReaders), sent each card and reader that comes or
// goes (watchers.h), and the status changes of the SCard contexts
// (status_waits.h), looked at again each time a reader changes and waited
// for with their own current states. When the PC/SC service goes away its
// readers show as removed and the status changes waiting fail; it comes
// back by itself, retrying with a growing pause, and its readers show as
// added again. Its thread is the service's own: it holds no place in the
// context budget.
#include <string>

namespace corvane::readers {

// A use of the watch: the first starts its thread, the last one's release
// stops it (its status-change call is cancelled, its context released).
// False when the thread cannot be started. From any thread but the watch's.
bool holdMonitor();
void releaseMonitor();

// The watchers' use, as the backend starts and stops it: false, with the
// limit line on behalf of deviceID, when the watch cannot be started.
bool startMonitor(const std::string& deviceID);
void stopMonitor();

// A pause while the PC/SC service is away ends now: someone has seen it back.
void nudgeMonitor();

}  // namespace corvane::readers
