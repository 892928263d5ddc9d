#pragma once
// The connections that watch readers ("WatchReaders"), one set for the
// service, and the events they are sent: {"atr", "reader", "type"}, one frame
// each, in the order the changes happen. Thread-safe: the monitor (or the
// mock readers) send, I/O threads add and remove. The lock is held only to
// copy or change the set and to post the frames, never across a PC/SC call.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::readers {

struct Client;

// Adds c; with the first watcher the backend starts watching. False when it
// cannot start (every PC/SC context in use: logged on c's behalf).
bool startWatching(Client* c);
// Removes c; with the last one the backend stops watching.
void stopWatching(Client* c);

// "CardInserted", "CardRemoved", "ReaderAdded" or "ReaderRemoved".
void readerEvent(const char* type, const std::string& reader, const std::vector<uint8_t>& atr);

}  // namespace corvane::readers
