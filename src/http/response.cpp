#include "http/response.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace corvane::http {

namespace asio = boost::asio;

std::string httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    namespace chrono = std::chrono;
    const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
    const chrono::sys_days day = chrono::floor<chrono::days>(now);
    const chrono::year_month_day ymd(day);
    const chrono::hh_mm_ss time(now - day);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                       days[chrono::weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                       months[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

Response makeResponse(const Request& req, bhttp::status status, std::string_view contentType,
                      std::string body) {
    Response res{status, req.version()};
    if (!contentType.empty()) res.set(bhttp::field::content_type, contentType);
    res.set(bhttp::field::date, httpDate());
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it must come after the body is assigned.
    res.prepare_payload();
    return res;
}

Response plainError(const Request& req, bhttp::status status, std::string_view text) {
    Response res = makeResponse(req, status, "text/plain; charset=utf-8", std::string(text) + "\n");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
}

asio::awaitable<boost::system::error_code> writeResponse(boost::beast::tcp_stream& stream,
                                                         const Request& req, Response& res) {
    if (req.method() == bhttp::verb::head) {
        // Copies the headers prepared for the full reply, Content-Length included, into a message
        // without a body; res stays unchanged, so the caller can still ask it for keep_alive.
        bhttp::response<bhttp::empty_body> head{res.result(), res.version()};
        for (const auto& f : res) head.set(f.name_string(), f.value());
        auto [ec, n] =
            co_await bhttp::async_write(stream, head, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace corvane::http
