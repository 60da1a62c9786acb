#include "tevo/shell/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/oracle.hpp"
#include "support/refusal.hpp"
#include "tevo/shell/answer.hpp"

namespace tevo::shell {
namespace {

using app::Json;

const Json kPixels = Json::parse("[255,0,0,255, 0,255,0,128, 0,0,255,0, 9,9,9,9, 1,2,3,4, 5,6,7,8]");  // 3 x 2

TEST(Images, RawRgbaKeepsItsSizeAndBytes) {
    ResourceTable table;
    auto rid = image_command("new", Json{{"rgba", kPixels}, {"width", 3}, {"height", 2}}, table);
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(*image_command("size", Json{{"rid", *rid}}, table), (Json{{"width", 3}, {"height", 2}}));
    EXPECT_EQ(answer_text(*image_command("rgba", Json{{"rid", *rid}}, table)), kPixels.dump());

    auto wrong = image_command("new", Json{{"rgba", kPixels}, {"width", 2}, {"height", 2}}, table);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the RGBA data holds 24 bytes, not the 16 of a 2x2 image");
}

TEST(Images, EncodedPicturesDecodeToRgba) {
    // A PNG of the same pixels, made here.
    std::vector<guint8> raw;
    for (const auto& b : kPixels) raw.push_back(b.get<guint8>());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(raw.data(), GDK_COLORSPACE_RGB, TRUE, 8, 3, 2, 12, nullptr, nullptr);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    Json bytes = Json::array();
    for (gsize i = 0; i < png_size; ++i) bytes.push_back(static_cast<unsigned char>(png[i]));
    const std::string path = testing::scratch_dir("shell_images") + "/pixels.png";
    std::ofstream(path, std::ios::binary).write(png, static_cast<std::streamsize>(png_size));
    g_free(png);

    ResourceTable table;
    for (const Json& args : {Json{{"bytes", bytes}}, Json{{"path", path}}}) {
        const char* command = args.contains("path") ? "from_path" : "from_bytes";
        auto rid = image_command(command, args, table);
        ASSERT_TRUE(rid) << command << ": " << rid.error();
        EXPECT_EQ(answer_text(*image_command("rgba", Json{{"rid", *rid}}, table)), kPixels.dump()) << command;
        EXPECT_TRUE(resources_close(Json{{"rid", *rid}}, table));
        EXPECT_FALSE(image_command("size", Json{{"rid", *rid}}, table));
    }

    auto not_image = image_command("from_bytes", Json{{"bytes", {1, 2, 3}}}, table);
    ASSERT_FALSE(not_image);
    EXPECT_TRUE(not_image.error().starts_with("failed to decode the image bytes: ")) << not_image.error();
}

// ---- Pictures made here ----------------------------------------------------

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string big_endian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG that says it has width x height RGB pixels and holds none of them:
// all a decoder learns before it would take the memory for the pixels.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
    auto chunk = [](const std::string& type, const std::string& data) {
        return big_endian(static_cast<std::uint32_t>(data.size())) + type + data + big_endian(crc32(type + data));
    };
    const std::string ihdr = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // The decoder learns the size when the pixels' first chunk begins.
    const std::string empty_zlib("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", empty_zlib) + chunk("IEND", "");
}

// A whole PNG of width x height RGB pixels, all of one grey.
std::string png_of(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x808080ff);
    gchar* png = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    std::string out = saved ? std::string(png, size) : std::string();
    g_free(png);
    return out;
}

