// A regular file read whole within a bound, on real files: what is not a
// regular file is refused without being read or waited on (a FIFO with no
// writer, a device that never ends), and what is larger than the bound is
// refused.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = RegularFile::Result;

struct Folder {
    Folder() {
        char name[] = "/tmp/corvane-files-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~Folder() { fs::remove_all(path); }
    std::string path;
};

// Opens a FIFO's writing end once, after a while, unless told it is not
// needed: a reader that waits for a writer is let go, so that the test fails
// rather than hangs.
class FifoRescue {
public:
    explicit FifoRescue(std::string fifo)
        : thread_([this, fifo = std::move(fifo)] {
              std::unique_lock lock(mu_);
              if (cv_.wait_for(lock, 2s, [this] { return done_; })) return;
              const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
          }) {}
    ~FifoRescue() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(Files, ARegularFileIsReadWholeWithinItsBound) {
    Folder f;
    ASSERT_FALSE(f.path.empty());
    const fs::path dir = f.path;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto write = [&](const char* name, std::size_t size) {
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'a');
        return (dir / name).string();
    };
    struct Case {
        const char* name;
        std::string path;
        Result result;
        std::size_t size = 0;  // of what was read
    };
    const Case cases[] = {
        {"a file within the bound", write("small", 10), Result::Read, 10},
        {"empty", write("empty", 0), Result::Read, 0},
        {"at the bound", write("full", 100), Result::Read, 100},
        {"a byte past it", write("over", 101), Result::TooLarge},
        {"missing", (dir / "missing").string(), Result::Unreadable},
        {"a folder", dir.string(), Result::NotRegular},
        {"a FIFO without a writer", fifo, Result::NotRegular},
        {"a device without an end", "/dev/zero", Result::NotRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FifoRescue rescue(fifo);
        const auto began = std::chrono::steady_clock::now();
        const RegularFile got = readRegularFile(c.path, 100);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the read waited";
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.text, std::string(c.size, 'a'));
    }
    // Not the reader's to read.
    if (::geteuid() != 0) {
        const std::string locked = write("locked", 1);
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(readRegularFile(locked, 100).result, Result::Unreadable);
    }
}

}  // namespace
}  // namespace corvane::platform
