#pragma once
// A file read whole, only when it is a regular file and no larger than its
// reader takes: a device would be read for ever, and opening a FIFO would wait
// for a writer (on Linux it is opened without waiting, O_NONBLOCK, and then
// refused).
#include <cstddef>
#include <string>

namespace corvane::platform {

struct RegularFile {
    enum class Result {
        Read,        // text: the file's bytes
        Unreadable,  // missing, not ours to read, or a read failed
        NotRegular,  // a folder, a device, a FIFO, a socket
        TooLarge,    // more than most bytes, or grew past them while it was read
    };
    Result result = Result::Unreadable;
    std::string text;
};

RegularFile readRegularFile(const std::string& path, std::size_t most);

}  // namespace corvane::platform
