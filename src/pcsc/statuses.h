#pragma once
// PC/SC's statuses as the service speaks of them, in one table: each code
// with its constant, its response-code name (what the SCard methods' answers
// and a card script's faults call it; none for most) and the words the
// service's lines and GetLastError's messages give it. The client's table
// (clients/js/src/codes.js), its declarations and the protocol reference
// hold the same names and codes: tests/docs/vocabulary_test.cpp holds them
// to this one.
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::pcsc {

struct StatusRow {
    uint32_t code;
    std::string_view constant;  // pcsc-lite's name for it
    std::string_view name;      // its response-code name, or "" for none
    std::string_view text;      // pcsc-lite's words for it
};

// Every row, named ones first. A name may stand for two codes (what other
// platforms answer for the same); the first of them is the one it names.
std::span<const StatusRow> statusTable();

// The row of a status, or nullptr.
const StatusRow* statusRow(long code);
// The response-code name of a status ("sharing-violation"), or "".
std::string_view statusName(long code);
// The status a response-code name stands for, or 0 for a word that is none.
long statusNamed(std::string_view name);

}  // namespace corvane::pcsc
