#pragma once
// The readers the PC/SC service has, for the handlers that list or choose one.
#include <string>
#include <vector>

namespace corvane::readers {

struct Client;

// The reader names in the PC/SC service's order, on the connection's context.
// When the listing fails its lines are written and the failure recorded;
// false then. With emptyIsNone, a machine without readers is no failure.
bool readerNames(Client& c, std::vector<std::string>& names, bool emptyIsNone);

}  // namespace corvane::readers
