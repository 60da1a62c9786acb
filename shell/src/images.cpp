/*
 * Serves the image commands: it builds RGBA images from raw pixels, from encoded bytes or from a
 * file, stores them in a ResourceTable, and answers their size or pixels by resource id. Encoded
 * pictures pass through `Loader`, which learns the size from the header and stops a picture above
 * kMaxImagePixels before any pixel is decoded. `to_rgba` then copies the pixbuf into tightly
 * packed 4-byte pixels. A file is read once for its header only and then decoded whole by
 * gdk-pixbuf. `image_command` turns any bad_alloc into an error answer, and `serve_image_command`
 * holds a ReadSlot for the decoding and copying commands while it answers.
 */
#include "tevo/shell/images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "tevo/app/args.hpp"
#include "tevo/shell/answer.hpp"

namespace tevo::shell {
namespace {

// `rgba` holds width*height*4 bytes, row after row with no padding; a 2x3 image holds 24 bytes.
struct Image : ResourceTable::Resource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// A JSON array of numbers, each decoded as one byte by `app::decode_u8`.
app::Decoded<std::vector<std::uint8_t>> decode_bytes(const app::Json& v) {
    return app::decode_array(v, app::decode_u8);
}

// Every caller passes values that came from an int or a uint32, so the product of two such values
// cannot overflow 64 bits.
bool within_bound(std::uint64_t width, std::uint64_t height) { return width * height <= kMaxImagePixels; }

std::string too_many_pixels_text(std::string_view what, std::uint64_t width, std::uint64_t height) {
    return fmt::format("failed to decode the image {}: {}x{} pixels, more than the {} an image may have", what, width,
                       height, kMaxImagePixels);
}

std::string no_memory_text(std::string_view what, std::uint64_t width, std::uint64_t height) {
    return fmt::format("failed to decode the image {}: not enough memory for {}x{} pixels", what, width, height);
}

// The picture as tightly packed RGBA rows, straight from the pixbuf's own
// layout (8-bit samples, with or without alpha).
Expected<std::shared_ptr<Image>, std::string> to_rgba(GdkPixbuf* pixbuf, std::string_view what) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // A zero or negative size is refused with the same text; negatives are shown as 0.
    if (width <= 0 || height <= 0 ||
        !within_bound(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
        return unexpected(too_many_pixels_text(what, static_cast<std::uint64_t>(std::max(width, 0)),
                                               static_cast<std::uint64_t>(std::max(height, 0))));
    }
    // Only 8-bit samples with 3 (RGB) or 4 (RGBA) channels can be copied by the loop below; any
    // other layout is refused.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
        return unexpected(fmt::format("failed to decode the image {}: pixels of {} channels of {} bits", what, channels,
                                      gdk_pixbuf_get_bits_per_sample(pixbuf)));
    }
    // The rowstride can exceed width*channels because rows may be padded, so each row's start
    // comes from the stride and is not computed from the packed width.
    const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::shared_ptr<Image> image;
    // The buffer can be large (10000x10000 needs 400,000,000 bytes), so allocation failure becomes
    // a sized error instead of an exception.
    try {
        image = std::make_shared<Image>();
        image->rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    } catch (const std::bad_alloc&) {
        return unexpected(no_memory_text(what, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)));
    }
    image->width = static_cast<std::uint32_t>(width);
    image->height = static_cast<std::uint32_t>(height);
    std::uint8_t* out = image->rgba.data();
    for (int y = 0; y < height; ++y) {
        // Input advances by `channels` bytes per pixel and output always by 4.
        const guint8* in = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x, in += channels, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            // RGB pixels get a fully opaque alpha.
            out[3] = channels == 4 ? in[3] : 255;
        }
    }
    return image;
}

// Takes ownership of `error` and frees it. A null error means the loader gave no picture and no
// reason.
std::string gerror_text(GError* error, std::string_view what) {
    std::string text = fmt::format("failed to decode the image {}: {}", what,
                                   error != nullptr ? error->message : "no picture in the data");
    if (error != nullptr) g_error_free(error);
    return text;
}

