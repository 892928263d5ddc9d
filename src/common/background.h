#pragma once
// A few threads for short work that must stay off the I/O threads and off the
// PC/SC workers: parsing a large message, cancelling a PC/SC wait. They sleep
// in the pool's scheduler while there is nothing to do.
#include <chrono>
#include <functional>

namespace corvane {

// Starts the threads (and makes what their timers need); start-up calls it
// once, so that what they hold is part of what the service holds from the
// start.
void startBackground();

// Runs fn on one of the threads.
void runInBackground(std::function<void()> fn);
// The same, once after has passed (a timer, no thread held meanwhile).
void runInBackgroundAfter(std::chrono::milliseconds after, std::function<void()> fn);

}  // namespace corvane
