#include "app/origins.h"

#include <fmt/format.h>

#include "common/logfmt.h"
#include "consent/site.h"
#include "consent/store.h"
#include "http/admission.h"

namespace corvane::app {

std::string originsUsage(std::string_view program, const std::string& storePath) {
    return fmt::format(
        "Usage of {0} origins:\n"
        "  {0} origins list\n"
        "    \tThe origins stored: allowed ones and revoked ones, with the time of each (UTC)\n"
        "  {0} origins allow ORIGIN\n"
        "    \tAdmit the pages of ORIGIN from now on, without asking (https://host or "
        "https://host:port)\n"
        "  {0} origins revoke ORIGIN\n"
        "    \tTake ORIGIN back, stored or allowed for a session: a running service closes its "
        "connections at once and asks again at its next one\n"
        "The store: {1}\n",
        program, storePath.empty() ? "none (no home folder)" : storePath);
}

CommandOutcome originsCommand(const std::vector<std::string>& args, std::string_view program,
                              const std::string& storePath, int64_t now) {
    CommandOutcome r;
    const auto bad = [&](const std::string& why) {
        r.status = 2;
        r.err = why + "\n" + originsUsage(program, storePath);
        return r;
    };
    if (args.empty()) return bad(fmt::format("{} origins: a subcommand is needed", program));
    const std::string& verb = args[0];
    if (verb == "-h" || verb == "-help" || verb == "--help" || verb == "help") {
        r.err = originsUsage(program, storePath);
        return r;
    }
    const bool list = verb == "list";
    if (!list && verb != "allow" && verb != "revoke")
        return bad(fmt::format("{} origins: unknown subcommand {}", program, logfmt::quote(verb)));
    if (args.size() != (list ? 1u : 2u))
        return bad(list ? fmt::format("{} origins list: takes no argument", program)
                        : fmt::format("{} origins {}: takes one origin", program, verb));
    if (storePath.empty()) {
        r.status = 1;
        r.err = fmt::format("{} origins: no home folder to keep the store in\n", program);
        return r;
    }
    std::string err;
    if (list) {
        consent::Store store;
        if (!consent::loadStore(storePath, store, err)) {
            r.status = 1;
            r.err = fmt::format("{} origins: {}\n", program, err);
            return r;
        }
        for (std::size_t line : store.unreadLines)
            r.err += fmt::format("{}:{}: not an entry, left out\n", storePath, line);
        // The store is text anyone with the user's rights may have edited:
        // what could drive the terminal or reorder the line is escaped.
        for (const auto& e : store.entries)
            r.out += fmt::format("{} {} {}\n",
                                 e.state == consent::State::Allowed ? "allowed" : "revoked",
                                 logfmt::text(e.origin), consent::formatTime(e.since));
        if (store.entries.empty())
            r.err += fmt::format("{} origins: no origin is stored in {}\n", program, storePath);
        return r;
    }
    // Stored as admission compares it, so that the entry meets the origin
    // browsers send.
    const auto origin = http::normalOrigin(args[1]);
    if (!origin)
        return bad(
            fmt::format("{} origins {}: not a web origin: {} (an origin is "
                        "https://host or https://host:port, nothing after it)",
                        program, verb, logfmt::quote(args[1])));
    const bool allow = verb == "allow";
    // What is allowed is what admission would ask about, and loopback: a
    // plain http page of another host can be forged by anyone on the way, and
    // a host no browser sends names no page. A revocation takes back anything.
    if (allow) {
        const std::string_view host = consent::hostOf(*origin);
        if (origin->starts_with("http:") && !http::loopbackHost(host))
            return bad(fmt::format(
                "{} origins allow: {} is a plain http origin: only https origins (and loopback "
                "ones, which are always admitted) are allowed, as admission asks about no other",
                program, logfmt::quote(args[1])));
        if (!consent::browserHost(host))
            return bad(fmt::format(
                "{} origins allow: {} is not a host a browser sends (a name of letters, digits "
                "and hyphens, at most 63 a label and 253 in all, or an address as browsers write "
                "it)",
                program, logfmt::quote(args[1].substr(0, 300))));
    }
    if (!consent::updateStore(storePath, allow ? consent::State::Allowed : consent::State::Revoked,
                              *origin, now, err)) {
        r.status = 1;
        r.err = fmt::format("{} origins: {}\n", program, err);
        return r;
    }
    r.out = allow ? fmt::format("Allowed {}: its pages are admitted without asking\n", *origin)
                  : fmt::format(
                        "Revoked {}: a running service closes its connections and asks "
                        "again at the next one\n",
                        *origin);
    return r;
}

}  // namespace corvane::app
