#pragma once
// The status endpoints: "/health" and "/info". Neither looks at the request
// beyond its method and, for "/health", its Origin; neither asks for the token.
#include <string>

#include "common/settings.h"
#include "consent/gate.h"
#include "http/response.h"

namespace corvane::http {

std::string healthBody();
// The settings a client may know (never the token, only whether one is
// set) and the connections registered now.
std::string infoBody(const Settings& settings);

// A page of an origin admitted on "/ws" gets CORS headers, so that it can
// tell a service that refused its upgrade from one that is not running; for
// every other origin, and without Origin, the answer is the plain one. An
// origin the user allowed (gate) counts as admitted; one not yet asked about
// does not. One the user denied gets them too, with kDeniedHeader: the
// seconds before it is asked again.
inline constexpr const char* kDeniedHeader = "Corvane-Origin-Denied";
Response HandleHealth(const Request& req, const Settings& settings,
                      const consent::Gate* gate = nullptr);
Response HandleInfo(const Request& req, const Settings& settings);

}  // namespace corvane::http
