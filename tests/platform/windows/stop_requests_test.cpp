// Stop requests on Windows: a starter's WM_CLOSE to the service's hidden
// window is one, told on the io_context's thread, and one that comes before
// next() waits for it.
#include "platform/stop_requests.h"

#include <windows.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopRequests, AStartersCloseOfTheHiddenWindowIsOne) {
    boost::asio::io_context ioc;
    StopRequests stops(ioc);
    const HWND window = FindWindowW(L"CorvaneService", nullptr);
    if (!window) GTEST_SKIP() << "no desktop to make the hidden window on (Wine without a display)";
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    // Before next(): kept for it.
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> told;
    stops.next([&](const StopRequest& r) { told.push_back(r.name); });
    ioc.run_for(2s);
    EXPECT_EQ(told, std::vector<std::string>{"WM_CLOSE"});
}

}  // namespace
}  // namespace corvane::platform
