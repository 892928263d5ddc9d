#pragma once
// The PC/SC daemon the real-mode tests run against: pcscd with the vpcd driver
// (two readers, cards on TCP ports 0x9C40 and 0x9C41).
#include <memory>
#include <string>

#include "process.h"

namespace corvane::test {

class Pcscd {
public:
    // Stops any running pcscd and starts ours; false if it cannot be had.
    static bool start();
    static void stop();
    static bool running();
    // A folder with a reader.conf.d that defines no readers.
    static std::string emptyConfigDir();
};

// Runs the service inside a mount namespace of its own with a pcscd that has
// no readers. Needs root; returns nullptr where that cannot be had.
std::unique_ptr<Process> startServiceWithEmptyPcscd(const std::vector<std::string>& args);

}  // namespace corvane::test