// Feeds an encoded picture to a gdk-pixbuf loader, which learns the
// picture's size from its header: one above the bound is stopped there,
// before any pixel is decoded. With `header_only` every picture stops there,
// once its size is known.
class Loader {
public:
    // Both handlers receive `this`. Declaring the copy operations deleted also removes the
    // implicit move, so a Loader can never be copied or moved and the pointer the signals hold
    // stays valid.
    Loader(std::string what, bool header_only)
        : what_(std::move(what)), header_only_(header_only), loader_(gdk_pixbuf_loader_new()) {
        g_signal_connect(loader_, "size-prepared", G_CALLBACK(on_size), this);
        g_signal_connect(loader_, "area-prepared", G_CALLBACK(on_pixels), this);
    }
    // Closes a loader that was never closed, ignoring its error, before releasing it.
    ~Loader() {
        if (!closed_) gdk_pixbuf_loader_close(loader_, nullptr);
        if (error_ != nullptr) g_error_free(error_);
        g_object_unref(loader_);
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // False once the loader wants no more.
    bool write(const std::uint8_t* data, size_t size) {
        // Once the loader has failed or been stopped, later bytes are dropped.
        if (failed_ || stopped_) return false;
        if (size == 0) return true;
        if (!gdk_pixbuf_loader_write(loader_, data, size, &error_)) failed_ = true;
        // The size-prepared handler can run inside the write and set `stopped_`, so the result is
        // checked again afterwards.
        return !failed_ && !stopped_;
    }

    // The size the header gave, or why there is none. The loader holds back
    // a picture's first bytes until it has enough to tell the format: a
    // short one reaches the format's reader only when the loader closes.
    Status header() {
        // Closing flushes the held-back bytes to the format's reader, which may fire `on_size` now
        // and set `stopped_`.
        if (!stopped_ && !failed_ && !closed_) {
            closed_ = true;
            if (!gdk_pixbuf_loader_close(loader_, &error_)) failed_ = true;
        }
        // With `header_only`, `stopped_` means a size arrived: success within the bound, an error
        // above it.
        if (stopped_ && !within_bound(width_, height_)) return unexpected(too_many_pixels_text(what_, width_, height_));
        // Not stopped means no size was ever reported: the data failed or held no picture.
        if (!stopped_) {
            return unexpected(fmt::format("failed to decode the image {}: {}", what_,
                                          error_ != nullptr ? error_->message : "no picture in the data"));
        }
        return {};
    }

    // The whole picture (not with `header_only`).
    Expected<std::shared_ptr<Image>, std::string> finish() {
        if (!failed_ && !stopped_) {
            closed_ = true;
            if (!gdk_pixbuf_loader_close(loader_, &error_)) failed_ = true;
        }
        // Without `header_only`, `on_size` stops only a size that is zero, negative or above the
        // bound.
        if (stopped_) return unexpected(too_many_pixels_text(what_, width_, height_));
        // The pixbuf belongs to the loader and is not unreferenced here; `to_rgba` copies it
        // before the Loader is destroyed.
        GdkPixbuf* pixbuf = failed_ ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader_);
        if (pixbuf == nullptr) {
            // Takes the error out of the member so `gerror_text` frees it and the destructor does
            // not free it again.
            GError* error = error_;
            error_ = nullptr;
            return unexpected(gerror_text(error, what_));
        }
        return to_rgba(pixbuf, what_);
    }

private:
    // Records the size from the header. A full decode goes on only for a positive size within the
    // bound; every other case, and every header-only loader, is stopped here.
    static void on_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
        auto* self = static_cast<Loader*>(data);
        self->width_ = static_cast<std::uint64_t>(std::max(width, 0));
        self->height_ = static_cast<std::uint64_t>(std::max(height, 0));
        if (!self->header_only_ && width > 0 && height > 0 && within_bound(self->width_, self->height_)) return;
        // A size of nothing tells the format's loader to stop and take no memory.
        self->stopped_ = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
    // The pixels as they are allocated: rows a picture cut short never
    // reaches stay blank instead of showing whatever the memory held.
    static void on_pixels(GdkPixbufLoader* loader, gpointer) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gdk_pixbuf_fill(pixbuf, 0);
    }

    std::string what_;
    bool header_only_;
    GdkPixbufLoader* loader_;
    GError* error_ = nullptr;
    // Set once the loader has been closed, so neither `header`, `finish` nor the destructor closes
    // it twice.
    bool closed_ = false;
    // A write or close failed; `error_` may hold the reason.
    bool failed_ = false;
    // `on_size` asked the format's loader to stop.
    bool stopped_ = false;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
};

