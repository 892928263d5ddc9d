#pragma once
// Opening an entry's card connection from outside a request: what an encoding
// job does when the card state of its reader shows none.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::readers {

struct Client;

// "ConnectToCard" for alias, run where the backend runs such calls, with its
// lines and failures as "ConnectToCard"; resumes on the client's executor
// with its answer.
boost::asio::awaitable<bool> openCardFor(std::shared_ptr<Client> c, std::string alias);

}  // namespace corvane::readers
