#pragma once
// The figures as a table: on the terminal, in docs/performance.md between
// marker comments, and as JSON in out/.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane::driver {

struct Table {
    explicit Table(std::vector<std::string> columns) : columns(std::move(columns)) {}
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
    // Columns padded to their widest cell, separated by " | ".
    std::string text() const;
    // A Markdown table; cells with "|" or control characters made safe.
    std::string markdown() const;
    // {"columns": [...], "rows": [[...], ...]}
    boost::json::object json() const;
};

// Replaces what lies between the lines <!-- NAME:begin --> and
// <!-- NAME:end --> of doc with text; an error when they are not there.
void replaceBlock(std::string& doc, std::string_view name, const std::string& text);
std::string readFile(const std::string& path);
// Written whole or not at all.
void writeFile(const std::string& path, const std::string& content);

// "a 15-core virtual machine", for the line above a table of figures.
std::string machine();
int cores();
// Today (UTC), as 2026-12-25.
std::string today();

}  // namespace corvane::driver
