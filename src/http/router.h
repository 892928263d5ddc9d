#pragma once
// Where a request goes: the three exact paths, a redirect for a path that is
// not in clean form, 404 for every other.
#include <string>
#include <string_view>

#include "http/response.h"

namespace corvane::http {

enum class Route { WebSocket, Health, Info, Redirect, NotFound, BadRequest };

struct Routed {
    Route route;
    std::string location;  // for Redirect: the clean path, escaped, with the query
};

// The route of a request target (a path with a query, or an absolute URL).
Routed routeOf(std::string_view target);

// A 301 to location, with the short page a browser shows for a GET.
Response redirect(const Request& req, const std::string& location);

// Cleans a request path: repeated slashes, "." and ".." segments; a trailing
// slash is kept.
std::string cleanPath(std::string_view p);

// A decoded path written back for a Location header: every byte that may not
// stand in a path as it is gets percent-encoded, so that the target names the
// same resource ("?" as %3F, a blank as %20).
std::string escapePath(std::string_view path);

}  // namespace corvane::http