// A picture file: its header first, through a loader that reads no further,
// then, within the bound, the whole file by the format's own reader, which
// refuses a file cut short.
Expected<std::shared_ptr<Image>, std::string> decode_file(const std::string& path) {
    auto file = open_regular(path);
    if (!file) return unexpected(std::move(file).error());
    Loader loader(path, true);
    // 16 KiB per read. The loop ends at end of file or as soon as the loader has the size, so a
    // large file is not read to its end.
    std::vector<std::uint8_t> buf(16 << 10);
    for (;;) {
        const ssize_t n = ::read(file->fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(file->fd);
            return unexpected(fmt::format("failed to read {}: {} (os error {})", path, std::strerror(err), err));
        }
        if (n == 0 || !loader.write(buf.data(), static_cast<size_t>(n))) break;
    }
    ::close(file->fd);
    if (auto ok = loader.header(); !ok) return unexpected(ok.error());
    GError* error = nullptr;
    // The file is opened and read again by gdk-pixbuf, now known to be within the bound.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) return unexpected(gerror_text(error, path));
    auto image = to_rgba(pixbuf, path);
    // `to_rgba` copied the pixels, so the pixbuf is released here on success and failure alike.
    g_object_unref(pixbuf);
    return image;
}

// Stores the image and answers with its id in the table.
app::CommandResult add_image(Expected<std::shared_ptr<Image>, std::string> image, ResourceTable& resources) {
    if (!image) return unexpected(std::move(image).error());
    return app::Json(resources.add(std::move(*image)));
}

app::CommandResult run_image_command(std::string_view command, const app::Json& args, ResourceTable& resources) {
    if (command == "new") {
        auto rgba = app::required_arg(args, "rgba", command, decode_bytes);
        if (!rgba) return unexpected(rgba.error());
        auto width = app::required_arg(args, "width", command, app::decode_u32);
        if (!width) return unexpected(width.error());
        auto height = app::required_arg(args, "height", command, app::decode_u32);
        if (!height) return unexpected(height.error());
        // The bound is checked before the byte count. A 2x3 image needs exactly 24 bytes.
        if (!within_bound(*width, *height)) return unexpected(too_many_pixels_text("RGBA", *width, *height));
        // The cast to 64 bits keeps width*height*4 from overflowing 32 bits.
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
        Loader loader("bytes", false);
        // The result of the write is not needed: `finish` reports a stop or a failure itself.
        loader.write(data->data(), data->size());
        return add_image(loader.finish(), resources);
    }
    if (command == "from_path") {
        auto path = app::required_path(args, "path", command);
        if (!path) return unexpected(path.error());
        return add_image(decode_file(*path), resources);
    }
    // Every other command needs `rid`. The cast yields null both for an unknown id and for a
    // resource that is not an Image.
    auto rid = app::required_arg(args, "rid", command, app::decode_u32);
    if (!rid) return unexpected(rid.error());
    auto image = std::dynamic_pointer_cast<Image>(resources.get(*rid));
    if (!image) return unexpected(invalid_resource_text(*rid));
    if (command == "size") {
        app::Json size = app::Json::object();
        size["width"] = image->width;
        size["height"] = image->height;
        // The answer looks like {"width":2,"height":3}.
        return size;
    }
    if (command == "rgba") {
        try {
            // Building the answer copies the pixels, which can throw bad_alloc.
            return bytes_answer(image->rgba);
        } catch (const std::bad_alloc&) {
            return unexpected(
                fmt::format("not enough memory to answer the RGBA of a {}x{} image", image->width, image->height));
        }
    }
    // Reached only after a valid `rid`, so an unknown command with a bad rid reports the rid
    // instead.
    return unexpected(app::command_not_found_text(command));
}

}  // namespace

// Catches any bad_alloc not handled inside, for example while decoding a large byte array.
app::CommandResult image_command(std::string_view command, const app::Json& args, ResourceTable& resources) {
    try {
        return run_image_command(command, args, resources);
    } catch (const std::bad_alloc&) {
        return unexpected(fmt::format("the image command {} ran out of memory", command));
    }
}

void serve_image_command(std::string_view command, const app::Json& args, ResourceTable& resources,
                         const std::function<void(app::CommandResult)>& answer) {
    std::optional<ReadSlot> slot;
    // The slot lives until this function returns, so it is held while `answer` runs.
    if (command == "from_bytes" || command == "from_path" || command == "rgba") slot.emplace(ReadSlot::take());
    answer(image_command(command, args, resources));
}

}  // namespace tevo::shell
