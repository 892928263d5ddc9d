#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "http/server.h"

namespace corvane::app {

// The first port from startPort to startPort + 99 that host can listen on.
// Its listeners stay open and become the server's, so that no other program
// (another service starting at the same moment) can take the port in
// between. Returns 0 and sets err to "no available ports found" when none
// opens.
int64_t FindAvailablePort(int64_t startPort, const std::string& host, http::Server& server,
                          std::string& err);

// Runs the service with the process's arguments; returns only with an exit
// status for a help request or a bad command line.
int run(int argc, char** argv);

}  // namespace corvane::app
