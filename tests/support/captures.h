// The recorded captures (../shared/data/captures beside the checkout): where
// they are, and what a test does when one is missing: skipped on a
// developer's machine, a failure under CI (the CI variable set), where a
// missing folder would otherwise pass unseen.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace captures {

// WVX_CAPTURES when set; else the folder beside the checkout the running test
// program was built in (the first directory above it holding CMakePresets.json).
inline std::string folder() {
    if (const char* dir = std::getenv("WVX_CAPTURES"); dir != nullptr && *dir != 0) return dir;
    std::error_code error;
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (; !error && !at.empty() && at != at.root_path(); at = at.parent_path())
        if (std::filesystem::exists(at / "CMakePresets.json")) return (at.parent_path() / "shared/data/captures").string();
    return "../shared/data/captures";
}
inline std::string path(const std::string& name) { return folder() + "/" + name; }
inline bool underCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != 0 && std::string(ci) != "0" && std::string(ci) != "false";
}

}  // namespace captures

// In a test body: the capture at `file` must be there.
#define REQUIRE_CAPTURE(file)                                                             \
    do {                                                                                  \
        if (!std::filesystem::exists(file)) {                                             \
            if (captures::underCi()) FAIL() << (file) << " is missing (under CI)";        \
            GTEST_SKIP() << (file) << " is not there";                                    \
        }                                                                                 \
    } while (0)
