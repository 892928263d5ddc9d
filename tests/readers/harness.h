#pragma once
// A connection's client without a socket: requests answered through the
// method table on an io_context of the test's own, notifications collected,
// the log captured. The backend is the mock readers' or the PC/SC one (over
// whatever pcsc::api() points at).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "methods/dispatch.h"
#include "readers/backend.h"
#include "readers/client.h"
#include "rpc/message.h"

namespace corvane::test {

// Captures what the logger writes to standard error: each line without its
// date and time.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        char name[] = "/tmp/corvane-stderr-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        dup2(fd_, STDERR_FILENO);
    }
    std::vector<std::string> lines() {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
        return out;
    }
    bool has(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close(fd_);
        close(saved_);
        unlink(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

private:
    int saved_, fd_;
    std::string path_;
};

struct ClientHarness {
    boost::asio::io_context ioc;
    Settings settings;
    std::vector<std::string> frames;  // notifications, in order
    std::shared_ptr<readers::Client> client;

    // A client on the mock readers, or on PC/SC.
    void make(bool mock) {
        settings.mode = mock ? Mode::Mock : Mode::Pcsc;
        const readers::Backend& b = readers::prepareBackend(settings);
        client = std::make_shared<readers::Client>(
            b, settings, "device_0", ioc.get_executor(),
            [this](std::string f, bool) { frames.push_back(std::move(f)); });
    }

    // Answers method with args (JSON text) as a connection does and returns
    // the "result" member as JSON text ("<none>" without one).
    std::string call(const std::string& method, const std::string& argsJson = "[]") {
        rpc::RPCMessage req;
        std::string err;
        EXPECT_EQ(
            rpc::decodeRequest(
                "{\"id\":\"1\",\"method\":\"" + method + "\",\"args\":" + argsJson + "}", req, err),
            rpc::Decode::Ok)
            << err;
        // Kept by the completion too: an answer that comes after the test gave
        // up on it lands there.
        auto resp = std::make_shared<std::optional<rpc::RPCMessage>>();
        boost::asio::co_spawn(
            ioc, methods::HandleRPC(client, std::move(req), methods::findMethod(method)),
            [resp](std::exception_ptr e, rpc::RPCMessage r) {
                EXPECT_FALSE(e);
                *resp = std::move(r);
            });
        // A call that waits for something no one makes happen fails the test
        // instead of holding it up for ever.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!*resp && ioc.run_one_until(until)) {
        }
        ioc.restart();
        if (!*resp) return "<no answer>";
        if (!(*resp)->Result) return "<none>";
        std::string out;
        json::appendValue(out, *(*resp)->Result);
        return out;
    }

    // Runs until nothing is left to do (jobs included).
    void drain() {
        ioc.run();
        ioc.restart();
    }

    // The connection's last failure, as GetLastError answers it.
    std::string lastError() { return call("GetLastError"); }
};

}  // namespace corvane::test
