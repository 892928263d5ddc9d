#pragma once
// The status changes of the SCard contexts in real mode, answered by the
// service's watch of the readers rather than each on a PC/SC context of its
// own: a context that waits holds no thread, no place in the context budget
// and none of pcscd's clients. The watch is two threads of the service's
// own, each with a PC/SC context: the monitor's (monitor.h), waiting in one
// status change on every reader for what any waiting context asks about,
// and this one's, which reads the readers for each status change as it
// starts, keeps the time limits and makes the calls of contexts that hold no
// PC/SC context of their own (establishing, listing the readers). Each
// status change is worked out as pcsc-lite's client works it out for a
// context (pcsc/status_change.h): at its start against the readers as read
// then, and again each time the monitor sees them change, with its own
// states, counts and time limit; SCardCancel on its context ends it alone.
//
// Threads: start, cancel and holds from any thread (the I/O threads); the
// rest on the watch's two threads. One lock, held for lookups and a pass
// over the readers, never across a PC/SC call; answers are handed on after
// it is given back.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pcsc/pcsc.h"
#include "pcsc/status_change.h"

namespace corvane::pcsc {
class Worker;
}

namespace corvane::readers {

// A use of the watch: each real-mode SCard context holds one while it lives;
// the first starts the watch's threads, the last one's going stops them.
// Null when they cannot be started.
std::shared_ptr<void> holdStatusWatch();

// The watch's thread on which a context that holds no PC/SC context of its
// own makes a call that needs one only while it runs; there while a hold
// lives.
pcsc::Worker& statusWatchWorker();

// What SCardGetStatusChange would have answered: its status and, on
// success, the states with their event states and ATRs.
using StatusDone = std::function<void(long code, std::vector<pcsc::ReaderState> states)>;

// Starts a status change of owner's (a context's waits), under a hold:
// timeout in milliseconds, negative (or 0xFFFFFFFF) for none, 0 for one
// look. done is called once, from any thread.
void startStatusChange(const void* owner, std::vector<pcsc::ReaderState> states, int64_t timeout,
                       StatusDone done);
// Ends owner's status changes in flight, which answer SCARD_E_CANCELLED: the
// number ended.
std::size_t cancelStatusChanges(const void* owner);

// For the monitor's thread (monitor.cpp).
namespace watch {
// Before the monitor waits: while status changes wait, reads the readers on
// ctx and makes each one's pass over them (those that differ are answered);
// then adds to arm, the monitor's own current state of each reader (but
// those it is unaware of), the bits of theirs that a pass compares, for its
// wait to end whenever one of theirs would, and records it as what it waits
// for. Serialised with the passes
// of status changes as they start, so that no change falls between the two
// threads. A failure to read the readers comes back, with nothing done.
pcsc::Status beforeWait(const pcsc::Context& ctx, std::map<std::string, uint32_t>& arm);
// The monitor's context, while it waits, for asking it to wait again with
// more (0 otherwise).
void monitorWaitsOn(SCARDCONTEXT ctx);
// The monitor lost the PC/SC service: every waiting status change fails as
// the monitor's own did.
void lost(long code);
}  // namespace watch

}  // namespace corvane::readers
