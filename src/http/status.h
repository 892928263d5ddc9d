#pragma once
// The status endpoints: "/health" and "/info". Neither looks at the request
// beyond its method, and neither asks for the token.
#include <string>

#include "common/settings.h"
#include "http/response.h"

namespace corvane::http {

std::string healthBody();
// The settings a client may know (never the token, only whether one is
// set) and the connections registered now.
std::string infoBody(const Settings& settings);

Response HandleHealth(const Request& req);
Response HandleInfo(const Request& req, const Settings& settings);

}  // namespace corvane::http
