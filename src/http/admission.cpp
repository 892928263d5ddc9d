#include "http/admission.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/log.h"
#include "common/logfmt.h"
#include "connection/device_connection.h"
#include "connection/hub.h"
#include "connection/own_thread.h"
#include "platform/addresses.h"
#include "platform/socket_handoff.h"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::asio::ip::tcp;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// ASCII letters only, whatever the locale; other bytes pass unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A header read as comma-separated tokens over all its field lines.
bool headerHasToken(const Request& req, std::string_view name, std::string_view token) {
    auto range = req.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        while (true) {
            std::size_t comma = v.find(',');
            // Without a comma, substr takes the whole rest, so the last token is compared before
            // the loop ends. "keep-alive, Upgrade" holds the token "upgrade".
            if (iequals(trim(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

// A missing header and a blank one both come back empty, and the callers treat them alike.
std::string_view firstHeader(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return {};
    return trim(std::string_view(it->value().data(), it->value().size()));
}

// Checks that the key is Base64 for exactly 16 bytes without decoding it. Such a key has 24
// characters, two of them padding: 24 / 4 * 3 - 2 = 16.
bool validChallengeKey(std::string_view key) {
    if (key.empty() || key.size() % 4 != 0) return false;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            // Padding may stand in the last two places only; in 24 characters those are indexes 22
            // and 23.
            if (i + 2 < key.size()) return false;
            ++pad;
            continue;
        }
        // Once a '=' was seen, another character after it makes the key invalid, as in "...=A".
        if (!alpha || pad) return false;
    }
    return key.size() / 4 * 3 - pad == 16;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // The loop runs to the end and gathers the differences in diff, so its time does not tell
    // where the first one is.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host [":" port], as an origin, a Host header or an absolute target's
// authority gives it: the host (brackets kept for an IPv6 literal) and
// whether a port follows, with its digits (at most 65535); nullopt when it
// is neither.
struct Authority {
    // Both views point into the text given to splitAuthority, which must outlive them.
    std::string_view host;
    bool hasPort = false;
    std::string_view port;
};

// The host may come back empty, and so may the port after a bare colon: "localhost:" gives hasPort
// with no digits. Whether that will do is for the caller to decide; parseOrigin refuses both.
std::optional<Authority> splitAuthority(std::string_view rest) {
    Authority out;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host, and the colons inside them are not taken for the
        // start of a port.
        out.host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
    } else {
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ':') {
            const char c = rest[end];
            // A '/', '@' or blank ends the matter here, so a path or a user name cannot pass as
            // part of the host.
            if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_' && c != '~')
                return std::nullopt;
            ++end;
        }
        out.host = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (rest.empty()) return out;
    // Six characters are a colon and five digits, which keeps the sum below at 99999 at most, far
    // from overflow. After a bracketed host, anything but a colon is refused as well.
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    out.hasPort = true;
    out.port = rest.substr(1);
    unsigned port = 0;
    for (char c : out.port) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return out;
}

// An origin as browsers send it: scheme "://" host [":" port], nothing after.
struct Origin {
    std::string_view scheme;
    std::string_view host;  // brackets kept for an IPv6 literal
};

std::optional<Origin> parseOrigin(std::string_view o) {
    const std::size_t sep = o.find("://");
    if (sep == std::string_view::npos || sep == 0 || !isAlpha(o[0])) return std::nullopt;
    for (char c : o.substr(0, sep))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    Origin out;
    out.scheme = o.substr(0, sep);
    // An origin names a host and, when it has one, a port.
    const auto a = splitAuthority(o.substr(sep + 3));
    if (!a || a->host.empty() || (a->hasPort && a->port.empty())) return std::nullopt;
    if (a->host.front() == '[') {
        if (!platform::parseIpv6(a->host.substr(1, a->host.size() - 2))) return std::nullopt;
    }
    out.host = a->host;
    return out;
}

// A page's own scheme: only these make a loopback host a page of this
// machine (an extension or a file has an origin of its own kind).
bool pageScheme(std::string_view scheme) {
    return iequals(scheme, "http") || iequals(scheme, "https");
}

}  // namespace

bool loopbackHost(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    if (host.size() > 2 && host.front() == '[') {
        constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
        const auto addr = platform::parseIpv6(host.substr(1, host.size() - 2));
        return addr && *addr == kLoopback;
    }
    const auto addr = platform::parseIpv4(host);
    return addr && (*addr)[0] == 127;
}

std::optional<std::string> normalOrigin(std::string_view text) {
    text = trim(text);
    // parseOrigin refuses a slash after the host, so a single one at the end is taken off first.
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const auto parsed = parseOrigin(text);
    if (!parsed || !pageScheme(parsed->scheme)) return std::nullopt;
    // Origin carries no port, so the authority is split again. parseOrigin has already accepted
    // the same text, so the result is there to be used.
    const auto a = splitAuthority(text.substr(text.find("://") + 3));
    std::string out;
    for (char c : parsed->scheme) out.push_back(lower(c));
    out += "://";
    for (char c : a->host) out.push_back(lower(c));
    if (a->hasPort) {
        // The port goes through a number, so leading zeros vanish: ":0443" counts as 443 and is
        // dropped for https.
        unsigned port = 0;
        for (char c : a->port) port = port * 10 + static_cast<unsigned>(c - '0');
        const unsigned byDefault = out.rfind("https:", 0) == 0 ? 443 : 80;
        if (port != byDefault) out += ":" + std::to_string(port);
    }
    return out;
}

// A host a browser can send: letters, digits, hyphens and dots (names are in
// their ASCII form), or an address literal. Nothing else is put before the
// user, so that no text of markup or look-alike punctuation reaches the prompt.
bool plainHost(std::string_view host) {
    if (host.size() > 2 && host.front() == '[') return true;  // parseOrigin checked the literal
    if (host.empty()) return false;
    // Narrower than splitAuthority, which also lets '_' and '~' through; a host with either of
    // them is not asked about.
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return true;
}

// Says whether the user may be asked, not whether the origin is admitted: an http origin is not
// asked about, yet consentOf admits it when the gate has it as granted.
bool askableOrigin(std::string_view origin) {
    const auto parsed = parseOrigin(origin);
    return parsed && iequals(parsed->scheme, "https") && !loopbackHost(parsed->host) &&
           plainHost(parsed->host);
}

bool ValidateAuth(const Request& req, const Settings& settings) {
    // No token configured means that no request is asked for one.
    if (settings.token.empty()) return true;
    std::string_view value = firstHeader(req, "Authorization");
    if (value.empty()) return false;
    // The prefix is taken off when present; a value without it is compared as it stands.
    if (value.size() >= 7 && value.substr(0, 7) == "Bearer ") value.remove_prefix(7);
    return constantTimeEqual(value, settings.token);
}

// Blank items are dropped, so "a, ,b" gives two entries. They are kept as written; originAllowed
// ignores case when it compares them.
std::vector<std::string> parseOriginList(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

bool originAllowed(std::string_view origin, const Settings& settings) {
    const auto parsed = parseOrigin(origin);
    // An http or https page on loopback is admitted whatever its port and whatever the list holds.
    if (parsed && pageScheme(parsed->scheme) && loopbackHost(parsed->host)) return true;
    // A listed entry is compared whole, so that one of another form (a file
    // page's "file://") can be listed too.
    for (const auto& allowed : settings.allowedOrigins)
        if (allowed == "*" || iequals(allowed, origin)) return true;
    return false;
}

// Without a setting, one origin gets three quarters of the places, rounded up: of 100 it may hold
// 75, which leaves 25 for others. With fewer than four places the division gives 0 and one origin
// may hold them all.
std::size_t sessionsPerOrigin(const Limits& limits) {
    if (limits.sessionsPerOrigin > 0) return limits.sessionsPerOrigin;
    const std::size_t cap = ConnectionSlot::cap();
    return cap - cap / 4;
}

std::string originGroup(const Request& req) {
    auto origin = req.find(bhttp::field::origin);
    // A prefix keeps the group of clients without the header apart from any
    // origin's.
    if (origin == req.end()) return "-";
    // An Origin header with an empty value gives "o:", which still differs from the "-" of clients
    // without one.
    std::string key = "o:";
    for (char c : origin->value()) key.push_back(lower(c));
    return key;
}

namespace {

// The address a host text names when it is an address literal ("192.0.2.2",
// "[fd00::2]"); an IPv4 address written as IPv6 is taken as IPv4.
std::optional<asio::ip::address> literalAddress(std::string_view host) {
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr;
}

// The authority of an absolute target ("http://host:port/path"); nullopt for
// a target in origin form.
std::optional<std::string_view> targetAuthority(std::string_view target) {
    std::size_t start = 0;
    if (target.rfind("http://", 0) == 0)
        start = 7;
    else if (target.rfind("https://", 0) == 0)
        start = 8;
    else
        return std::nullopt;
    target.remove_prefix(start);
    // Cuts at the path, query or fragment; without one of them, the whole rest is the authority.
    return target.substr(0, target.find_first_of("/?#"));
}

}  // namespace

// Records a name the service listens under, in lower case and once. Address literals and
// "localhost" are left out because checkHost judges them by other means.
void HostRule::listenOn(std::string_view host) {
    if (host.empty() || iequals(host, "localhost") || literalAddress(host)) return;
    std::string name;
    for (char c : host) name.push_back(lower(c));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The verdict comes with the authority it was reached on, a view into req. local is called for an
// address literal that is not loopback, so the other cases do without the socket's address.
HostCheck checkHost(const Request& req, const HostRule& rule,
                    FunctionRef<asio::ip::address()> local) {
    // An absolute target names the host itself; Host is then not read.
    std::string_view authority;
    if (auto fromTarget =
            targetAuthority(std::string_view(req.target().data(), req.target().size()))) {
        authority = *fromTarget;
    } else {
        auto range = req.equal_range(bhttp::field::host);
        // With no Host header there is no name to compare, and the request counts as ours.
        if (range.first == range.second) return {HostVerdict::Ours, {}};
        authority =
            trim(std::string_view(range.first->value().data(), range.first->value().size()));
        // Two Host lines leave it open which one is meant, so neither is judged; the first goes
        // back with the verdict.
        if (std::next(range.first) != range.second) return {HostVerdict::Repeated, authority};
    }
    std::string_view host;
    // The port is checked for form but not compared with the one listened on.
    const auto split = splitAuthority(authority);
    if (!split) return {HostVerdict::Malformed, authority};
    host = split->host;
    if (loopbackHost(host)) return {HostVerdict::Ours, authority};
    if (auto addr = literalAddress(host)) {
        asio::ip::address here = local();
        // An unspecified address names no interface, so a literal cannot be matched against it.
        if (here.is_unspecified()) return {HostVerdict::NotOurs, authority};
        if (here.is_v6() && here.to_v6().is_v4_mapped())
            here = asio::ip::make_address_v4(asio::ip::v4_mapped, here.to_v6());
        return {*addr == here ? HostVerdict::Ours : HostVerdict::NotOurs, authority};
    }
    for (const auto& name : rule.names)
        if (iequals(host, name)) return {HostVerdict::Ours, authority};
    return {HostVerdict::NotOurs, authority};
}

// Returns the first failure, with the origin checked last. HandleWebSocket depends on that order:
// a forbidden status means the other handshake checks passed, so it can drop the failure once the
// user consents. A new check placed after the origin would be skipped for such a request.
std::optional<HandshakeFailure> checkHandshake(const Request& req, const Settings& settings) {
    using S = bhttp::status;
    constexpr std::string_view proto =
        "websocket: the client is not using the websocket protocol: ";
    if (!headerHasToken(req, "Connection", "upgrade"))
        return HandshakeFailure{
            S::bad_request,
            std::string(proto) + "'upgrade' token not found in 'Connection' header"};
    if (!headerHasToken(req, "Upgrade", "websocket"))
        return HandshakeFailure{
            S::bad_request, std::string(proto) + "'websocket' token not found in 'Upgrade' header"};
    if (req.method() != bhttp::verb::get)
        return HandshakeFailure{S::method_not_allowed,
                                std::string(proto) + "request method is not GET"};
    if (!headerHasToken(req, "Sec-Websocket-Version", "13"))
        return HandshakeFailure{
            S::bad_request,
            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
    if (!validChallengeKey(firstHeader(req, "Sec-Websocket-Key")))
        return HandshakeFailure{S::bad_request,
                                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header "
                                "must be Base64 encoded value of 16-byte in length"};
    auto origin = req.find(bhttp::field::origin);
    // A client that sends no Origin header is not judged by origin. One that sends an empty value
    // is, and passes only if the list admits it.
    if (origin != req.end()) {
        std::string_view o(origin->value().data(), origin->value().size());
        if (!originAllowed(o, settings))
            return HandshakeFailure{S::forbidden,
                                    "websocket: request origin not allowed: " + logfmt::quote(o)};
    }
    return std::nullopt;
}

namespace {

// The handshake's reply and the session, on the thread the connection will
// live on.
asio::awaitable<void> upgrade(tcp::socket socket, std::string key, ConnectionSlot slot,
                              std::string group, const Settings& settings, bool ownThread) {
    // The checks before are the ones that count; the WebSocket layer gets a
    // request that passes its own stricter ones.
    Request clean{bhttp::verb::get, "/ws", 11};
    clean.set(bhttp::field::host, "localhost");
    clean.set(bhttp::field::connection, "upgrade");
    clean.set(bhttp::field::upgrade, "websocket");
    clean.set(bhttp::field::sec_websocket_version, "13");
    clean.set(bhttp::field::sec_websocket_key, key);

    connection::WsStream ws(connection::WsTransport(std::move(socket)));
    ws.read_message_max(settings.limits.maxMessage);
    ws.auto_fragment(false);
    ws.next_layer().captureHandshakeReply();
    auto [ec] = co_await ws.async_accept(clean, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        LogQuota::Scope lines(slot.logQuota());
        logf("Failed to upgrade connection: {}", ec.message());
        co_return;
    }
    auto& hub = connection::hub;
    const LogQuota quota = slot.logQuota();
    auto session = std::make_shared<connection::DeviceConnection>(
        std::move(ws), fmt::format("device_{}", hub.nextNumber()), std::move(slot), settings,
        ownThread);
    hub.add(session, std::move(group));
    {
        LogQuota::Scope lines(quota);
        CORVANE_DEBUG("New device connected: {}", session->deviceID);
    }
    session->start();
}

void spawnUpgrade(tcp::socket socket, std::string key, ConnectionSlot slot, std::string group,
                  const Settings& settings, bool ownThread) {
    // Taken beforehand, because the next call moves the socket away and the order in which
    // arguments are evaluated is not fixed.
    auto ex = socket.get_executor();
    asio::co_spawn(ex,
                   upgrade(std::move(socket), std::move(key), std::move(slot), std::move(group),
                           settings, ownThread),
                   [](std::exception_ptr e) {
                       // Nothing awaits this coroutine, so an exception that leaves upgrade() ends
                       // here and is logged.
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           logf("Failed to upgrade connection: {}", x.what());
                       }
                   });
}

// The outcome of the gate's question, waited for on this executor: a timer
// that the answer cancels, so that no thread is held meanwhile. The timer's
// own limit only backs up the gate's.
asio::awaitable<consent::Outcome> askUser(consent::Gate& gate, std::string key, std::string shown,
                                          const Limits& limits) {
    // Shared by this coroutine and the gate's callback. If the timer runs out first, a late answer
    // still finds a live object to write to.
    struct Wait {
        asio::steady_timer timer;
        std::optional<consent::Outcome> outcome;
    };
    auto wait = std::make_shared<Wait>(
        Wait{asio::steady_timer(co_await asio::this_coro::executor), std::nullopt});
    // Five seconds past the gate's limit, so the gate's own verdict normally arrives first: a
    // limit of 60 seconds gives a timer of 65.
    wait->timer.expires_after(limits.consentAnswer + std::chrono::seconds(5));
    gate.ask(std::move(key), std::move(shown), [wait](consent::Outcome o) {
        auto ex = wait->timer.get_executor();
        // The gate may call back on its own thread, or inside ask() for an answer known at once.
        // Posting brings both to the timer's executor. A cancel made inside ask() would come
        // before async_wait and wake nothing, leaving the coroutine to sit out the full time.
        asio::post(ex, [wait, o = std::move(o)]() mutable {
            wait->outcome = std::move(o);
            wait->timer.cancel();
        });
    });
    co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The stored outcome decides, not the timer's error code.
    if (wait->outcome) co_return *wait->outcome;
    co_return consent::Outcome{consent::Answer::Unanswered, "no answer in time"};
}

// An origin that loopback and the command line do not admit, as the user
// decides: nullopt when admitted, else what the refusal's line adds ("" for
// an origin that is never asked about, whose refusal reads as ever).
asio::awaitable<std::optional<std::string>> consentOf(std::string_view sent, consent::Gate& gate,
                                                      const Limits& limits) {
    // The normalised key is what grants are looked up by; the text as sent is kept for the
    // question.
    const auto key = normalOrigin(sent);
    if (!key) co_return std::string();
    // Comes before the askable test, so that a stored grant also admits an origin the user would
    // not be asked about.
    if (gate.granted(*key)) co_return std::nullopt;
    if (!askableOrigin(sent)) co_return std::string();
    const consent::Outcome outcome = co_await askUser(gate, *key, std::string(sent), limits);
    if (outcome.admitted()) co_return std::nullopt;
    // Nobody could be asked here, so the log line adds the two ways to admit the origin without a
    // desktop.
    if (outcome.answer == consent::Answer::NoDesktop)
        co_return fmt::format("{}; to allow it: corvane origins allow {}, or -allowed-origins {}",
                              outcome.why, *key, *key);
    co_return outcome.why;
}

}  // namespace

asio::awaitable<Admission> HandleWebSocket(beast::tcp_stream& stream, RequestBuffer& buffer,
                                           Request& req, ConnectionSlot& slot,
                                           const Settings& settings, consent::Gate* gate) {
    if (!ValidateAuth(req, settings)) {
        auto res = plainError(req, bhttp::status::unauthorized, "Unauthorized");
        error_code ec = co_await writeResponse(stream, req, res);
        co_return (ec || !res.keep_alive()) ? Admission::Done : Admission::KeepServing;
    }
    std::optional<HandshakeFailure> failure = checkHandshake(req, settings);
    if (failure && failure->status == bhttp::status::forbidden && gate) {
        auto origin = req.find(bhttp::field::origin);
        const std::string sent(origin->value().data(), origin->value().size());
        if (auto why = co_await consentOf(sent, *gate, settings.limits)) {
            if (!why->empty()) failure->text += fmt::format(" ({})", *why);
        } else {
            failure.reset();
        }
    }
    if (failure) {
        {
            LogQuota::Scope lines(slot.logQuota());
            logf("Failed to upgrade connection: {}", failure->text);
        }
        auto res = plainError(req, failure->status, bhttp::obsolete_reason(failure->status));
        res.set("Sec-Websocket-Version", "13");
        error_code ec = co_await writeResponse(stream, req, res);
        co_return (ec || !res.keep_alive()) ? Admission::Done : Admission::KeepServing;
    }
    if (buffer.size() > 0) {
        LogQuota::Scope lines(slot.logQuota());
        logLine(
            "Failed to upgrade connection: websocket: client sent data before handshake is "
            "complete");
        error_code ec;
        stream.socket().close(ec);
        co_return Admission::Done;
    }

    // Last of the checks, so that a client refused before never holds a
    // place in its origin's count.
    if (const std::size_t cap = sessionsPerOrigin(settings.limits);
        !slot.joinGroup(originGroup(req), cap)) {
        if (auto origin = req.find(bhttp::field::origin); origin == req.end()) {
            LogQuota::Scope lines(slot.logQuota());
            logf(
                "Failed to upgrade connection: too many sessions of clients without an origin "
                "(at most {} at once)",
                cap);
        } else {
            LogQuota::Scope lines(slot.logQuota());
            logf(
                "Failed to upgrade connection: too many sessions of origin {} (at most {} at "
                "once)",
                logfmt::quote(std::string_view(origin->value().data(), origin->value().size())),
                cap);
        }
        auto res = plainError(
            req, bhttp::status::too_many_requests,
            fmt::format("Too Many Requests: this origin holds as many sessions as one origin may "
                        "({}); close one first",
                        cap));
        error_code ec = co_await writeResponse(stream, req, res);
        co_return (ec || !res.keep_alive()) ? Admission::Done : Admission::KeepServing;
    }

    std::string key(firstHeader(req, "Sec-Websocket-Key"));
    std::string group = originGroup(req);
    stream.expires_never();
    // In real mode a connection gets a thread of its own when the context
    // budget has room: the rest of the upgrade runs there. A socket the
    // system cannot move to it is served where it is, as one past the budget.
    if (auto budget = settings.mock() ? std::nullopt : pcsc::BudgetSlot::take()) {
        error_code ec;
        auto handed = std::make_shared<platform::HandedSocket>(
            platform::HandedSocket::take(stream.socket(), ec));
        if (*handed) {
            // Where no thread can be started (logged), the socket closes with
            // the last copy of handed.
            connection::OwnThread::start(
                std::move(*budget), [handed, key, group, &settings,
                                     slot = std::make_shared<ConnectionSlot>(std::move(slot))](
                                        asio::io_context& ioc) mutable {
                    error_code aec;
                    tcp::socket socket = handed->adopt(ioc, aec);
                    if (aec) return;
                    spawnUpgrade(std::move(socket), std::move(key), std::move(*slot),
                                 std::move(group), settings, true);
                });
            co_return Admission::Done;
        }
    }
    co_await upgrade(std::move(stream.socket()), std::move(key), std::move(slot), std::move(group),
                     settings, false);
    co_return Admission::Done;
}

}  // namespace corvane::http
