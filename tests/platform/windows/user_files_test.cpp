// The user's files on Windows, on real folders: what is written is the
// user's alone and read back whole, what others may change or a link is not
// read, and writers at once lose none of each other's changes.
#include "platform/user_files.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

struct Folder {
    Folder() {
        static int made = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const fs::path p = fs::temp_directory_path() / ("corvane-files-" + std::to_string(stamp) +
                                                        "-" + std::to_string(++made));
        if (fs::create_directory(p)) path = p;
    }
    ~Folder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

// Lets everyone write to path, as a folder or file others may change.
void letEveryoneWrite(const fs::path& path) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = GRANT_ACCESS;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &ea, nullptr, &acl), ERROR_SUCCESS);
    std::wstring name = path.wstring();
    ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr),
              ERROR_SUCCESS);
    LocalFree(acl);
    FreeSid(everyone);
}

// The trustees an object's DACL lets write, as SID strings, but the system
// and the administrators, who may anyway.
std::vector<std::string> writers(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::vector<std::string> out;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS ||
        !dacl)
        return {"(none)"};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !(allowed->Mask & FILE_WRITE_DATA))
            continue;
        LPSTR text = nullptr;
        ConvertSidToStringSidA(&allowed->SidStart, &text);
        const std::string sid = text ? text : "?";
        LocalFree(text);
        if (sid != "S-1-5-18" && sid != "S-1-5-32-544") out.push_back(sid);
    }
    LocalFree(sd);
    return out;
}

std::string me() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char buf[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
    CloseHandle(token);
    LPSTR text = nullptr;
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
    std::string out = text ? text : "";
    LocalFree(text);
    return out;
}

TEST(UserFiles, WrittenForTheUserAloneAndReadBack) {
    Folder f;
    ASSERT_FALSE(f.path.empty());
    const fs::path file = f.path / "Corvane" / "origins";
    const auto set = [](std::string text) {
        return [text](const std::optional<std::string>&) { return text; };
    };
    std::optional<std::string> before = std::string("?");
    EXPECT_EQ(replaceUserFile(file.string(), "the store",
                              [&](const std::optional<std::string>& now) {
                                  before = now;
                                  return std::string("one\n");
                              }),
              "");
    EXPECT_EQ(before, std::nullopt);
    EXPECT_EQ(replaceUserFile(file.string(), "the store", set("two\n")), "");
    const FileText read = readUserFile(file.string(), "the store");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.text, "two\n");
    // The folder made and the file written let the user alone write; no
    // file of the write is left beside it but the lock.
    EXPECT_EQ(writers(file.parent_path()), std::vector<std::string>{me()});
    EXPECT_EQ(writers(file), std::vector<std::string>{me()});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".origins.lock", "origins"}));
    // A file that is not there reads as none.
    const FileText none = readUserFile((f.path / "Corvane" / "other").string(), "the store");
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.text, std::nullopt);
}

TEST(UserFiles, WhatOthersMayChangeIsNeitherReadNorWritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& file)> plant;
        const char* error;  // what the read's error holds
        bool writeRefused;
    };
    const Case cases[] = {
        {"a folder others may write in",
         [](const fs::path& dir, const fs::path&) { letEveryoneWrite(dir); },
         "is not a folder of this user's alone", true},
        {"a file others may write",
         [](const fs::path&, const fs::path& file) { letEveryoneWrite(file); },
         "is not a regular file that only this user may write", true},
        {"a folder in the file's place",
         [](const fs::path&, const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         },
         "origins", true},
        {"a symbolic link in the file's place",
         [](const fs::path& dir, const fs::path& file) {
             fs::remove(file);
             std::ofstream(dir / "victim") << "victim";
             fs::create_symlink(dir / "victim", file);
         },
         "is a symbolic link: not read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        const fs::path dir = f.path / "Corvane", file = dir / "origins";
        ASSERT_EQ(replaceUserFile(file.string(), "the store",
                                  [](const std::optional<std::string>&) { return "mine"; }),
                  "");
        try {
            c.plant(dir, file);
        } catch (const fs::filesystem_error& e) {
            // Wine 8 makes no symbolic links; Windows and later Wines do.
            std::printf("not planted (%s): %s\n", c.name, e.what());
            continue;
        }
        const FileText read = readUserFile(file.string(), "the store");
        EXPECT_EQ(read.text, std::nullopt);
        EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
        bool changed = false;
        const std::string err =
            replaceUserFile(file.string(), "the store", [&](const std::optional<std::string>&) {
                changed = true;
                return "theirs";
            });
        EXPECT_EQ(!err.empty(), c.writeRefused) << err;
        EXPECT_FALSE(changed);
        if (fs::exists(dir / "victim")) {
            std::ifstream in(dir / "victim");
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "victim");
        }
    }
}

TEST(UserFiles, WritersAtOnceLoseNoChange) {
    Folder f;
    const std::string file = (f.path / "Corvane" / "origins").string();
    constexpr int kWriters = 4, kEach = 25;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kWriters);
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kEach && errors[w].empty(); ++i)
                errors[w] = replaceUserFile(
                    file, "the store",
                    [](const std::optional<std::string>& now) { return now.value_or("") + "x"; });
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(readUserFile(file, "the store").text, std::string(kWriters * kEach, 'x'));
}

}  // namespace
}  // namespace corvane::platform
