/*
 * Turns a request target into a Routed value and builds the redirect reply. routeOf drops the
 * scheme and host of an absolute URL, splits off the query, decodes the path and compares it with
 * its clean form: only a path that equals it is matched against the known routes, another is
 * redirected. Decoding comes before cleaning, so escaped dots and slashes are judged like plain
 * ones.
 */
#include "http/router.h"

#include <vector>

#include "common/codec.h"

namespace corvane::http {

namespace {

// Decodes %XX into out: %41 gives 4 * 16 + 1 = 65, the letter A; "+" stays as it is. False for a
// cut or non-hex escape, when out holds only the part before it.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = codec::hexDigit(in[i + 1]), lo = codec::hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

}  // namespace

// "/a//b/../c/" gives "/a/c/": the empty segment is skipped and ".." takes b off again. A ".." at
// the root has nothing to drop and vanishes, so the result never climbs above "/".
std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string src(p);
    if (src[0] != '/') src.insert(src.begin(), '/');
    // Lexical clean of a rooted path.
    std::vector<std::string_view> parts;
    // parts holds views into src, so src must not change until out is built.
    std::string_view rest(src);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto seg : parts) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) out.push_back('/');
    if (src.back() == '/' && out != "/") out.push_back('/');
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                              std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

Routed routeOf(std::string_view target) {
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        std::size_t start = target.find("//") + 2;
        std::size_t slash = target.find('/', start);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t q = target.find('?');
    const std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    std::string path;
    if (!percentDecode(target.substr(0, q), path)) return {Route::BadRequest, {}};
    // "//ws" is redirected to "/ws", while "/ws/" is already clean, matches no route and ends as
    // NotFound.
    if (std::string clean = cleanPath(path); clean != path) {
        std::string location = escapePath(clean);
        if (!query.empty()) {
            location.push_back('?');
            location.append(query);
        }
        return {Route::Redirect, std::move(location)};
    }
    if (path == "/ws") return {Route::WebSocket, {}};
    if (path == "/health") return {Route::Health, {}};
    if (path == "/info") return {Route::Info, {}};
    return {Route::NotFound, {}};
}

Response redirect(const Request& req, const std::string& location) {
    std::string body;
    std::string_view ct;
    // HEAD gets the content type but no page; other methods get neither, since makeResponse leaves
    // out an empty content type.
    if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head)
        ct = "text/html; charset=utf-8";
    if (req.method() == bhttp::verb::get)
        body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    Response res = makeResponse(req, bhttp::status::moved_permanently, ct, std::move(body));
    res.set(bhttp::field::location, location);
    return res;
}

}  // namespace corvane::http
