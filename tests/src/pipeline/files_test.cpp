/*
 * Tests same_existing_file, which is expected to hold when two paths reach one existing file by
 * the same text, another spelling, a symbolic link or a hard link. It is expected to fail for a
 * different file or a missing path. Also checks that output_identity gives equal results for two
 * spellings of one output path.
 */
#include "tevo/pipeline/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/oracle.hpp"

namespace tevo::pipeline {
namespace {

TEST(SameExistingFile, SeesLinksAndOtherSpellings) {
    namespace fs = std::filesystem;
    const std::string dir = testing::scratch_dir("convert_paths_same_file");
    const std::string file = dir + "/in.las";
    std::ofstream(file) << "x";
    const std::string link = dir + "/link.las";
    const std::string hard = dir + "/hard.las";
    const std::string other = dir + "/other.las";
    std::ofstream(other) << "y";
    // Creating a link fails if the name already exists, so any earlier link is removed first.
    fs::remove(link);
    fs::remove(hard);
    fs::create_symlink(file, link);
    fs::create_hard_link(file, hard);

    EXPECT_TRUE(same_existing_file(file, file));
    EXPECT_TRUE(same_existing_file(file, dir + "/./in.las"));
    EXPECT_TRUE(same_existing_file(file, link));
    EXPECT_TRUE(same_existing_file(file, hard));
    EXPECT_FALSE(same_existing_file(file, other));
    EXPECT_FALSE(same_existing_file(file, dir + "/absent.las"));
    // Neither path need exist, yet "sub/.." must not make a different output.
    EXPECT_EQ(output_identity(dir + "/sub/../x.copc.laz"), output_identity(dir + "/x.copc.laz"));
}

}  // namespace
}  // namespace tevo::pipeline
