#pragma once
// Building and writing HTTP replies the way every route of the service does.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/memory_budget.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
// A request as the routes see it: its header. Its body has been read and
// dropped by the server.
using Request = bhttp::request<bhttp::empty_body>;
using Response = bhttp::response<bhttp::string_body>;
// What a connection has read and not yet parsed; past its first kilobytes
// charged to the memory budget.
using RequestBuffer = boost::beast::basic_flat_buffer<BudgetAllocator<char>>;

// A reply with the Date header and the length set.
Response makeResponse(const Request& req, bhttp::status status, std::string_view contentType,
                      std::string body);

// "text/plain; charset=utf-8", "nosniff" and the body followed by a newline.
Response plainError(const Request& req, bhttp::status status, std::string_view text);

// Writes the reply; a HEAD request gets the headers alone.
boost::asio::awaitable<boost::system::error_code> writeResponse(boost::beast::tcp_stream& stream,
                                                                const Request& req, Response& res);

std::string httpDate();

}  // namespace corvane::http
