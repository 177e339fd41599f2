/*
 * Tests the Linux virtual camera: frame-rate ratios and the YUV4MPEG2 header, FramePacker's I420
 * and YUYV packing, loopback-device discovery in a fake /dev and /sys tree, the YUYV layout check
 * against the formats a driver reports, and the YUV4MPEG2 camera path through open_camera,
 * send_frame and close_camera. TestFrame builds random I420 planes with rows padded past their
 * width. expect_i420 and expect_yuyv rebuild the expected bytes from its per-pixel accessors, so a
 * misread stride or chroma index shows up as a byte mismatch. The LoopbackDevices fixture writes
 * device nodes and sysfs name files under a TempDir and hands those roots to the discovery
 * functions. Everything here compiles only on Linux.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/vcam.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/interrupt.h"
#include "platform/linux/vcam_linux.h"
#include "test_support.h"
#endif

#ifdef __linux__

namespace fs = std::filesystem;
using namespace platform::vcam_linux;

namespace {

// A folder of files written as a test needs them.
struct TempDir : test_support::TempDir {
    // Creates any missing parent folders first, so a nested sysfs name file can be written in one
    // call; the default empty text leaves an empty file, which is all a fake device node needs.
    void write(const fs::path& relative, const std::string& text = "") const {
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative) << text;
    }
};

// An I420 frame of random planes, each row padded past its width to prove the strides are
// honoured.
struct TestFrame {
    int width, height;
    std::array<std::vector<std::uint8_t>, 3> planes;
    std::array<size_t, 3> strides;

    // Chroma planes are half the size rounded up, so a 7x5 frame gets 4x3 chroma. Each stride adds
    // 5 + p bytes that are never overwritten: 12, 10 and 11 for width 7. Reading padding instead
    // of pixels therefore changes the bytes compared, and the seed lets two frames of one size
    // differ.
    TestFrame(int w, int h, unsigned seed) : width(w), height(h) {
        std::mt19937 random(seed);
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
            strides[p] = static_cast<size_t>(pw) + 5 + p;
            planes[p].assign(strides[p] * static_cast<size_t>(ph), 0xEE);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    planes[p][y * strides[p] + x] = static_cast<std::uint8_t>(random());
        }
    }
    // Borrows the planes without copying, so the view is usable only while this TestFrame lives.
    platform::FrameView view() const {
        return {{planes[0].data(), planes[1].data(), planes[2].data()},
                {strides[0], strides[1], strides[2]},
                width,
                height};
    }
    std::uint8_t y_at(int x, int y) const { return planes[0][y * strides[0] + x]; }
    // Chroma lookups halve both coordinates, so one U or V sample covers a 2x2 block of luma, as
    // I420 lays it out.
    std::uint8_t u_at(int x, int y) const { return planes[1][y / 2 * strides[1] + x / 2]; }
    std::uint8_t v_at(int x, int y) const { return planes[2][y / 2 * strides[2] + x / 2]; }

    // The planes with packed rows, back to back.
    std::string i420() const {
        // Drops each row's padding: a 5x3 frame yields 15 luma bytes, then 3x2 = 6 U and 6 V
        // bytes, 27 in all.
        std::string out;
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? width : (width + 1) / 2,
                      ph = p == 0 ? height : (height + 1) / 2;
            for (int y = 0; y < ph; ++y)
                out.append(reinterpret_cast<const char*>(&planes[p][y * strides[p]]),
                           static_cast<size_t>(pw));
        }
        return out;
    }
};

// Asserts the size first so the comparison never reads past either buffer; the lambda casts the
// string's char, which may be signed, before comparing it with the unsigned bytes.
void expect_i420(const TestFrame& f, std::span<const std::uint8_t> planes) {
    const std::string expected = f.i420();
    ASSERT_EQ(planes.size(), expected.size());
    EXPECT_TRUE(
        std::equal(planes.begin(), planes.end(), expected.begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// YUYV lines `line` bytes apart in a frame of `size` bytes, every byte outside the pixels zero.
void expect_yuyv(const TestFrame& f, std::span<const std::uint8_t> packed, size_t line = 0,
                 size_t size = 0) {
    // Zero for line or size means a packed layout: an 8x6 frame expects 16-byte lines and 96
    // bytes.
    if (line == 0) line = static_cast<size_t>(f.width) * 2;
    if (size == 0) size = line * static_cast<size_t>(f.height);
    std::vector<std::uint8_t> expected(size, 0);
    // Each pixel pair becomes four bytes, Y0 U Y1 V, with U and V read at the left pixel; x steps
    // by two, and the callers only check YUYV for even widths.
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; x += 2) {
            std::uint8_t* q = &expected[y * line + static_cast<size_t>(x) * 2];
            q[0] = f.y_at(x, y);
            q[1] = f.u_at(x, y);
            q[2] = f.y_at(x + 1, y);
            q[3] = f.v_at(x, y);
        }
    ASSERT_EQ(packed.size(), size);
    // Compared byte by byte so a failure names the first differing offset, which tells a padding
    // byte from a pixel.
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(packed[i], expected[i]) << "byte " << i;
}

// Binary mode keeps frame bytes untranslated; a file that cannot be opened reads as an empty
// string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- Frame rates and the YUV4MPEG2 header ----------------------------------------------------

TEST(FrameRateRatio, WholeNtscAndOtherRates) {
    // Whole rates map to n:1, and NTSC rates map to their 1001 denominators whether written
    // rounded (29.97) or exact (30000/1001). The rest map to a small reduced fraction, such as
    // 12.5 to 25:2 and 7.3 to 73:10.
    const struct {
        double fps;
        FrameRate rate;
    } cases[] = {
        {30, {30, 1}},
        {60, {60, 1}},
        {1, {1, 1}},
        {29.97, {30000, 1001}},
        {30000.0 / 1001, {30000, 1001}},
        {23.976, {24000, 1001}},
        {59.94, {60000, 1001}},
        {12.5, {25, 2}},
        {0.5, {1, 2}},
        {7.3, {73, 10}},
        {1.0 / 3, {1, 3}},
    };
    for (const auto& c : cases) {
        const FrameRate r = frame_rate_ratio(c.fps);
        EXPECT_EQ(r, c.rate) << c.fps << " gave " << r.num << ":" << r.den;
    }
    // Zero, negative, NaN and infinite rates have no ratio and must throw rather than return a
    // degenerate fraction.
    for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL})
        EXPECT_THROW(frame_rate_ratio(bad), std::invalid_argument) << bad;
}

TEST(Y4mHeader, NamesSizeRateAndChromaSiting) {
    // Odd sizes show the header carries the exact width and height; the fixed fields give
    // progressive frames, square pixels and 4:2:0 chroma.
    EXPECT_EQ(y4m_header(641, 359, {30000, 1001}),
              "YUV4MPEG2 W641 H359 F30000:1001 Ip A1:1 C420jpeg\n");
}

// ---- Packing ---------------------------------------------------------------------------------

namespace {

// YUYV lines of 2 * width bytes, back to back.
FrameLayout packed_lines(int width, int height) {
    // For 8x6 this gives 16-byte lines and a 96-byte frame; anything smaller is refused, as the
    // padding test checks.
    const auto line = static_cast<std::size_t>(width) * 2;
    return {line, line * static_cast<std::size_t>(height)};
}

}  // namespace

TEST(FramePacker, PacksExactCopiesForEvenAndOddSizes) {
    // Odd sizes exercise the rounded-up chroma planes, while 1x1 and 2x1 are the smallest frames;
    // each size gets its own seed.
    const struct { int width, height; } sizes[] = {{8, 6}, {7, 5}, {6, 3}, {5, 4}, {1, 1}, {2, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const TestFrame frame(s.width, s.height, static_cast<unsigned>(s.width * 31 + s.height));
        FramePacker converter(s.width, s.height);
        expect_i420(frame, converter.to_i420(frame.view()));
        // YUYV pairs pixels, so only even widths are checked there.
        if (s.width % 2 == 0)
            expect_yuyv(frame, converter.to_yuyv(frame.view(), packed_lines(s.width, s.height)));
    }
}

TEST(FramePacker, ReusesItsBuffersFrameAfterFrame) {
    // One even and one odd size; the odd one checks only I420.
    for (const auto& [w, h] : {std::pair{64, 36}, std::pair{63, 35}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const TestFrame first(w, h, 1), second(w, h, 2);
        FramePacker converter(w, h);
        const std::uint8_t* i420 = converter.to_i420(first.view()).data();
        const auto again = converter.to_i420(second.view());
        // The same pointer coming back shows the packer writes into a buffer it keeps, so a span
        // from an earlier call now shows the later frame.
        EXPECT_EQ(again.data(), i420);
        expect_i420(second, again);  // the reused buffer holds the new frame
        if (w % 2 == 0) {
            const std::uint8_t* yuyv = converter.to_yuyv(first.view(), packed_lines(w, h)).data();
            const auto packed = converter.to_yuyv(second.view(), packed_lines(w, h));
            EXPECT_EQ(packed.data(), yuyv);
            expect_yuyv(second, packed);
        }
    }
}

TEST(FramePacker, APlacedPictureGoesInItsBoxWithBlackAroundIt) {
    FramePacker converter(8, 6);
    // The checks below read the box as x 2, y 0, 4 wide and 6 high inside the 8x6 output. From
    // then on the packer takes 4x6 pictures, so a full 8x6 frame throws.
    converter.place({2, 0, 4, 6});
    EXPECT_FALSE(converter.whole());
    EXPECT_THROW(converter.to_i420(TestFrame(8, 6, 1).view()), std::invalid_argument);
    // A box at odd x 1 is refused, where x 2 was taken.
    EXPECT_THROW(converter.place({1, 0, 4, 6}), std::invalid_argument);
    // A second picture in the same buffers checks that the border stays black and no earlier
    // pixels remain.
    for (unsigned n = 1; n <= 2; ++n) {
        const TestFrame picture(4, 6, n);
        const auto i420 = converter.to_i420(picture.view());
        const auto yuyv = converter.to_yuyv(picture.view(), packed_lines(8, 6));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= 2 && x < 6;
                // Outside the box the output must be limited-range black: luma 16, chroma 128.
                const int luma = inside ? picture.y_at(x - 2, y) : 16;
                const int u = inside ? picture.u_at(x - 2, y) : 128;
                const int v = inside ? picture.v_at(x - 2, y) : 128;
                ASSERT_EQ(i420[static_cast<std::size_t>(y * 8 + x)], luma) << x << "," << y;
                // In 8x6 I420 the U plane starts after 48 luma bytes and V after another 12, with
                // each chroma row 4 bytes wide.
                ASSERT_EQ(i420[48 + static_cast<std::size_t>(y / 2 * 4 + x / 2)], u);
                ASSERT_EQ(i420[60 + static_cast<std::size_t>(y / 2 * 4 + x / 2)], v);
                // Each 16-byte YUYV line holds four bytes per pixel pair: a pixel's luma sits at
                // offset 0 or 2 by its parity, U at 1 and V at 3.
                const std::uint8_t* pair = &yuyv[static_cast<std::size_t>(y * 16 + x / 2 * 4)];
                ASSERT_EQ(pair[x % 2 * 2], luma) << x << "," << y;
                ASSERT_EQ(pair[1], u);
                ASSERT_EQ(pair[3], v);
            }
    }
}

TEST(FramePacker, YuyvInTheDevicesLayoutKeepsItsPaddingZero) {
    const TestFrame first(8, 6, 4), second(8, 6, 5);
    // The padding is expected zero in every layout, so a packed layout after padded ones proves
    // the packer clears what the wider ones left. In {24, 136}, the sixth line's 16 pixel bytes
    // end exactly at 5 * 24 + 16.
    const FrameLayout layouts[] = {
        {16, 96},           // packed
        {20, 120},          // lines padded
        {16, 4096},         // the frame rounded up to a page
        {24, 24 * 5 + 16},  // padded lines, the last one without its padding
        {16, 96},           // back to packed: nothing of the padded layouts stays
    };
    FramePacker converter(8, 6);
    for (const FrameLayout& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.bytes_per_line) + " / " +
                     std::to_string(layout.frame_size));
        expect_yuyv(first, converter.to_yuyv(first.view(), layout), layout.bytes_per_line,
                    layout.frame_size);
        // The next frame in the same buffer: the pixels change, the padding stays zero.
        expect_yuyv(second, converter.to_yuyv(second.view(), layout), layout.bytes_per_line,
                    layout.frame_size);
    }
    // 14-byte lines are shorter than the 16 that 8 pixels need, and 95 bytes cannot hold 6 lines
    // of 16, so both must throw.
    for (const FrameLayout& small : {FrameLayout{14, 96}, FrameLayout{16, 95}})
        EXPECT_THROW(converter.to_yuyv(first.view(), small), std::invalid_argument)
            << small.bytes_per_line << " / " << small.frame_size;
}

TEST(FramePacker, RefusesFramesOfAnotherSizeAndYuyvOfAnOddWidth) {
    const TestFrame frame(8, 6, 3);
    // A packer made for 8x8 refuses an 8x6 frame, and a 7-wide packer refuses YUYV because the
    // last pixel has no pair.
    FramePacker other_size(8, 8);
    EXPECT_THROW(other_size.to_i420(frame.view()), std::invalid_argument);
    const TestFrame odd(7, 6, 3);
    FramePacker odd_width(7, 6);
    EXPECT_THROW(odd_width.to_yuyv(odd.view(), packed_lines(7, 6)), std::invalid_argument);
}

// ---- Device discovery against a fake /dev and /sys ---------------------------------------------

// The loopback devices found in a fake /dev and /sys.
class LoopbackDevices : public ::testing::Test {
  protected:
    // Declared before roots, which is built from its path; members initialize in declaration
    // order.
    TempDir tree;
    SystemRoots roots{(tree.path / "dev").string(), (tree.path / "sys").string()};

    // Only dev exists at first, so each test decides which sysfs entries appear.
    void SetUp() override { fs::create_directories(tree.path / "dev"); }
    // A loopback device is a node under dev plus a name file under
    // sys/devices/virtual/video4linux; that file's text, newline included, gives the card name.
    void loopback(const std::string& node, const std::string& card) {
        tree.write("dev/" + node);
        tree.write("sys/devices/virtual/video4linux/" + node + "/name", card + "\n");
    }
    // Builds the path string the discovery functions report, so expectations compare equal.
    std::string dev(const std::string& node) const { return roots.dev + "/" + node; }
};

TEST_F(LoopbackDevices, FindsLoopbackDevicesInVersionOrderAndSkipsRealCameras) {
    tree.write("dev/video0");  // a real camera: no virtual sysfs entry
    tree.write("sys/devices/pci0000:00/video4linux/video0/name", "Integrated Camera\n");
    loopback("video10", "OBS Virtual Camera");
    loopback("video2", "Framewarden");
    loopback("video1", "Dummy video device (0x0001)");
    // Neither of these is a numbered video node, so both must be skipped.
    tree.write("dev/media0");
    tree.write("dev/videox");

    // Version order puts video10 after video2, where plain string order would put it first.
    const auto found = loopback_devices(roots);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, dev("video1"));
    EXPECT_EQ(found[0].card, "Dummy video device (0x0001)");
    EXPECT_EQ(found[1].path, dev("video2"));
    EXPECT_EQ(found[1].card, "Framewarden");
    EXPECT_EQ(found[2].path, dev("video10"));

    // With nothing asked for, every loopback device is a candidate. A card name selects its
    // device, and a path is passed through even when it does not exist in the tree. An unknown
    // name gives no candidates.
    EXPECT_EQ(candidate_devices(roots, std::nullopt),
              (std::vector<std::string>{dev("video1"), dev("video2"), dev("video10")}));
    EXPECT_EQ(candidate_devices(roots, "Framewarden"), std::vector<std::string>{dev("video2")});
    EXPECT_EQ(candidate_devices(roots, "/dev/video7"), std::vector<std::string>{"/dev/video7"});
    EXPECT_TRUE(candidate_devices(roots, "No Such Camera").empty());
    // Loopback devices in the tree are enough to count the module as present.
    EXPECT_TRUE(v4l2loopback_present(roots));
}

TEST_F(LoopbackDevices, PresentWhenTheModuleIsLoadedEvenWithoutDevices) {
    tree.write("dev/video0");
    // A real camera alone does not count; the module's sysfs folder does, even with no loopback
    // devices.
    EXPECT_FALSE(v4l2loopback_present(roots));
    fs::create_directories(tree.path / "sys/module/v4l2loopback");
    EXPECT_TRUE(v4l2loopback_present(roots));
    EXPECT_TRUE(loopback_devices(roots).empty());
}

TEST_F(LoopbackDevices, MissingRootsMeanNothingFound) {
    // Roots that do not exist give empty results rather than an exception.
    const SystemRoots nowhere{(tree.path / "none/dev").string(), (tree.path / "none/sys").string()};
    EXPECT_TRUE(loopback_devices(nowhere).empty());
    EXPECT_FALSE(v4l2loopback_present(nowhere));
}

// ---- The format v4l2loopback settles on ------------------------------------------------------

TEST(YuyvLayout, TakesTheDriversLinesAndFrameAsLongAsAFrameFits) {
    constexpr std::uint32_t YUYV = 0x56595559;
    // set is the driver's answer to setting the format, and held is what it reports afterwards.
    // The layout takes the held line length and frame size when a whole frame fits. 1920x1080
    // needs 3840 * 1080 = 4147200 bytes, so that size is kept when held reports it, and 4149248
    // when both report the larger size.
    const struct {
        const char* what;
        int width, height;
        PixFormat set, held;
        FrameLayout layout;
    } cases[] = {
        // v4l2loopback 0.12.7: S_FMT answers with the page-rounded buffer, G_FMT with the frame.
        {"1080p",
         1920,
         1080,
         {1920, 1080, YUYV, 3840, 4149248},
         {1920, 1080, YUYV, 3840, 4147200},
         {3840, 4147200}},
        {"whole pages",
         640,
         480,
         {640, 480, YUYV, 1280, 614400},
         {640, 480, YUYV, 1280, 614400},
         {1280, 614400}},
        {"odd height",
         322,
         241,
         {322, 241, YUYV, 644, 155648},
         {322, 241, YUYV, 644, 155204},
         {644, 155204}},
        // A driver that pads its lines, or states the rounded frame to readers as well.
        {"padded lines",
         320,
         240,
         {320, 240, YUYV, 704, 168960},
         {320, 240, YUYV, 704, 168960},
         {704, 168960}},
        {"rounded frame",
         1920,
         1080,
         {1920, 1080, YUYV, 3840, 4149248},
         {1920, 1080, YUYV, 3840, 4149248},
         {3840, 4149248}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(yuyv_layout("/dev/video10", c.width, c.height, c.set, c.held, false), c.layout)
            << c.what;
}

TEST(YuyvLayout, ASizeOrFormatTheDriverChangesOrCannotHoldIsAnErrorNamingBoth) {
    constexpr std::uint32_t YUYV = 0x56595559, BGR4 = 0x34524742;
    const PixFormat vga{640, 480, YUYV, 1280, 614400};
    const struct {
        int width, height;
        PixFormat set, held;
        // When true, the message adds that a program holding the device open fixed the format.
        bool held_before;
        std::string message;
    } cases[] = {
        {8200,
         64,
         {8192, 64, YUYV, 16384, 1048576},
         {8192, 64, YUYV, 16384, 1048576},
         false,
         "/dev/video10: asked for 8200x64 YUYV, the device offers 8192x64 YUYV"},
        {1280, 720, vga, vga, true,
         "/dev/video10: asked for 1280x720 YUYV, the device offers 640x480 YUYV (a program that "
         "has it open holds that format)"},
        {640,
         480,
         {640, 480, BGR4, 2560, 1228800},
         {640, 480, BGR4, 2560, 1228800},
         false,
         "/dev/video10: asked for 640x480 YUYV, the device offers 640x480 BGR4"},
        // S_FMT granted, but the format then held differs.
        {640,
         480,
         vga,
         {640, 360, YUYV, 1280, 460800},
         false,
         "/dev/video10: asked for 640x480 YUYV, the device offers 640x360 YUYV"},
        {640,
         480,
         {640, 480, YUYV, 1278, 614400},
         {640, 480, YUYV, 1278, 614400},
         false,
         "/dev/video10: the device lays out lines of 1278 bytes for 640x480 YUYV, which needs "
         "1280"},
        {640,
         480,
         vga,
         {640, 480, YUYV, 1280, 614399},
         false,
         "/dev/video10: the device takes frames of 614399 bytes for 640x480 YUYV, which needs "
         "614400"},
        {640,
         480,
         {640, 480, YUYV, 1280, 610304},
         vga,
         false,
         "/dev/video10: the device keeps 610304 bytes per frame for frames of 614400 bytes"},
    };
    // Each case must throw a runtime_error with this exact message; a case that returns adds a
    // failure instead. For example, 8200 wide comes back as 8192, 1278-byte lines fall short of
    // 640 * 2 = 1280, and 614399 is one byte under 1280 * 480.
    for (const auto& c : cases) {
        try {
            yuyv_layout("/dev/video10", c.width, c.height, c.set, c.held, c.held_before);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(LoopbackDevices, AFormatIsFixedWhenSysfsShowsOne) {
    // A non-empty sysfs format file fixes the format, while an empty file or no file leaves it
    // free. The folder is chosen by the device's base name, whatever directory precedes it.
    tree.write("sys/class/video4linux/video10/format", "YUYV:640x480@15\n");
    tree.write("sys/class/video4linux/video11/format", "");
    EXPECT_TRUE(format_fixed(roots, "/dev/video10"));
    EXPECT_FALSE(format_fixed(roots, "/dev/video11"));
    EXPECT_FALSE(format_fixed(roots, "/dev/video12"));
}

// ---- YUV4MPEG2 targets and the camera writing them ---------------------------------------------

TEST(Y4mTarget, FifosAndY4mPathsOnly) {
    // A target counts as YUV4MPEG2 when it is an existing FIFO or a path ending in .y4m in any
    // case, existing or not. A plain file of another name, a folder, a device path or a card name
    // does not count.
    TempDir dir;
    const std::string fifo = (dir.path / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dir.write("plain.txt");
    EXPECT_TRUE(is_y4m_target(fifo));
    EXPECT_TRUE(is_y4m_target((dir.path / "not-yet.y4m").string()));
    EXPECT_TRUE(is_y4m_target("OUT.Y4M"));
    EXPECT_FALSE(is_y4m_target((dir.path / "plain.txt").string()));
    EXPECT_FALSE(is_y4m_target(dir.path.string()));
    EXPECT_FALSE(is_y4m_target("/dev/video0"));
    EXPECT_FALSE(is_y4m_target("Framewarden"));
    // With no device named, such a target alone counts as an installed camera.
    EXPECT_TRUE(platform::camera_installed(std::nullopt, fifo));
}

TEST(Y4mCamera, WritesHeaderThenOneFrameRecordPerFrame) {
    TempDir dir;
    const std::string out = (dir.path / "cam.y4m").string();
    const TestFrame a(5, 3, 10), b(5, 3, 11);
    // 29.97 fps must appear as F30000:1001 in the header.
    auto camera = platform::open_camera(5, 3, 29.97, std::nullopt, out);
    EXPECT_EQ(platform::camera_device(*camera), out);
    platform::send_frame(*camera, a.view());
    platform::send_frame(*camera, b.view());
    // A frame of another width is refused and writes nothing, since the file must end with b's
    // record.
    EXPECT_THROW(platform::send_frame(*camera, TestFrame(6, 3, 1).view()), std::invalid_argument);
    // The file is read only after closing, so every record is in it.
    platform::close_camera(std::move(camera));

    std::string expected = "YUV4MPEG2 W5 H3 F30000:1001 Ip A1:1 C420jpeg\n";
    // Each record is a FRAME line followed by the packed planes: 15 + 6 + 6 = 27 bytes for 5x3.
    for (const TestFrame* f : {&a, &b}) expected += "FRAME\n" + f->i420();
    EXPECT_EQ(read_file(out), expected);
}

TEST(Y4mCamera, AReaderThatGoesAwayIsAnErrorNotASignal) {
    platform::catch_interrupt();  // as the streamer does: SIGPIPE ignored
    TempDir dir;
    const std::string fifo = (dir.path / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer's open waits for a reader: open one first, without blocking.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // With a reader already open, the writer's open returns at once.
    auto camera = platform::open_camera(64, 48, 30, std::nullopt, fifo);
    ::close(reader);
    const TestFrame frame(64, 48, 4);
    try {
        // The first write after the only reader closed must fail as a system_error carrying EPIPE,
        // rather than the process being stopped by SIGPIPE.
        platform::send_frame(*camera, frame.view());
        FAIL() << "no error after the reader went away";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPIPE);
    }
}

TEST(OpenCamera, RefusesWhatNoCameraCanTake) {
    TempDir dir;
    const std::string out = (dir.path / "cam.y4m").string();
    // Zero or negative sizes and a zero or NaN rate throw invalid_argument before the output file
    // exists, as the check below shows.
    EXPECT_THROW(platform::open_camera(0, 720, 30, std::nullopt, out), std::invalid_argument);
    EXPECT_THROW(platform::open_camera(1280, -1, 30, std::nullopt, out), std::invalid_argument);
    EXPECT_THROW(platform::open_camera(64, 48, 0, std::nullopt, out), std::invalid_argument);
    EXPECT_THROW(platform::open_camera(64, 48, std::nan(""), std::nullopt, out),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(out));
    // YUYV on a loopback device: an odd width is refused before any device is looked for.
    try {
        // Only the phrase "even width" is required in the message; the rest of its wording is
        // free.
        platform::open_camera(1281, 720, 30, std::nullopt, std::nullopt);
        FAIL() << "odd width accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("even width"), std::string::npos) << e.what();
    }
}

TEST(OpenCamera, AY4mFileInAMissingFolderFailsWithTheSystemsReason) {
    TempDir dir;
    // The missing folder is never created, so opening fails with ENOENT, and the message must
    // contain the path.
    const std::string out = (dir.path / "missing" / "cam.y4m").string();
    try {
        platform::open_camera(64, 48, 30, std::nullopt, out);
        FAIL() << "opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find(out), std::string::npos) << e.what();
    }
}

#endif  // __linux__
