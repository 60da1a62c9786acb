#include "tevo/shell/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "tevo/app/args.hpp"

namespace tevo::shell {
namespace {

struct Image : ResourceTable::Resource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

app::Decoded<std::vector<std::uint8_t>> decode_bytes(const app::Json& v) {
    return app::decode_array(v, app::decode_u8);
}

// A decoded picture as tightly packed RGBA rows.
std::shared_ptr<Image> from_pixbuf(GdkPixbuf* pixbuf) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    auto image = std::make_shared<Image>();
    image->width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
    image->height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
    const int stride = gdk_pixbuf_get_rowstride(with_alpha);
    const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
    image->rgba.reserve(static_cast<size_t>(image->width) * image->height * 4);
    for (std::uint32_t y = 0; y < image->height; ++y) {
        const guint8* row = pixels + static_cast<size_t>(y) * stride;
        image->rgba.insert(image->rgba.end(), row, row + image->width * 4);
    }
    g_object_unref(with_alpha);
    return image;
}

std::string gerror_text(GError* error, std::string_view what) {
    std::string text = fmt::format("failed to decode the image {}: {}", what, error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

app::CommandResult image_command(std::string_view command, const app::Json& args, ResourceTable& resources) {
    if (command == "new") {
        auto rgba = app::required_arg(args, "rgba", command, decode_bytes);
        if (!rgba) return unexpected(rgba.error());
        auto width = app::required_arg(args, "width", command, app::decode_u32);
        if (!width) return unexpected(width.error());
        auto height = app::required_arg(args, "height", command, app::decode_u32);
        if (!height) return unexpected(height.error());
        if (static_cast<std::uint64_t>(*width) * *height * 4 != rgba->size()) {
            return unexpected(fmt::format("the RGBA data holds {} bytes, not the {} of a {}x{} image", rgba->size(),
                                          static_cast<std::uint64_t>(*width) * *height * 4, *width, *height));
        }
        auto image = std::make_shared<Image>();
        image->width = *width;
        image->height = *height;
        image->rgba = std::move(*rgba);
        return app::Json(resources.add(std::move(image)));
    }
    if (command == "from_bytes") {
        auto data = app::required_arg(args, "bytes", command, decode_bytes);
        if (!data) return unexpected(data.error());
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        const bool ok = gdk_pixbuf_loader_write(loader, data->data(), data->size(), &error) &&
                        gdk_pixbuf_loader_close(loader, &error);
        GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (pixbuf == nullptr) {
            if (ok) gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
            return unexpected(gerror_text(error, "bytes"));
        }
        auto image = from_pixbuf(pixbuf);
        g_object_unref(loader);
        return app::Json(resources.add(std::move(image)));
    }
    if (command == "from_path") {
        auto path = app::required_path(args, "path", command);
        if (!path) return unexpected(path.error());
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
        if (pixbuf == nullptr) return unexpected(gerror_text(error, *path));
        auto image = from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        return app::Json(resources.add(std::move(image)));
    }
    auto rid = app::required_arg(args, "rid", command, app::decode_u32);
    if (!rid) return unexpected(rid.error());
    auto image = std::dynamic_pointer_cast<Image>(resources.get(*rid));
    if (!image) return unexpected(invalid_resource_text(*rid));
    if (command == "size") {
        app::Json size = app::Json::object();
        size["width"] = image->width;
        size["height"] = image->height;
        return size;
    }
    if (command == "rgba") return app::Json(image->rgba);
    return unexpected(app::command_not_found_text(command));
}

}  // namespace tevo::shell
