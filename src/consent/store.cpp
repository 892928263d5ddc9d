#include "consent/store.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "platform/user_files.h"

namespace corvane::consent {

namespace {

// The carriage return goes too, so a line ending in CR LF parses like one ending in LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The next blank-separated word of s, taken off its front.
std::string_view word(std::string_view& s) {
    // A blank rest gives an empty word, which is how parseStore notices a missing field.
    s = trim(s);
    std::size_t end = 0;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    std::string_view w = s.substr(0, end);
    s.remove_prefix(end);
    return w;
}

}  // namespace

const Entry* Store::find(std::string_view origin) const {
    auto it = index_.find(origin);
    return it == index_.end() ? nullptr : &entries[it->second];
}

void Store::set(State state, std::string_view origin, int64_t since) {
    if (auto it = index_.find(origin); it != index_.end()) {
        Entry& e = entries[it->second];
        e.state = state;
        e.since = since;
        return;
    }
    index_.emplace(std::string(origin), entries.size());
    entries.push_back(Entry{state, std::string(origin), since});
}

std::string formatTime(int64_t seconds) {
    namespace chrono = std::chrono;
    const chrono::sys_seconds t{chrono::seconds(seconds)};
    const chrono::sys_days day = chrono::floor<chrono::days>(t);
    const chrono::year_month_day ymd(day);
    const chrono::hh_mm_ss time(t - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::optional<int64_t> parseTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, every field its digits.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, mon, day, hour, min, sec;
    if (!num(0, 4, year) || !num(5, 2, mon) || !num(8, 2, day) || !num(11, 2, hour) ||
        !num(14, 2, min) || !num(17, 2, sec))
        return std::nullopt;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
        return std::nullopt;
    // A day past its month's end counts on into the next, as a leap second
    // does into the next minute.
    namespace chrono = std::chrono;
    const chrono::year_month_day first{chrono::year(year),
                                       chrono::month(static_cast<unsigned>(mon)), chrono::day(1)};
    const chrono::sys_seconds t = chrono::sys_days(first) + chrono::days(day - 1) +
                                  chrono::hours(hour) + chrono::minutes(min) + chrono::seconds(sec);
    return static_cast<int64_t>(t.time_since_epoch().count());
}

Store parseStore(std::string_view text) {
    Store out;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank and comment lines count as well, so the numbers in unreadLines match those an
        // editor shows.
        ++number;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Each call takes its word off the front of the line, so these three must stay in the
        // file's order.
        const std::string_view state = word(line);
        const std::string_view origin = word(line);
        const std::string_view time = word(line);
        const auto since = parseTime(time);
        if ((state != "allowed" && state != "revoked") || origin.empty() || !since ||
            !trim(line).empty()) {
            out.unreadLines.push_back(number);
            continue;
        }
        out.set(state == "allowed" ? State::Allowed : State::Revoked, origin, *since);
    }
    return out;
}

std::string formatStore(const Store& store) {
    std::string out =
        "# The web origins allowed to use the smart-card readers through Corvane.\n"
        "# Written by `corvane origins allow|revoke ORIGIN`; one line an origin:\n"
        "#   allowed ORIGIN TIME   its pages are admitted, since TIME (UTC)\n"
        "#   revoked ORIGIN TIME   taken back at TIME; its pages are asked about again\n";
    for (const auto& e : store.entries)
        out += fmt::format("{} {} {}\n", e.state == State::Allowed ? "allowed" : "revoked",
                           e.origin, formatTime(e.since));
    return out;
}

std::string defaultStorePath() {
    const std::string folder = platform::userConfigFolder();
    return folder.empty() ? folder : folder + "/origins";
}

namespace {
constexpr std::string_view kWhat = "the origin store";
}  // namespace

bool loadStore(const std::string& path, Store& out, std::string& err) {
    platform::FileText file = platform::readUserFile(path, kWhat);
    if (!file.error.empty()) {
        err = std::move(file.error);
        return false;
    }
    out = file.text ? parseStore(*file.text) : Store{};
    return true;
}

bool updateStore(const std::string& path, State state, std::string_view origin, int64_t now,
                 std::string& err, Store* after) {
    Store store;
    err = platform::replaceUserFile(path, kWhat, [&](const std::optional<std::string>& text) {
        if (text) store = parseStore(*text);
        store.set(state, origin, now);
        return formatStore(store);
    });
    if (!err.empty()) return false;
    if (after) *after = std::move(store);
    return true;
}

}  // namespace corvane::consent
