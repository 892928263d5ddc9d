#include <malloc.h>

#include "app/startup.h"

int main(int argc, char** argv) {
    // Large blocks (long messages and their parse memory) come and go: give
    // them their own mappings, so that freeing one gives the memory back.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return corvane::app::run(argc, argv);
}
