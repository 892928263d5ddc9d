#pragma once
// The programs the driver starts: services, the transport floor and the
// tools. A tool's figures come as JSON lines on its standard output; each
// child is stopped by its process id, and only children are.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane::driver {

struct ChildOptions {
    bool captureOutput = true;    // standard output to us; else to /dev/null
    std::string errorPath;        // standard error to this file (appended); "" keeps ours
    std::vector<int> processors;  // where it may run; empty: where we may
    bool errorsToOutput = false;  // standard error into the same pipe as standard output
    bool takesInput = false;      // standard input from us (send), else /dev/null

    // A tool kept to processors.
    static ChildOptions on(std::vector<int> processors) {
        ChildOptions o;
        o.processors = std::move(processors);
        return o;
    }
    // A tool whose standard error goes to errorPath.
    static ChildOptions errorsTo(std::string errorPath) {
        ChildOptions o;
        o.errorPath = std::move(errorPath);
        return o;
    }
    // A tool that reads lines we send, its standard error to errorPath.
    static ChildOptions fed(std::string errorPath) {
        ChildOptions o;
        o.errorPath = std::move(errorPath);
        o.takesInput = true;
        return o;
    }
    // A program whose output is not read, its standard error to errorPath.
    static ChildOptions quiet(std::string errorPath, std::vector<int> processors = {}) {
        ChildOptions o;
        o.captureOutput = false;
        o.errorPath = std::move(errorPath);
        o.processors = std::move(processors);
        return o;
    }
};

class Child {
public:
    // Starts argv[0] (searched in PATH) with argv; name is for messages.
    Child(std::string name, const std::vector<std::string>& argv, ChildOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // The next line of its standard output as a JSON object, waiting up to
    // timeout; nullopt when it closed its output first or the time is up. A
    // line that is not a JSON object is an error.
    std::optional<boost::json::object> nextObject(std::chrono::milliseconds timeout);
    // Everything on its standard output until it closes it, within timeout.
    std::string readAll(std::chrono::milliseconds timeout);
    // Its exit status (128 + the signal when one ended it) once it has
    // ended, waiting up to timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running() { return !wait(std::chrono::milliseconds(0)); }
    // Writes text to its standard input (takesInput); false when it is gone.
    bool send(const std::string& text);
    // Closes its standard input: the end of what we send.
    void closeInput();
    // SIGTERM, and SIGKILL when it is still there 5 s later; then reaped.
    void stop();

private:
    // Reads what is there within the time left; false at the end of output
    // or when the time is up.
    bool readMore(std::chrono::steady_clock::time_point until);
    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<int> status_;
};

// Runs a tool to its end within timeout and returns the JSON objects it
// printed; a tool that fails, prints none or overruns is an error.
std::vector<boost::json::object> runTool(const std::string& name,
                                         const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         ChildOptions options = {});

}  // namespace corvane::driver
