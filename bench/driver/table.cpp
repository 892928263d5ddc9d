/*
 * Turns measured figures into output. Rows gathered in a Table leave it as padded text, as
 * Markdown or as JSON, and the Markdown is made to fit between two marker lines of a document. A
 * document update runs readFile, replaceBlock and writeFile in that order; the first two throw
 * RunError before the file on disk is touched, and writeFile swaps it in one step. The remaining
 * functions describe the machine and the day for the text around a table.
 */
#include "table.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "figures.h"

namespace corvane::driver {

namespace {

// Characters as the terminal shows them, for padding: UTF-8 continuation
// bytes take no room.
std::size_t width(std::string_view s) {
    // Counts the bytes that start a character: "µs" has three bytes, one of them a continuation
    // byte, and gives 2.
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A bare "|" would open a new cell and a line feed would end the row, so "a|b" becomes "a\|b" and
// a line feed the text <0x0a>. Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole.
std::string markdownCell(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '|')
            out += "\\|";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("<0x{:02x}>", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::string Table::text() const {
    std::vector<std::size_t> w(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) w[i] = width(columns[i]);
    for (const auto& r : rows)
        for (std::size_t i = 0; i < r.size() && i < w.size(); ++i)
            w[i] = std::max(w[i], width(r[i]));
    // The last cell of a line gets no padding, so lines carry no trailing blanks.
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) out += " | ";
            out += cells[i];
            if (i + 1 < cells.size()) out.append(w[i] - std::min(w[i], width(cells[i])), ' ');
        }
        return out + "\n";
    };
    std::string out = line(columns);
    for (const auto& r : rows) out += line(r);
    return out;
}

std::string Table::markdown() const {
    std::string out = "|";
    for (const auto& c : columns) out += " " + markdownCell(c) + " |";
    out += "\n|";
    for (std::size_t i = 0; i < columns.size(); ++i) out += "---|";
    out += "\n";
    for (const auto& r : rows) {
        out += "|";
        for (const auto& c : r) out += " " + markdownCell(c) + " |";
        out += "\n";
    }
    return out;
}

boost::json::object Table::json() const {
    boost::json::array cols, rs;
    for (const auto& c : columns) cols.emplace_back(c);
    for (const auto& r : rows) {
        boost::json::array row;
        for (const auto& c : r) row.emplace_back(c);
        rs.emplace_back(std::move(row));
    }
    return {{"columns", std::move(cols)}, {"rows", std::move(rs)}};
}

void replaceBlock(std::string& doc, std::string_view name, const std::string& text) {
    // Each marker a line of its own.
    const std::string begin = fmt::format("\n<!-- {}:begin -->\n", name);
    const std::string end = fmt::format("\n<!-- {}:end -->\n", name);
    const auto b = doc.find(begin);
    // The search starts on the line feed that closes the begin marker, because in an empty block
    // that same byte also opens the end marker. Both positions are checked before doc is changed.
    const auto e = b == std::string::npos ? b : doc.find(end, b + begin.size() - 1);
    if (b == std::string::npos || e == std::string::npos)
        throw RunError(
            fmt::format("no lines <!-- {0}:begin --> and <!-- {0}:end --> in the document", name));
    const std::string body = text.empty() || text.back() == '\n' ? text : text + "\n";
    // The replaced range takes in the line feed before the end marker, so body has to bring its
    // own; otherwise the marker would no longer start a line and the next run would not find it.
    doc.replace(b + begin.size(), e + 1 - (b + begin.size()), body);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RunError("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // The temporary file lies beside the target, since rename replaces a file in one step only
    // within one file system. The inner block closes the stream before the rename.
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw RunError("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw RunError("cannot replace " + path);
}

int cores() {
    cpu_set_t set;
    // Counts the processors this process may run on, so a run pinned to four of them reports 4.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool virtualMachine = false;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            virtualMachine = line.find(" hypervisor") != std::string::npos;
            break;
        }
    return fmt::format("a {}-core {}", cores(), virtualMachine ? "virtual machine" : "machine");
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return b;
}

}  // namespace corvane::driver
