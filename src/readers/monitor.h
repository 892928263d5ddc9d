#pragma once
// The reader monitor: one for the service while any connection watches
// readers. It has a PC/SC context and thread of its own (one of the budget),
// waits in one status-change call on every reader and on the PnP
// notification, and sends what changes to the watchers. When the PC/SC
// service goes away its readers show as removed; it comes back by itself,
// retrying with a growing pause, and its readers show as added again.
#include <string>

namespace corvane::readers {

// Starts the monitor; false (with the limit line, on behalf of deviceID)
// when every PC/SC context is in use. From an I/O thread: it starts a thread.
bool startMonitor(const std::string& deviceID);
// Stops it: its status-change call is cancelled, its context released.
void stopMonitor();

}  // namespace corvane::readers
