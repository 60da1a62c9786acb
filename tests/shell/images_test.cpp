#include "tevo/shell/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/oracle.hpp"

namespace tevo::shell {
namespace {

using app::Json;

const Json kPixels = Json::parse("[255,0,0,255, 0,255,0,128, 0,0,255,0, 9,9,9,9, 1,2,3,4, 5,6,7,8]");  // 3 x 2

TEST(Images, RawRgbaKeepsItsSizeAndBytes) {
    ResourceTable table;
    auto rid = image_command("new", Json{{"rgba", kPixels}, {"width", 3}, {"height", 2}}, table);
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(*image_command("size", Json{{"rid", *rid}}, table), (Json{{"width", 3}, {"height", 2}}));
    EXPECT_EQ(*image_command("rgba", Json{{"rid", *rid}}, table), kPixels);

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
        EXPECT_EQ(*image_command("rgba", Json{{"rid", *rid}}, table), kPixels) << command;
        EXPECT_TRUE(resources_close(Json{{"rid", *rid}}, table));
        EXPECT_FALSE(image_command("size", Json{{"rid", *rid}}, table));
    }

    auto not_image = image_command("from_bytes", Json{{"bytes", {1, 2, 3}}}, table);
    ASSERT_FALSE(not_image);
    EXPECT_TRUE(not_image.error().starts_with("failed to decode the image bytes: ")) << not_image.error();
}

}  // namespace
}  // namespace tevo::shell
