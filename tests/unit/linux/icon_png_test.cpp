// The icon's committed picture, read back by the desktop's own image library.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

#include "app/icon.h"

namespace {

// Reads docs/icon.png with gdk-pixbuf and compares it, byte by byte, with the picture
// build_icon_image draws.
TEST(IconPng, CommittedPictureIsTheIconAsDrawn) {
    const std::string path = std::string(TESTS_DIR) + "/../docs/icon.png";
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : path);
    const platform::RgbaImage image = app::build_icon_image();
    // Size and alpha are asserted first, since the loop below assumes 4 bytes per pixel and the
    // same bounds for both images.
    ASSERT_EQ(gdk_pixbuf_get_width(png), image.width);
    ASSERT_EQ(gdk_pixbuf_get_height(png), image.height);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    // The pixbuf's rows can be padded, so they are stepped by rowstride, while the drawn image's
    // pixels are packed at width × 4.
    const int stride = gdk_pixbuf_get_rowstride(png);
    const guchar* data = gdk_pixbuf_read_pixels(png);
    int differing = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 4; ++c)
                differing += data[y * stride + x * 4 + c] !=
                             image.pixels[(static_cast<size_t>(y) * image.width + x) * 4 + c];
    g_object_unref(png);
    EXPECT_EQ(differing, 0) << "docs/icon.png is out of date";
}

}  // namespace
