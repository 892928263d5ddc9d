#pragma once
// Card handles open on each reader over every connection, counted by
// tickets: a handle holds its ticket while it is open (pcsc::Card
// keepWhileOpen), and the count goes down when the ticket goes.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::readers {

class ReaderHandleCount {
public:
    // A ticket for one more handle on reader; null when reader has bound of
    // them already, unless forced (a handle that replaces one of its own).
    std::shared_ptr<void> take(const std::string& reader, std::size_t bound, bool force = false);

private:
    struct Ticket;
    std::mutex mu_;
    std::map<std::string, std::size_t> counts_;  // guarded by mu_
};

}  // namespace corvane::readers
