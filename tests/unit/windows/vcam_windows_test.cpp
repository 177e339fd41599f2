// The Windows camera drivers' protocols, with this test in the filter's place on the same named
// objects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/vcam.h"
#include "platform/windows/vcam_windows.h"

using namespace platform;
using namespace platform::vcam_windows;

namespace {

// A BGR frame whose pixel (x, y) is (x, y, 200 + frame number).
std::vector<std::uint8_t> test_frame(int width, int height, int number = 0) {
    std::vector<std::uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(200 + number);
        }
    return bgr;
}

FrameView view(const std::vector<std::uint8_t>& bgr, int width, int height) {
    return {bgr.data(), width, height, static_cast<size_t>(width) * 3};
}

// UnityCapture's filter side for one device: it creates the mutex, "Sent" and the mapping.
struct UnityReceiver {
    explicit UnityReceiver(int number) {
        mutex.reset(
            ::CreateMutexA(nullptr, FALSE, unity_object_name("UnityCapture_Mutx", number).c_str()));
        sent.reset(::CreateEventA(nullptr, FALSE, FALSE,
                                  unity_object_name("UnityCapture_Sent", number).c_str()));
        mapping.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           UNITY_DATA_OFFSET + UNITY_MAX_IMAGE_SIZE + 4,
                                           unity_object_name("UnityCapture_Data", number).c_str()));
        memory.reset(::MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        header()->max_size = UNITY_MAX_IMAGE_SIZE;
    }
    UnityHeader* header() const { return static_cast<UnityHeader*>(memory.get()); }
    const std::uint8_t* pixels() const {
        return static_cast<const std::uint8_t*>(memory.get()) + UNITY_DATA_OFFSET;
    }
    bool frame_sent() const { return ::WaitForSingleObject(sent.get(), 0) == WAIT_OBJECT_0; }

    win32::UniqueHandle mutex, sent, mapping;
    MappedView memory;
};

}  // namespace

TEST(UnityCaptureNames, DeviceNumbersNamesAndObjects) {
    const struct {
        int number;
        const char* device;
        const char* data;
    } cases[] = {
        {0, "Unity Video Capture", "UnityCapture_Data"},
        {1, "Unity Video Capture #2", "UnityCapture_Data1"},
        {9, "Unity Video Capture #10", "UnityCapture_Data9"},
        {10, "Unity Video Capture #11", "UnityCapture_Data:"},
        {73, "Unity Video Capture #74", "UnityCapture_Datay"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unity_device_name(c.number), c.device);
        EXPECT_EQ(unity_device_number(c.device), c.number);
        EXPECT_EQ(unity_object_name("UnityCapture_Data", c.number), c.data);
    }
    for (const char* other :
         {"Unity Video Capture #1", "Unity Video Capture #75", "Unity Video Capture #",
          "Unity Video Capture #2x", "Unity Video Capture 2", "OBS Virtual Camera"})
        EXPECT_EQ(unity_device_number(other), std::nullopt) << other;
}

TEST(UnityCaptureFrames, RgbaWithOpaqueAlphaLastRowFirst) {
    const auto bgr = test_frame(3, 2);
    std::vector<std::uint8_t> rgba(3 * 2 * 4);
    pack_unity_rgba(view(bgr, 3, 2), rgba.data());
    // Row 0 sent is image row 1; each pixel R, G, B, A.
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{200, 1, 0, 255, 200, 1, 1, 255, 200, 1, 2, 255,
                                               200, 0, 0, 255, 200, 0, 1, 255, 200, 0, 2, 255}));
}

TEST(UnityCaptureSender, DropsFramesUntilTheFilterIsThereThenFillsItsHeader) {
    UnityCaptureSender sender(64, 48, 5);
    const auto bgr = test_frame(64, 48);
    sender.send(view(bgr, 64, 48));  // nobody watches: dropped
    EXPECT_FALSE(sender.connected());

    UnityReceiver receiver(5);
    sender.send(view(bgr, 64, 48));
    ASSERT_TRUE(sender.connected());
    EXPECT_TRUE(receiver.frame_sent());
    // The sender created "Want", as the filter expects to open it.
    win32::UniqueHandle want(::OpenEventA(EVENT_MODIFY_STATE, FALSE, "UnityCapture_Want5"));
    EXPECT_TRUE(want);
    const UnityHeader h = *receiver.header();
    EXPECT_EQ(h.width, 64u);
    EXPECT_EQ(h.height, 48u);
    EXPECT_EQ(h.stride, 64u);
    EXPECT_EQ(h.format, 0u);
    EXPECT_EQ(h.resize_mode, 1u);
    EXPECT_EQ(h.mirror_mode, 0u);
    EXPECT_GT(h.timeout_ms, 0u);
    std::vector<std::uint8_t> expected(64 * 48 * 4);
    pack_unity_rgba(view(bgr, 64, 48), expected.data());
    EXPECT_EQ(std::memcmp(receiver.pixels(), expected.data(), expected.size()), 0);

    const auto other = test_frame(32, 48);
    EXPECT_THROW(sender.send(view(other, 32, 48)), std::invalid_argument);
    EXPECT_THROW(UnityCaptureSender(8192, 4096, 0), std::invalid_argument);  // beyond its mapping
    EXPECT_THROW(UnityCaptureSender(64, 48, UNITY_MAX_DEVICES), std::invalid_argument);
}

