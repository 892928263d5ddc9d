#pragma once
// The status endpoints: "/health" and "/info". Neither looks at the request
// beyond its method, and neither asks for the token.
#include <string>

#include "http/response.h"

namespace corvane::http {

std::string healthBody();
std::string infoBody();

Response HandleHealth(const Request& req);
Response HandleInfo(const Request& req);

}  // namespace corvane::http
