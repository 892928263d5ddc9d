// Writes src/common/unicode_table.cpp to standard output: the ranges of code
// points that log quoting may print as they are, from the Unicode Character
// Database in DIR (default /usr/share/unicode, Debian's unicode-data).
//   gen_unicode_table [DIR] > src/common/unicode_table.cpp
// Printable: the general categories L*, M*, N*, P*, S* and U+0020. Everything
// else is escaped: Cc, Cf, Cs, Co, Zs but the space, Zl, Zp and whatever
// UnicodeData.txt leaves out (unassigned, noncharacters).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "gen_unicode_table: %s\n", what.c_str());
    std::exit(1);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ReadMe says "... for Version 15.0.0 of the Unicode Standard", possibly
// wrapped, so whitespace is folded before looking.
std::string unicodeVersion(const std::string& readme) {
    std::string flat;
    for (char c : readme) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!space) {
            flat.push_back(c);
        } else if (!flat.empty() && flat.back() != ' ') {
            flat.push_back(' ');
        }
    }
    constexpr std::string_view kBefore = "Version ";
    constexpr std::string_view kAfter = " of the Unicode Standard";
    for (std::size_t at = flat.find(kBefore); at != std::string::npos;
         at = flat.find(kBefore, at + 1)) {
        const std::size_t start = at + kBefore.size();
        std::size_t end = start;
        int dots = 0;
        while (end < flat.size() && ((flat[end] >= '0' && flat[end] <= '9') || flat[end] == '.')) {
            if (flat[end] == '.') ++dots;
            ++end;
        }
        if (dots == 2 && end > start && flat[start] != '.' && flat[end - 1] != '.' &&
            flat.compare(end, kAfter.size(), kAfter) == 0) {
            return flat.substr(start, end - start);
        }
    }
    fail("no \"Version X.Y.Z of the Unicode Standard\" in ReadMe.txt");
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t semi = line.find(';');
        out.push_back(line.substr(0, semi));
        if (semi == std::string_view::npos) return out;
        line.remove_prefix(semi + 1);
    }
}

bool parseCodePoint(std::string_view hex, char32_t& cp) {
    if (hex.size() < 4 || hex.size() > 6) return false;
    char32_t v = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * 16 + static_cast<char32_t>(d);
    }
    if (v > 0x10FFFF) return false;
    cp = v;
    return true;
}

bool printableCategory(char32_t cp, std::string_view gc) {
    if (gc.size() != 2) return false;
    switch (gc[0]) {
        case 'L':
        case 'M':
        case 'N':
        case 'P':
        case 'S':
            return true;
        default:
            return gc == "Zs" && cp == 0x20;
    }
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::vector<Range> printableRanges(const std::string& data) {
    std::vector<Range> out;
    std::size_t lineNo = 0;
    bool seen = false;
    char32_t prev = 0;
    // The open "<Name, First>" line waiting for its "<Name, Last>".
    bool open = false;
    char32_t openCp = 0;
    std::string openName;
    std::string openGc;

    std::string_view rest = data;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string where = "UnicodeData.txt:" + std::to_string(lineNo) + ": ";

        const auto f = fields(line);
        char32_t cp;
        if (f.size() != 15 || !parseCodePoint(f[0], cp)) fail(where + "malformed line");
        if (seen && cp <= prev) fail(where + "code points out of order");
        seen = true;
        prev = cp;
        const std::string_view name = f[1];
        const std::string_view gc = f[2];

        char32_t first = cp;
        if (open) {
            if (!endsWith(name, ", Last>") || name.substr(0, name.size() - 7) != openName ||
                gc != openGc) {
                fail(where + "expected the Last line of " + openName + ", First>");
            }
            open = false;
            first = openCp;
        } else if (!name.empty() && name.front() == '<' && endsWith(name, ", First>")) {
            open = true;
            openCp = cp;
            openName = std::string(name.substr(0, name.size() - 8));
            openGc = std::string(gc);
            continue;
        } else if (endsWith(name, ", Last>")) {
            fail(where + "Last line without its First");
        }

        if (!printableCategory(cp, gc)) continue;
        if (!out.empty() && out.back().last + 1 == first) {
            out.back().last = cp;
        } else {
            out.push_back({first, cp});
        }
    }
    if (open) fail("UnicodeData.txt ends inside " + openName + ", First>");
    if (out.empty()) fail("UnicodeData.txt lists no printable code point");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: gen_unicode_table [DIR] > src/common/unicode_table.cpp\n");
        return 2;
    }
    const std::string dir = argc == 2 ? argv[1] : "/usr/share/unicode";
    const std::string version = unicodeVersion(readFile(dir + "/ReadMe.txt"));
    const std::vector<Range> ranges = printableRanges(readFile(dir + "/UnicodeData.txt"));

    std::string out;
    out += "// generated from UnicodeData.txt of Unicode " + version +
           " by tools/gen_unicode_table; do not edit\n";
    out += "#include \"common/unicode.h\"\n\n";
    out += "namespace corvane::unicode {\n\n";
    out += "namespace {\nconstexpr std::string_view kVersion = \"" + version + "\";\n}\n\n";
    out += "std::string_view version() {\n    return kVersion;\n}\n\n";
    out += "namespace detail {\n\n";
    // One range a line, so that a new version shows as a readable diff.
    out += "// clang-format off\nconst Range kPrintable[] = {\n";
    char buf[64];
    for (const Range& r : ranges) {
        std::snprintf(buf, sizeof buf, "    {0x%04X, 0x%04X},\n", static_cast<unsigned>(r.first),
                      static_cast<unsigned>(r.last));
        out += buf;
    }
    out += "};\n// clang-format on\n\n";
    out += "const std::size_t kPrintableSize = std::size(kPrintable);\n\n";
    out += "}  // namespace detail\n\n";
    out += "}  // namespace corvane::unicode\n";

    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        fail("cannot write the table");
    }
    return 0;
}
