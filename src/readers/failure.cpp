/*
 * Keeps a connection's last failure behind a mutex and, for each thread, the name of the method it
 * is answering.
 */
#include "readers/failure.h"

namespace corvane::readers {

namespace {
// A view, not a copy: the name's text must outlive its scope.
thread_local std::string_view methodOnThisThread;
}

void LastFailure::record(std::string method, std::string message, const pcsc::Status& st) {
    std::lock_guard lock(mu_);
    last_ = Failure{st.codeText(), std::move(message), std::move(method)};
}

Failure LastFailure::get() {
    std::lock_guard lock(mu_);
    return last_;
}

void LastFailure::restore(Failure f) {
    std::lock_guard lock(mu_);
    last_ = std::move(f);
}

// The earlier name is saved, so nested scopes must end innermost first.
MethodScope::MethodScope(std::string_view method) : saved_(methodOnThisThread) {
    methodOnThisThread = method;
}

MethodScope::~MethodScope() {
    methodOnThisThread = saved_;
}

std::string_view MethodScope::current() {
    return methodOnThisThread;
}

}  // namespace corvane::readers
