#pragma once
// What the system lets the process hold, and how its memory goes back.
#include <cstddef>
#include <optional>

namespace corvane::platform {

// How many descriptors (sockets, files) the process may hold open now;
// nullopt when the system does not say.
std::optional<std::size_t> openFileLimit();
// Raises that limit as far as the system lets this process.
void raiseOpenFileLimit();

// Blocks of at least bytes get their own mapping, so that freeing one gives
// its memory back to the system at once.
void mapBlocksApartFrom(std::size_t bytes);

}  // namespace corvane::platform
