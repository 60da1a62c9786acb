/*
 * Tests RunInput, which is built from a path, pins the file's identity with pin() and later
 * reports through unchanged() whether the same file, untouched, is still there. Each case pins a
 * freshly written file, applies one change and compares. pin() must fail for a file that is
 * missing or has changed since the RunInput was built. file_identity is shown to follow a symbolic
 * link to its target.
 */
#include "tevo/pipeline/input_identity.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/oracle.hpp"

namespace tevo::pipeline {
namespace {

namespace fs = std::filesystem;

// Sets the file's modification time to `sec` seconds, `nsec` nanoseconds.
void set_mtime(const std::string& path, time_t sec, long nsec) {
    // Access and modification times are both set, to the nanosecond, so a 1 ns step is a visible
    // difference.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RunInput, EveryChangeOfTheFileAfterItWasPinnedIsSeen) {
    const std::string dir = testing::scratch_dir("run_input_changes");
    const std::string path = dir + "/in.las";
    struct Case {
        const char* name;
        std::function<void()> change;  // after the pin
        bool unchanged;
    };
    // Truncates first, so the file holds exactly `text`.
    auto write = [](const std::string& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; };
    const Case cases[] = {
        {"untouched", [] {}, true},
        {"read only", [&] { std::ifstream(path).get(); }, true},
        {"replaced by a file of the same size and time",
         [&] {
             // Same six bytes and the same time, but a different file moved over the name: size
             // and time alone must not decide.
             write(dir + "/other.las", "abcdef");
             set_mtime(dir + "/other.las", 1000, 5);
             fs::rename(dir + "/other.las", path);
         },
         false},
        {"grown", [&] { std::ofstream(path, std::ios::app) << "g"; }, false},
        {"rewritten in place, same size",
         [&] {
             // The same file rewritten in place, differing from the pin only by 1 ns of
             // modification time.
             write(path, "ABCDEF");
             set_mtime(path, 1000, 6);
         },
         false},
        {"removed", [&] { fs::remove(path); }, false},
        {"a link put in its place", [&] {
             // The link's target has the pinned size and time, yet a link in the file's place
             // counts as a change.
             write(dir + "/target.las", "abcdef");
             set_mtime(dir + "/target.las", 1000, 5);
             fs::remove(path);
             fs::create_symlink(dir + "/target.las", path);
         },
         false},
    };
    for (const auto& c : cases) {
        // Every case starts from the same state: "abcdef", 6 bytes, modification time 1000 s 5 ns.
        fs::remove(path);
        write(path, "abcdef");
        set_mtime(path, 1000, 5);
        // Built before pin(), which is the first opening.
        RunInput input(path);
        ASSERT_TRUE(input.pin()) << c.name;
        c.change();
        EXPECT_EQ(input.unchanged(), c.unchanged) << c.name;
    }
}

TEST(RunInput, AFileChangedOrMissingAtTheFirstOpeningIsNeverPinned) {
    const std::string dir = testing::scratch_dir("run_input_pin");
    const std::string path = dir + "/in.las";
    std::ofstream(path) << "abc";
    RunInput changed(path);
    // The file grows between construction and pin(), so pin() refuses it and unchanged() stays
    // false.
    std::ofstream(path, std::ios::app) << "d";
    EXPECT_FALSE(changed.pin());
    EXPECT_FALSE(changed.unchanged());

    RunInput missing(dir + "/absent.las");
    // A path with no file behind it cannot be pinned.
    EXPECT_FALSE(missing.pin());
    EXPECT_FALSE(missing.unchanged());

    // Followed through a link, as every opening by name follows it.
    fs::remove(dir + "/link.las");
    fs::create_symlink(path, dir + "/link.las");
    RunInput linked(dir + "/link.las");
    // Pinning through the link succeeds, and the link's identity equals its target's.
    EXPECT_TRUE(linked.pin());
    EXPECT_EQ(file_identity(dir + "/link.las"), file_identity(path));
}

}  // namespace
}  // namespace tevo::pipeline