TEST(ObsQueue, LayoutAndIntervalAsTheWriterCreatesThem) {
    const ObsLayout hd = obs_layout(1280, 720);
    EXPECT_EQ(hd.frame_size, 1382400u);
    EXPECT_EQ(std::vector<std::uint32_t>(hd.offsets, hd.offsets + 3),
              (std::vector<std::uint32_t>{96, 1382528, 2764960}));
    EXPECT_EQ(hd.mapping_size, 4147392u);
    const ObsLayout full = obs_layout(1920, 1080);
    EXPECT_EQ(std::vector<std::uint32_t>(full.offsets, full.offsets + 3),
              (std::vector<std::uint32_t>{96, 3110528, 6220960}));
    EXPECT_EQ(full.mapping_size, 9331392u);
    EXPECT_THROW(obs_layout(321, 240), std::invalid_argument);
    EXPECT_EQ(obs_interval(30), 333333u);
    EXPECT_EQ(obs_interval(29.97), 333667u);
    EXPECT_EQ(obs_interval(60), 166667u);
}

TEST(ObsQueue, Nv12OfKnownColoursInBt601LimitedRange) {
    // white, black, pure red, pure blue: Y, U, V
    const struct {
        std::uint8_t b, g, r, y, u, v;
    } cases[] = {{255, 255, 255, 235, 128, 128},
                 {0, 0, 0, 16, 128, 128},
                 {0, 0, 255, 81, 90, 240},
                 {255, 0, 0, 41, 240, 110}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bgr(4 * 2 * 3);
        for (size_t i = 0; i < bgr.size(); i += 3) bgr[i] = c.b, bgr[i + 1] = c.g, bgr[i + 2] = c.r;
        Nv12Packer packer(4, 2);
        const auto nv12 = packer.pack(view(bgr, 4, 2));
        ASSERT_EQ(nv12.size(), 12u);
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(nv12[i], c.y, 1) << i;
        for (int i = 8; i < 12; i += 2) {
            EXPECT_NEAR(nv12[i], c.u, 1);
            EXPECT_NEAR(nv12[i + 1], c.v, 1);
        }
    }
}

TEST(ObsQueue, WriterCreatesFillsSlotsInTurnAndLeavesItStopping) {
    CameraPtr camera = open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
    EXPECT_EQ(camera_device(*camera), "OBS Virtual Camera");
    win32::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, OBS_QUEUE_NAME));
    ASSERT_TRUE(mapping);
    MappedView memory(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    const auto* header = static_cast<const ObsQueueHeader*>(memory.get());
    EXPECT_EQ(header->state, OBS_STARTING);
    EXPECT_EQ(header->cx, 64u);
    EXPECT_EQ(header->cy, 48u);
    EXPECT_EQ(header->interval, 333333u);
    EXPECT_EQ(header->offsets[0], obs_layout(64, 48).offsets[0]);

    Nv12Packer reference(64, 48);
    for (int n = 0; n < 4; ++n) {
        const auto bgr = test_frame(64, 48, n);
        send_frame(*camera, view(bgr, 64, 48));
        EXPECT_EQ(header->state, OBS_READY);
        EXPECT_EQ(header->read_idx, static_cast<std::uint32_t>(n + 1));
        const auto* slot =
            static_cast<const std::uint8_t*>(memory.get()) + header->offsets[header->read_idx % 3];
        const auto expected = reference.pack(view(bgr, 64, 48));
        EXPECT_EQ(std::memcmp(slot + OBS_FRAME_HEADER_SIZE, expected.data(), expected.size()), 0);
    }
    close_camera(std::move(camera));
    EXPECT_EQ(header->state, OBS_STOPPING);
}

TEST(ObsQueue, AQueueStillHeldIsRetriedThenReportedInUse) {
    // A reader that has not yet let go of a killed writer's queue.
    win32::UniqueHandle held(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  4096, OBS_QUEUE_NAME));
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    try {
        open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_BUSY));
        EXPECT_EQ(std::string(e.what()), "OBSVirtualCamVideo: " + win32::error_message(ERROR_BUSY));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    // Let go while the writer still retries: it gets the queue.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.reset();
    });
    CameraPtr camera = open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
    release.join();
    EXPECT_EQ(camera_device(*camera), "OBS Virtual Camera");
}

TEST(WindowsCamera, DriverAndDeviceChoice) {
    // Without a registered driver, a named device still picks its driver.
    EXPECT_EQ(camera_device(*open_camera(64, 48, 30, PixelFormat::BGR, std::nullopt,
                                         "Unity Video Capture #4")),
              "Unity Video Capture #4");
    EXPECT_EQ(camera_device(
                  *open_camera(64, 48, 30, PixelFormat::BGR, std::nullopt, "OBS Virtual Camera")),
              "OBS Virtual Camera");
    EXPECT_THROW(open_camera(64, 48, 30, PixelFormat::BGR, std::nullopt, "Webcam"),
                 std::invalid_argument);
    EXPECT_THROW(open_camera(64, 48, 30, PixelFormat::BGR, "dshow", std::nullopt),
                 std::invalid_argument);
    EXPECT_FALSE(camera_installed("dshow", std::nullopt));
}