// A size from /proc/self/status, in bytes.
std::uint64_t status_value(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

Json bytes_arg(const std::string& bytes) {
    Json out = Json::array();
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = testing::scratch_dir("shell_images_made") + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string too_many(const std::string& what, std::uint64_t w, std::uint64_t h) {
    return "failed to decode the image " + what + ": " + std::to_string(w) + "x" + std::to_string(h) +
           " pixels, more than the 16777216 an image may have";
}

// An image above the pixel bound is refused from its header, by bytes, by
// path and as raw RGBA, before the memory for its pixels is taken; one at the
// bound decodes.
TEST(Images, MoreThanTheBoundOfPixelsIsRefusedFromTheHeader) {
    const struct {
        std::uint32_t width, height;
    } sizes[] = {{4097, 4096}, {12000, 12000}, {1000000, 17}, {17, 1000000}, {65535, 65535}, {1000000, 1000000}};
    ResourceTable table;
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const std::string png = png_header_only(s.width, s.height);
        const std::string path = write_file("header.png", png);
        const struct {
            const char* command;
            Json args;
            std::string refusal;
        } calls[] = {
            {"from_bytes", Json{{"bytes", bytes_arg(png)}}, too_many("bytes", s.width, s.height)},
            {"from_path", Json{{"path", path}}, too_many(path, s.width, s.height)},
            {"new", Json{{"rgba", Json::array()}, {"width", s.width}, {"height", s.height}},
             too_many("RGBA", s.width, s.height)},
        };
        for (const auto& c : calls) {
            auto answer = image_command(c.command, c.args, table);
            ASSERT_FALSE(answer) << c.command;
            EXPECT_EQ(answer.error(), c.refusal) << c.command;
        }
    }

    const std::string path = write_file("at-bound.png", png_of(4096, 4096));
    auto rid = image_command("from_path", Json{{"path", path}}, table);
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(*image_command("size", Json{{"rid", *rid}}, table), (Json{{"width", 4096}, {"height", 4096}}));
    auto rgba = image_command("rgba", Json{{"rid", *rid}}, table);
    ASSERT_TRUE(rgba && rgba->is_binary());
    EXPECT_EQ(rgba->get_binary().size(), size_t{4096} * 4096 * 4);
    EXPECT_EQ(rgba->get_binary()[4 * 4095], 0x80);
    EXPECT_EQ(rgba->get_binary()[4 * 4095 + 3], 0xff);
}

// Broken pictures and memory that runs out are answered as errors; nothing
// throws out of the command.
TEST(Images, DecodingAndMemoryFailuresAreErrors) {
    const std::string good = png_of(64, 64);
    std::string bad_crc = good;
    bad_crc[29] ^= 1;  // in the header's checksum
    // Bytes go to the incremental loader, which answers a picture cut short
    // with the rows it did not reach; a file goes to the format's reader,
    // which refuses it.
    const struct {
        const char* name;
        std::string bytes;
        bool whole_by_bytes;
    } broken[] = {
        {"empty", "", false},
        {"not a picture", "just some text, not an image", false},
        {"cut short", good.substr(0, good.size() / 2), true},
        {"header only", png_header_only(64, 64), true},
        {"damaged checksum", bad_crc, false},
    };
    ResourceTable table;
    for (const auto& b : broken) {
        for (const bool by_path : {false, true}) {
            if (!by_path && b.whole_by_bytes) continue;
            SCOPED_TRACE(std::string(b.name) + (by_path ? " by path" : " by bytes"));
            const std::string path = by_path ? write_file("broken.png", b.bytes) : "";
            auto answer = by_path ? image_command("from_path", Json{{"path", path}}, table)
                                  : image_command("from_bytes", Json{{"bytes", bytes_arg(b.bytes)}}, table);
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().starts_with("failed to decode the image " + (by_path ? path : "bytes") + ": "))
                << answer.error();
        }
    }

    // Rows a picture cut short never reached are blank, not what the memory
    // held before.
    auto rid_blank = image_command("from_bytes", Json{{"bytes", bytes_arg(png_header_only(64, 64))}}, table);
    ASSERT_TRUE(rid_blank) << rid_blank.error();
    auto blank = image_command("rgba", Json{{"rid", *rid_blank}}, table);
    ASSERT_TRUE(blank && blank->is_binary());
    std::vector<std::uint8_t> black(64 * 64 * 4, 0);
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;  // an RGB picture is opaque
    EXPECT_TRUE(static_cast<const std::vector<std::uint8_t>&>(blank->get_binary()) == black);

    // The pixels' memory, and the answer of their bytes, refused.
    const std::string path = write_file("large.png", png_of(2048, 2048));
    {
        const auto refusal = testing::Refusal::above(size_t{8} << 20);
        auto answer = image_command("from_path", Json{{"path", path}}, table);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "failed to decode the image " + path + ": not enough memory for 2048x2048 pixels");
    }
    auto rid = image_command("from_path", Json{{"path", path}}, table);
    ASSERT_TRUE(rid) << rid.error();
    const auto refusal = testing::Refusal::above(size_t{8} << 20);
    auto rgba = image_command("rgba", Json{{"rid", *rid}}, table);
    ASSERT_FALSE(rgba);
    EXPECT_EQ(rgba.error(), "not enough memory to answer the RGBA of a 2048x2048 image");
}

// Under a limit of the address space, as a process that runs out of memory
// meets it, a picture within the bound whose pixels do not fit is answered
// with an error, by bytes and by path; the process goes on. Each runs in a
// child process of its own, which reports by its exit status.
TEST(Images, APictureWhosePixelsDoNotFitUnderAMemoryLimitIsAnError) {
    const std::string png = png_of(4096, 4096);
    const std::string path = write_file("limited.png", png);
    for (const bool by_path : {false, true}) {
        SCOPED_TRACE(by_path ? "by path" : "by bytes");
        const Json args = by_path ? Json{{"path", path}} : Json{{"bytes", bytes_arg(png)}};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Room for what the process holds now and the decoded pixels, not
            // for a second copy of them.
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = status_value("VmSize") + (80u << 20);
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
            try {
                ResourceTable table;
                auto answer = image_command(by_path ? "from_path" : "from_bytes", args, table);
                const std::string prefix =
                    "failed to decode the image " + (by_path ? path : std::string("bytes")) + ": ";
                ::_exit(answer ? 1 : answer.error().starts_with(prefix) ? 0 : 2);
            } catch (...) {
                ::_exit(4);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: decoded, 2: another error, 3: no limit, 4: an exception";
    }
}

}  // namespace
}  // namespace tevo::shell
