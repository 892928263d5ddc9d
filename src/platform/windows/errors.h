#pragma once
// Windows' error codes as more than one part of the Windows implementation
// tells them.
#include <windows.h>

#include <string>

namespace corvane::platform::windows {

// The system's words for a GetLastError() code, without the line's end;
// "error N" when it has none.
std::string errorText(DWORD code);

// A UTF-16 path or text from UTF-8, and back ("" for text that is not).
std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

}  // namespace corvane::platform::windows
