// Stands in for corvane.exe in the installer's test while the Windows build
// has none: says that it runs, with its arguments, on standard error, then
// waits to be ended.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr, "placeholder service running:");
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, " %s", argv[i]);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    Sleep(INFINITE);
    return 0;
}
