/*
 * Turns the JSON values a tool printed into the text of table cells, and reduces repeated runs to
 * one number. fill walks a template, looks each placeholder up through Figures::at and puts in the
 * text from cellText or fixed, so a key the tool did not print surfaces as a RunError naming the
 * tool. medianOf is as strict: it reads each run through number before median sees the values.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvane::driver {

namespace json = boost::json;

const json::value& Figures::at(std::string_view key) const {
    if (const json::value* v = figures_.if_contains(key)) return *v;
    throw RunError(fmt::format("{} printed no figure \"{}\"", source_, key));
}

double Figures::number(std::string_view key) const {
    const json::value& v = at(key);
    // Signed, unsigned and floating values all pass, so a tool may print 3 or 3.0.
    if (!v.is_number())
        throw RunError(
            fmt::format("{}: figure \"{}\" is not a number: {}", source_, key, cellText(v)));
    return v.to_number<double>();
}

std::string fixed(double v, int digits) {
    return fmt::format("{:.{}f}", v, digits);
}

std::string cellText(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string:
            return std::string(v.get_string());
        case json::kind::int64:
            return std::to_string(v.get_int64());
        case json::kind::uint64:
            return std::to_string(v.get_uint64());
        case json::kind::double_: {
            const double d = v.get_double();
            // Whole doubles lose their decimals: 2.0 gives "2", 2.5 stays "2.5". Values from 1e15
            // up, infinities and NaN fail the first test and take the general format.
            if (std::abs(d) < 1e15 && d == std::floor(d)) return fmt::format("{:.0f}", d);
            return fmt::format("{}", d);
        }
        case json::kind::bool_:
            return v.get_bool() ? "yes" : "no";
        case json::kind::array: {
            std::string out;
            for (const auto& e : v.get_array()) out += (out.empty() ? "" : ",") + cellText(e);
            return out.empty() ? "-" : out;
        }
        case json::kind::object: {
            std::string out;
            for (const auto& [k, e] : v.get_object())
                out += (out.empty() ? "" : ",") + std::string(k) + ":" + cellText(e);
            return out.empty() ? "-" : out;
        }
        case json::kind::null:
            return "null";
    }
    return {};
}

std::string fill(std::string_view text, const Figures& f) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto open = text.find('{', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        const auto close = text.find('}', open);
        if (close == std::string_view::npos)
            throw RunError(fmt::format("unclosed placeholder in \"{}\"", text));
        out.append(text.substr(at, open - at));
        std::string_view key = text.substr(open + 1, close - open - 1);
        // -1 means that no decimals were asked for, which differs from "{key:0}": that one rounds
        // 2.6 to "3".
        int digits = -1;
        if (const auto colon = key.find(':'); colon != std::string_view::npos) {
            digits = std::stoi(std::string(key.substr(colon + 1)));
            key = key.substr(0, colon);
        }
        const json::value& v = f.at(key);
        out += digits >= 0 && v.is_number() ? fixed(v.to_number<double>(), digits) : cellText(v);
        // Goes on behind the closing brace of the template, so braces inside an inserted figure
        // are not expanded again.
        at = close + 1;
    }
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) throw RunError("no values to take the median of");
    std::sort(values.begin(), values.end());
    // The index rounds down: five values give index 2, four give index 1, so the result is a value
    // that was measured.
    return values[(values.size() - 1) / 2];
}

double medianOf(const std::vector<Figures>& runs, std::string_view key) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.number(key));
    return median(std::move(v));
}

std::string joined(const std::vector<double>& values, int digits) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : " ") + fixed(v, digits);
    return out;
}

}  // namespace corvane::driver
