#pragma once
// The last failure of a connection, what "GetLastError" answers, and which
// method a thread is answering, so that a failure is recorded as its own.
#include <mutex>
#include <string>
#include <string_view>

#include "pcsc/pcsc.h"

namespace corvane::readers {

struct Failure {
    std::string code;     // "0x8010000C", or "" when no PC/SC call failed
    std::string message;  // the reason in words
    std::string method;   // the method that failed
};

// Thread-safe: handlers record from the PC/SC worker, jobs from the I/O thread.
class LastFailure {
public:
    void record(std::string method, std::string message, const pcsc::Status& st = {});
    Failure get();
    // Puts back what get() answered: a call that is made again takes back
    // the failures of its attempts that do not count.
    void restore(Failure f);

private:
    std::mutex mu_;
    Failure last_;
};

// The method the calling thread is answering, while the scope lives.
class MethodScope {
public:
    explicit MethodScope(std::string_view method);
    ~MethodScope();
    MethodScope(const MethodScope&) = delete;
    MethodScope& operator=(const MethodScope&) = delete;
    static std::string_view current();

private:
    std::string_view saved_;
};

}  // namespace corvane::readers
