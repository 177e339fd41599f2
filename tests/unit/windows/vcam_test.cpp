// The Windows camera drivers' protocols, with this test in the filter's place on the same named
// objects, in the filter's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/camera_mode.h"
#include "platform/files.h"
#include "platform/vcam.h"
#include "platform/windows/vcam_windows.h"

using namespace platform;
using namespace platform::vcam_windows;

namespace {

// A frame in YUV 4:2:0 planes whose rows are padded with a byte no sample has, so a packer that
// reads past a row or ignores a stride shows. Frame `number` shifts the chroma.
struct TestFrame {
    static constexpr std::uint8_t PAD = 0xFF;

    TestFrame(int w, int h, int number = 0) : width(w), height(h) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        strides[0] = static_cast<size_t>(w) + 5;
        strides[1] = strides[2] = static_cast<size_t>(cw) + 3;
        y.assign(strides[0] * h, PAD);
        u.assign(strides[1] * ch, PAD);
        v.assign(strides[2] * ch, PAD);
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                y[row * strides[0] + x] = static_cast<std::uint8_t>(16 + (7 * x + 3 * row) % 220);
        for (int row = 0; row < ch; ++row)
            for (int x = 0; x < cw; ++x) {
                u[row * strides[1] + x] =
                    static_cast<std::uint8_t>(16 + (11 * x + 5 * row + 37 * number) % 225);
                v[row * strides[2] + x] =
                    static_cast<std::uint8_t>(16 + (5 * x + 13 * row + 71 * number) % 225);
            }
    }
    FrameView view() const {
        return {
            {y.data(), u.data(), v.data()}, {strides[0], strides[1], strides[2]}, width, height};
    }
    std::uint8_t luma(int x, int row) const { return y[row * strides[0] + x]; }
    std::uint8_t cb(int x, int row) const { return u[(row / 2) * strides[1] + x / 2]; }
    std::uint8_t cr(int x, int row) const { return v[(row / 2) * strides[2] + x / 2]; }

    int width, height;
    size_t strides[3];
    std::vector<std::uint8_t> y, u, v;
};

// NV12 written out by hand: the Y rows, then each chroma row's U and V pairs.
std::vector<std::uint8_t> nv12_of(const TestFrame& f) {
    std::vector<std::uint8_t> out;
    for (int row = 0; row < f.height; ++row)
        for (int x = 0; x < f.width; ++x) out.push_back(f.luma(x, row));
    for (int row = 0; row < f.height; row += 2)
        for (int x = 0; x < f.width; x += 2) {
            out.push_back(f.cb(x, row));
            out.push_back(f.cr(x, row));
        }
    return out;
}

// One pixel by BT.601's equations, limited range in and full range out, rounded and clamped.
std::array<int, 3> bt601_rgb(int y, int u, int v) {
    const double luma = (y - 16) * 255.0 / 219, d = (u - 128) * 255.0 / 224,
                 e = (v - 128) * 255.0 / 224;
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const auto level = [](double x) {
        return static_cast<int>(std::clamp(std::lround(x), 0L, 255L));
    };
    return {level(luma + 2 * (1 - kr) * e),
            level(luma - 2 * (1 - kb) * kb / kg * d - 2 * (1 - kr) * kr / kg * e),
            level(luma + 2 * (1 - kb) * d)};
}

// Where `rgba` (rows of width * 4 bytes, the bottom row first, as UnityCapture takes them)
// differs from the frame by BT.601 by more than `tolerance` in a colour, or has alpha other than
// 255: "x,y" of the first such pixel; empty when none does.
std::string rgba_mismatch(const std::uint8_t* rgba, const TestFrame& f, int tolerance = 2) {
    for (int row = 0; row < f.height; ++row) {
        const std::uint8_t* line = rgba + static_cast<size_t>(f.height - 1 - row) * f.width * 4;
        for (int x = 0; x < f.width; ++x) {
            const auto rgb = bt601_rgb(f.luma(x, row), f.cb(x, row), f.cr(x, row));
            const std::uint8_t* p = line + 4 * x;
            if (std::abs(p[0] - rgb[0]) > tolerance || std::abs(p[1] - rgb[1]) > tolerance ||
                std::abs(p[2] - rgb[2]) > tolerance || p[3] != 255)
                return std::to_string(x) + "," + std::to_string(row);
        }
    }
    return {};
}

// UnityCapture's filter side for one device, in the filter's order: the mutex when a consumer
// opens the camera, "Sent" and the mapping once the sender has made "Want". Once open, it asks
// for a frame ("Want") every 20 ms, as a consumer's filter does before each frame it shows,
// until told to stop asking.
struct UnityReceiver {
    explicit UnityReceiver(int device) : number(device) {
        mutex.reset(
            ::CreateMutexA(nullptr, FALSE, unity_object_name("UnityCapture_Mutx", number).c_str()));
    }
    ~UnityReceiver() {
        ended = true;
        if (asker.joinable()) asker.join();
    }
    // The filter's open: true once it has everything.
    bool open() {
        if (memory) return true;
        want.reset(::OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                unity_object_name("UnityCapture_Want", number).c_str()));
        if (!want) return false;
        sent.reset(::CreateEventA(nullptr, FALSE, FALSE,
                                  unity_object_name("UnityCapture_Sent", number).c_str()));
        mapping.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           UNITY_DATA_OFFSET + UNITY_MAX_IMAGE_SIZE + 4,
                                           unity_object_name("UnityCapture_Data", number).c_str()));
        memory.reset(::MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        header()->max_size = UNITY_MAX_IMAGE_SIZE;
        asker = std::thread([this] {
            while (!ended) {
                if (asking) ::SetEvent(want.get());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        return true;
    }
    void stop_asking() { asking = false; }
    void ask_again() { asking = true; }
    UnityHeader* header() const { return static_cast<UnityHeader*>(memory.get()); }
    // True when the frame in the mapping is `frame`, by BT.601.
    bool shows(const TestFrame& frame) const {
        return rgba_mismatch(static_cast<const std::uint8_t*>(memory.get()) + UNITY_DATA_OFFSET,
                             frame)
            .empty();
    }
    bool frame_sent() const { return ::WaitForSingleObject(sent.get(), 0) == WAIT_OBJECT_0; }

    int number;
    win32::UniqueHandle mutex, want, sent, mapping;
    MappedView memory;
    std::atomic<bool> asking{true}, ended{false};
    std::thread asker;
};

// A consumer's thread that takes the filter's mutex and holds it until told, then lets go of it
// or ends holding it.
class MutexHolder {
  public:
    enum class End { Release, Abandon };
    MutexHolder(HANDLE mutex, End end)
        : _thread([this, mutex, end] {
              ::WaitForSingleObject(mutex, INFINITE);
              _held.set_value();
              // Bounded, so that a sender that waits for good fails the test instead of hanging.
              _gave_up = _go.get_future().wait_for(std::chrono::seconds(30)) ==
                         std::future_status::timeout;
              if (end == End::Release) ::ReleaseMutex(mutex);
          }) {
        _held.get_future().wait();
    }
    // False when the holder had to give up waiting to be told.
    bool finish() {
        _go.set_value();
        _thread.join();
        return !_gave_up;
    }
    ~MutexHolder() {
        if (_thread.joinable()) finish();
    }

  private:
    std::promise<void> _held, _go;
    bool _gave_up = false;
    std::thread _thread;
};

// Polls `done` until it holds, for up to 10 s; whether it did.
template <typename F>
bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Collects what cameras report while it lives.
struct Notices {
    Notices() {
        set_camera_notice_handler([this](const std::string& m) { messages.push_back(m); });
    }
    ~Notices() { set_camera_notice_handler(nullptr); }
    std::vector<std::string> messages;
};

std::filesystem::path format_file() {
    return std::filesystem::path(win32::widen(obs_format_path()));
}

std::string format_file_text() {
    std::ifstream file(format_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void remove_format_file() {
    std::error_code ec;
    std::filesystem::remove_all(format_file(), ec);
}

// A device registration as the filter's installer writes it, removed again at the end.
class Registration {
  public:
    Registration(const wchar_t* clsid, bool wow32, const wchar_t* friendly_name,
                 const wchar_t* default_value)
        : _clsid(clsid), _view(wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY) {
        // The instance key marks the device as one of the category's, named or not.
        set(instance_path(), friendly_name ? L"FriendlyName" : nullptr, friendly_name);
        if (default_value) set(clsid_path(), nullptr, default_value);
    }
    ~Registration() {
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, instance_path().c_str(), _view, 0);
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, clsid_path().c_str(), _view, 0);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    std::wstring instance_path() const {
        return L"Software\\Classes\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\" +
               _clsid;
    }
    std::wstring clsid_path() const { return L"Software\\Classes\\CLSID\\" + _clsid; }
    void set(const std::wstring& path, const wchar_t* name, const wchar_t* text) const {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                    KEY_SET_VALUE | _view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (text)
            ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }

    std::wstring _clsid;
    REGSAM _view;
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

TEST(UnityCaptureNames, FilterClsidsToDeviceNumbers) {
    const struct {
        const wchar_t* clsid;
        bool wow32;
        std::optional<int> number;
    } cases[] = {
        {L"{5C2CD55C-92AD-4999-8666-912BD3E70010}", false, 0},
        {L"{5c2cd55c-92ad-4999-8666-912bd3e70010}", false, 0},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E70011}", false, std::nullopt},  // its property page
        {L"{5C2CD55C-92AD-4999-8666-912BD3E70012}", false, 1},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E7005A}", false, 73},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E7005B}", false, std::nullopt},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E70020}", true, 0},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E70023}", true, 2},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E70010}", true, std::nullopt},
        {L"{A3FCE0F5-3493-419F-958A-ABA1250EC20B}", false, std::nullopt},
        {L"{5C2CD55C-92AD-4999-8666-912BD3E700}", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unity_clsid_device(c.clsid, c.wow32), c.number) << win32::narrow(c.clsid);
}

TEST(UnityCaptureNames, CustomNamesAreReadWhereTheInstallerRegisteredThem) {
    const Registration main(L"{5C2CD55C-92AD-4999-8666-912BD3E70010}", false, L"直播摄像头",
                            L"直播摄像头");
    const Registration third(L"{5C2CD55C-92AD-4999-8666-912BD3E70013}", false, nullptr,
                             L"Studio Cam #3");
    const Registration second32(L"{5C2CD55C-92AD-4999-8666-912BD3E70022}", true, L"Cam32 #2",
                                nullptr);
    const Registration other(L"{A3FCE0F5-3493-419F-958A-ABA1250EC20B}", false,
                             L"OBS Virtual Camera", nullptr);
    std::vector<std::pair<std::string, int>> found;
    for (const UnityDevice& d : unity_registered_devices()) found.emplace_back(d.name, d.number);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, int>>{
                         {"Cam32 #2", 1}, {"Studio Cam #3", 2}, {"直播摄像头", 0}}));

    // Chosen by that name, the camera is that device and says so.
    const TestFrame frame(64, 48);
    for (const auto& [name, number] : found) {
        CameraPtr camera = open_camera(64, 48, 30, std::nullopt, name);
        EXPECT_EQ(camera_device(*camera), name);
        UnityReceiver receiver(number);
        send_frame(*camera, frame.view());
        ASSERT_TRUE(receiver.open()) << name;
        send_frame(*camera, frame.view());
        EXPECT_TRUE(receiver.frame_sent()) << name;
    }
    // Unnamed, device 0 goes by its registered name.
    EXPECT_EQ(camera_device(*open_camera(64, 48, 30, "unitycapture", std::nullopt)), "直播摄像头");
}

TEST(UnityCaptureFrames, KnownColoursInFullRangeRgba) {
    // Y, U, V in limited range; R, G, B
    const struct {
        std::uint8_t y, u, v, r, g, b;
    } cases[] = {
        {235, 128, 128, 255, 255, 255},  // white
        {16, 128, 128, 0, 0, 0},         // black
        {126, 128, 128, 128, 128, 128},  // mid grey
        {81, 90, 240, 255, 0, 0},        // red
        {145, 54, 34, 0, 255, 0},        // green
        {41, 240, 110, 0, 0, 255},       // blue
        {0, 0, 0, 0, 135, 0},            // below the range: clamped, not wrapped
        {255, 255, 255, 255, 125, 255},  // above it
    };
    for (const auto& c : cases) {
        const std::uint8_t y[4] = {c.y, c.y, c.y, c.y}, u[1] = {c.u}, v[1] = {c.v};
        const FrameView frame{{y, u, v}, {2, 1, 1}, 2, 2};
        std::uint8_t rgba[16];
        pack_unity_rgba(frame, rgba);
        for (int i = 0; i < 16; i += 4) {
            SCOPED_TRACE(testing::Message() << int(c.y) << " " << int(c.u) << " " << int(c.v));
            EXPECT_NEAR(rgba[i], c.r, 2);
            EXPECT_NEAR(rgba[i + 1], c.g, 2);
            EXPECT_NEAR(rgba[i + 2], c.b, 2);
            EXPECT_EQ(rgba[i + 3], 255);
        }
    }
}

TEST(UnityCaptureFrames, EveryPixelByBt601TheLastRowFirst) {
    // Odd sizes: the last column and row have chroma of their own.
    for (const auto& [w, h] : {std::pair{64, 48}, {5, 3}, {1, 1}, {2, 7}}) {
        const TestFrame frame(w, h);
        std::vector<std::uint8_t> rgba(static_cast<size_t>(w) * h * 4 + 4, 0x5A);
        pack_unity_rgba(frame.view(), rgba.data());
        EXPECT_EQ(rgba_mismatch(rgba.data(), frame), "") << w << "x" << h;
        // Exactly the frame's bytes: nothing past its end.
        EXPECT_EQ(std::vector<std::uint8_t>(rgba.end() - 4, rgba.end()),
                  std::vector<std::uint8_t>(4, 0x5A));
    }
}

TEST(UnityCaptureSender, DropsFramesUntilTheFilterIsThereThenFillsItsHeader) {
    UnityCaptureSender sender(64, 48, 30, 5, "Unity Video Capture #6");
    const TestFrame frame(64, 48);
    sender.send(frame.view());  // nobody watches: dropped
    EXPECT_FALSE(sender.connected());

    // The handshake in the filter's order: its mutex, the sender's "Want", then the rest.
    UnityReceiver receiver(5);
    EXPECT_FALSE(receiver.open());
    sender.send(frame.view());
    EXPECT_FALSE(sender.connected());
    ASSERT_TRUE(receiver.open());
    sender.send(frame.view());
    ASSERT_TRUE(sender.connected());
    EXPECT_TRUE(receiver.frame_sent());
    const UnityHeader h = *receiver.header();
    EXPECT_EQ(h.width, 64u);
    EXPECT_EQ(h.height, 48u);
    EXPECT_EQ(h.stride, 64u);
    EXPECT_EQ(h.format, 0u);
    EXPECT_EQ(h.resize_mode, 1u);
    EXPECT_EQ(h.mirror_mode, 0u);
    EXPECT_GT(h.timeout_ms, 0u);
    EXPECT_TRUE(receiver.shows(frame));

    for (const auto& [w, h] : {std::pair{32, 48}, {64, 47}})
        EXPECT_THROW(sender.send(TestFrame(w, h).view()), std::invalid_argument) << w << "x" << h;
    EXPECT_THROW(UnityCaptureSender(8192, 4096, 30, 0, ""), std::invalid_argument);
    EXPECT_THROW(UnityCaptureSender(64, 48, 30, UNITY_MAX_DEVICES, ""), std::invalid_argument);
}

TEST(UnityCaptureSender, AFilterHoldingItsMutexCostsFramesNotTheSender) {
    Notices notices;
    UnityReceiver receiver(6);
    UnityCaptureSender sender(64, 48, 30, 6, "Unity Video Capture #7");
    const TestFrame first(64, 48, 0), second(64, 48, 1);
    sender.send(first.view());
    ASSERT_TRUE(receiver.open());
    sender.send(first.view());
    ASSERT_TRUE(receiver.shows(first));
    ASSERT_FALSE(receiver.shows(second)) << "the two frames must differ to be told apart";
    ASSERT_TRUE(receiver.frame_sent());

    for (size_t stall = 1; stall <= 2; ++stall) {
        MutexHolder hung(receiver.mutex.get(), MutexHolder::End::Release);
        for (int i = 0; i < 3; ++i) sender.send(second.view());  // each returns, dropped
        EXPECT_TRUE(hung.finish()) << "a send waited for the mutex until the holder gave up";
        EXPECT_TRUE(receiver.shows(first));
        EXPECT_FALSE(receiver.frame_sent());
        // One report per stall, however many frames it cost.
        ASSERT_EQ(notices.messages.size(), stall);
        EXPECT_EQ(notices.messages.back(),
                  "UnityCapture_Mutx6: " + win32::error_message(WAIT_TIMEOUT));
        sender.send(second.view());
        EXPECT_TRUE(receiver.shows(second));
        EXPECT_TRUE(receiver.frame_sent());
        if (stall == 1) {
            // Hung again before a second of frames went through: the same stall.
            MutexHolder again(receiver.mutex.get(), MutexHolder::End::Release);
            sender.send(second.view());
            EXPECT_TRUE(again.finish());
            EXPECT_EQ(notices.messages.size(), 1u);
        }
        // A second's worth of frames (30 at 30 fps) ends the stall.
        for (int i = 0; i < 30; ++i) sender.send(first.view());
        (void)receiver.frame_sent();
    }

    // A consumer that died holding the mutex left it to the sender.
    MutexHolder dead(receiver.mutex.get(), MutexHolder::End::Abandon);
    EXPECT_TRUE(dead.finish());
    sender.send(second.view());
    EXPECT_TRUE(receiver.shows(second));
    EXPECT_EQ(notices.messages.size(), 2u);
}

TEST(UnityCaptureSender, MutexWaitIsTwoFramesWithinTheFiltersBounds) {
    const struct {
        double fps;
        int ms;
    } cases[] = {{30, 200}, {5, 400}, {1, 500}, {120, 200}};
    for (const auto& c : cases) EXPECT_EQ(unity_lock_wait(c.fps).count(), c.ms) << c.fps;
}

TEST(UnityCaptureSender, ConvertsNoFrameWhileNoConsumerAsksForOne) {
    UnityReceiver receiver(7);
    UnityCaptureSender sender(64, 48, 30, 7, "Unity Video Capture #8");
    const TestFrame first(64, 48, 0), second(64, 48, 1), third(64, 48, 2);
    sender.send(first.view());
    ASSERT_TRUE(receiver.open());
    sender.send(first.view());
    ASSERT_TRUE(receiver.shows(first));
    // The last consumer left; the sender's own handles keep the objects. A request it made
    // just before may still be pending: it is answered, and a second later no more.
    receiver.stop_asking();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sender.send(first.view());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    (void)receiver.frame_sent();
    sender.send(second.view());
    EXPECT_TRUE(receiver.shows(first));
    EXPECT_FALSE(receiver.frame_sent());
    // A consumer is back: its first request gets a frame.
    receiver.ask_again();
    EXPECT_TRUE(wait_until([&] {
        sender.send(third.view());
        return receiver.shows(third);
    }));
    EXPECT_TRUE(receiver.frame_sent());
}

TEST(UnityCaptureSender, KeepsTheLastFrameUpThroughARestartAndNotAfterAStop) {
    UnityReceiver receiver(8);
    {
        UnityCaptureSender crashed(64, 48, 30, 8, "Unity Video Capture #9");
        crashed.send(TestFrame(64, 48).view());
        ASSERT_TRUE(receiver.open());
        crashed.send(TestFrame(64, 48).view());
        // Gone without a stop: the filter keeps the picture for its time-out, which must outlast
        // a streamer's relaunch after a missed heartbeat (10 s to notice it, 8 s to stop it).
        EXPECT_GE(receiver.header()->timeout_ms, 30'000u);
    }
    EXPECT_GE(receiver.header()->timeout_ms, 30'000u);
    CameraPtr camera = open_camera(64, 48, 30, std::nullopt, "Unity Video Capture #9");
    send_frame(*camera, TestFrame(64, 48).view());
    close_camera(std::move(camera));
    // The filter shows its stopped picture from the next frame that brings nothing new.
    EXPECT_EQ(receiver.header()->timeout_ms, 0u);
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

TEST(ObsQueue, FormatFileTextBothWays) {
    EXPECT_EQ(obs_format_text({1280, 720, 333333}), "1280x720x333333");
    const struct {
        const char* text;
        std::optional<ObsFormat> format;
    } cases[] = {
        {"1280x720x333333", ObsFormat{1280, 720, 333333}},
        {"1920x1080x166667\r\n", ObsFormat{1920, 1080, 166667}},
        {"1280x720", std::nullopt},
        {"1280x720x333333x1", std::nullopt},
        {"0x720x333333", std::nullopt},
        {"1280x720x0", std::nullopt},
        {"-1280x720x333333", std::nullopt},
        {"1280 x720x333333", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(obs_format_parse(c.text), c.format) << c.text;
}

TEST(ObsQueue, Nv12IsTheFramesPlanesWithChromaInterleaved) {
    for (const auto& [w, h] : {std::pair{64, 48}, {2, 2}, {6, 4}}) {
        Nv12Packer packer(w, h);
        for (int n = 0; n < 2; ++n) {  // the buffer reused
            const TestFrame frame(w, h, n);
            const auto nv12 = packer.pack(frame.view());
            EXPECT_EQ(std::vector<std::uint8_t>(nv12.begin(), nv12.end()), nv12_of(frame))
                << w << "x" << h << " frame " << n;
        }
        EXPECT_THROW(packer.pack(TestFrame(w + 2, h).view()), std::invalid_argument);
    }
    EXPECT_THROW(Nv12Packer(5, 4), std::invalid_argument);
}

TEST(ObsQueue, WriterCreatesWritesItsFormatIsReadyAtOnceFillsSlotsAndLeavesItStopping) {
    remove_format_file();
    CameraPtr camera = open_camera(64, 48, 30, "obs", std::nullopt);
    EXPECT_EQ(camera_device(*camera), "OBS Virtual Camera");
    // A filter created from now on offers this size, whether from the file or from the queue.
    EXPECT_EQ(format_file_text(), "64x48x333333");
    win32::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, OBS_QUEUE_NAME));
    ASSERT_TRUE(mapping);
    MappedView memory(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    const auto* header = static_cast<const ObsQueueHeader*>(memory.get());
    const auto slot = [&] {
        return static_cast<const std::uint8_t*>(memory.get()) +
               header->offsets[header->read_idx % 3] + OBS_FRAME_HEADER_SIZE;
    };
    EXPECT_EQ(header->state, OBS_READY);
    EXPECT_EQ(header->cx, 64u);
    EXPECT_EQ(header->cy, 48u);
    EXPECT_EQ(header->interval, 333333u);
    EXPECT_EQ(header->offsets[0], obs_layout(64, 48).offsets[0]);
    ASSERT_EQ(header->read_idx, 1u);
    std::vector<std::uint8_t> black(64 * 48 * 3 / 2, 128);
    std::fill_n(black.begin(), 64 * 48, std::uint8_t{16});
    EXPECT_EQ(std::memcmp(slot(), black.data(), black.size()), 0);

    for (int n = 0; n < 4; ++n) {
        const TestFrame frame(64, 48, n);
        send_frame(*camera, frame.view());
        EXPECT_EQ(header->state, OBS_READY);
        EXPECT_EQ(header->read_idx, static_cast<std::uint32_t>(n + 2));
        const auto expected = nv12_of(frame);
        EXPECT_EQ(std::vector<std::uint8_t>(slot(), slot() + expected.size()), expected) << n;
    }
    EXPECT_THROW(send_frame(*camera, TestFrame(64, 46).view()), std::invalid_argument);
    close_camera(std::move(camera));
    EXPECT_EQ(header->state, OBS_STOPPING);
    remove_format_file();
}

TEST(ObsQueue, AFormatFileThatCannotBeWrittenIsReportedAndTheCameraRuns) {
    Notices notices;
    remove_format_file();
    std::filesystem::create_directories(format_file());  // nothing can replace it
    CameraPtr camera = open_camera(64, 48, 30, "obs", std::nullopt);
    send_frame(*camera, TestFrame(64, 48).view());
    close_camera(std::move(camera));
    remove_format_file();
    ASSERT_EQ(notices.messages.size(), 1u);
    EXPECT_NE(notices.messages[0].find("obs-virtualcam.txt: "), std::string::npos)
        << notices.messages[0];
}

TEST(ObsQueue, InUseWaitIsTenFramesOfTheLastIntervalWithinBounds) {
    const struct {
        std::uint64_t interval;
        int ms;
    } cases[] = {{0, 1200},         {333333, 1200},      {2'000'000, 2500},
                 {2'500'000, 3000}, {100'000'000, 3000}, {UINT64_MAX, 3000}};
    for (const auto& c : cases) EXPECT_EQ(obs_in_use_wait(c.interval).count(), c.ms) << c.interval;
}

TEST(ObsQueue, AQueueStillHeldIsRetriedForTenOfItsReadersFramesThenReportedInUse) {
    // A reader that has not yet let go of a killed writer's queue: it lets go after ten of its
    // frames, at the interval of the queue it holds or of the format file it was created with.
    const struct {
        std::uint64_t held_interval;
        const char* file;
        int release_ms;  // -1: never
        int at_least_ms;
    } cases[] = {
        {0, nullptr, -1, 1100},           {0, nullptr, 300, 0},
        {2'000'000, nullptr, 1500, 0},     // a 5 fps reader: 2 s
        {0, "320x240x2000000", 1500, 0},   // the same, known from the file
        {100'000'000, nullptr, -1, 2900},  // never more than about 3 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.held_interval << " " << (c.file ? c.file : "-") << " " << c.release_ms);
        remove_format_file();
        if (c.file) write_file_atomically(obs_format_path(), c.file);
        win32::UniqueHandle held(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                      0, 4096, OBS_QUEUE_NAME));
        ASSERT_TRUE(held);
        {
            MappedView memory(::MapViewOfFile(held.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
            auto* header = static_cast<ObsQueueHeader*>(memory.get());
            header->interval = c.held_interval;
            header->state = OBS_READY;
        }
        const auto start = std::chrono::steady_clock::now();
        if (c.release_ms >= 0) {
            std::thread release([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.release_ms));
                held.reset();
            });
            try {
                CameraPtr camera = open_camera(64, 48, 30, "obs", std::nullopt);
                EXPECT_EQ(camera_device(*camera), "OBS Virtual Camera");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            release.join();
            continue;
        }
        try {
            open_camera(64, 48, 30, "obs", std::nullopt);
            ADD_FAILURE() << "opened a queue in use";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_BUSY));
            EXPECT_EQ(std::string(e.what()),
                      "OBSVirtualCamVideo: " + win32::error_message(ERROR_BUSY));
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(c.at_least_ms));
        EXPECT_LT(waited, std::chrono::seconds(20));
        // A writer that never had the queue leaves the running writer's mode alone.
        EXPECT_EQ(format_file_text(), c.file ? c.file : "");
    }
    remove_format_file();
}

TEST(ObsQueue, AWriterTakingOverFromAnotherSizeShowsStartingForTwoOfTheOldFramesFirst) {
    // A reader of a killed 320x240 writer's queue, about to let go of it. A filter that reopens
    // the name must see the new queue STARTING at one of its ticks (33 ms apart here), or it
    // keeps reading with the old size.
    remove_format_file();
    win32::UniqueHandle held(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  4096, OBS_QUEUE_NAME));
    ASSERT_TRUE(held);
    {
        MappedView memory(::MapViewOfFile(held.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        auto* header = static_cast<ObsQueueHeader*>(memory.get());
        header->cx = 320;
        header->cy = 240;
        header->interval = 333333;
        header->state = OBS_READY;
    }
    std::vector<std::uint32_t> states;
    std::chrono::steady_clock::time_point first_seen, ready_seen;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        win32::UniqueHandle mapping;
        while (!mapping && std::chrono::steady_clock::now() < deadline) {
            mapping.reset(::OpenFileMappingW(FILE_MAP_READ, FALSE, OBS_QUEUE_NAME));
            if (!mapping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!mapping) return;
        MappedView memory(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
        const auto* header = static_cast<const ObsQueueHeader*>(memory.get());
        first_seen = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            const std::uint32_t state = std::atomic_ref(header->state).load();
            if (states.empty() || states.back() != state) states.push_back(state);
            if (state == OBS_READY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ready_seen = std::chrono::steady_clock::now();
    });
    CameraPtr camera = open_camera(640, 480, 30, "obs", std::nullopt);
    reader.join();
    close_camera(std::move(camera));
    remove_format_file();
    // INVALID only while the header was still being written.
    std::erase(states, OBS_INVALID);
    EXPECT_EQ(states, (std::vector<std::uint32_t>{OBS_STARTING, OBS_READY}));
    EXPECT_GE(ready_seen - first_seen, std::chrono::milliseconds(66));
}

TEST(ObsQueue, SettleTimeIsTwoOldFramesAndAMarginAtMostThreeSeconds) {
    const struct {
        std::uint64_t interval;
        int ms;
    } cases[] = {
        {0, 250}, {333333, 316}, {2'000'000, 650}, {100'000'000, 3000}, {UINT64_MAX, 3000}};
    for (const auto& c : cases) EXPECT_EQ(obs_settle_time(c.interval).count(), c.ms) << c.interval;
}

TEST(CameraMode, TheObsCameraIsOfferedTheModeAheadUnlessAQueueIsThereWhichIsSeenHeld) {
    remove_format_file();
    int asked = 0;
    const auto mode = [&]() -> std::optional<CameraMode> {
        ++asked;
        return CameraMode{640, 360, 25};
    };
    // Not the OBS camera: nothing to offer, and the video is not even looked at.
    EXPECT_FALSE(offer_camera_mode("unitycapture", std::nullopt, mode));
    EXPECT_FALSE(offer_camera_mode(std::nullopt, "Unity Video Capture", mode));
    EXPECT_FALSE(offer_camera_mode("dshow", std::nullopt, mode));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(std::filesystem::exists(format_file()));

    EXPECT_TRUE(offer_camera_mode("obs", std::nullopt, mode));
    EXPECT_EQ(format_file_text(), "640x360x400000");
    const auto unknown = [] { return std::optional<CameraMode>{}; };
    EXPECT_FALSE(offer_camera_mode(std::nullopt, "OBS Virtual Camera", unknown));
    EXPECT_EQ(format_file_text(), "640x360x400000");
    EXPECT_FALSE(camera_held_elsewhere("obs", std::nullopt));

    CameraPtr camera = open_camera(64, 48, 30, "obs", std::nullopt);
    // A running writer's mode stands; its queue, seen from where no camera of ours is open, is
    // a camera held.
    EXPECT_FALSE(offer_camera_mode("obs", std::nullopt, mode));
    EXPECT_EQ(format_file_text(), "64x48x333333");
    EXPECT_TRUE(camera_held_elsewhere("obs", std::nullopt));
    EXPECT_TRUE(camera_held_elsewhere(std::nullopt, "OBS Virtual Camera"));
    EXPECT_FALSE(camera_held_elsewhere("unitycapture", std::nullopt));
    EXPECT_FALSE(camera_held_elsewhere("dshow", std::nullopt));
    close_camera(std::move(camera));
    EXPECT_FALSE(camera_held_elsewhere("obs", std::nullopt));
    remove_format_file();
}

TEST(WindowsCamera, DriverAndDeviceChoice) {
    // Without a registered driver, a named device still picks its driver.
    EXPECT_EQ(camera_device(*open_camera(64, 48, 30, std::nullopt, "Unity Video Capture #4")),
              "Unity Video Capture #4");
    EXPECT_EQ(camera_device(*open_camera(64, 48, 30, std::nullopt, "OBS Virtual Camera")),
              "OBS Virtual Camera");
    const struct {
        std::optional<std::string> driver, device;
    } refused[] = {
        {std::nullopt, "Webcam"},
        {"dshow", std::nullopt},
        // a device of another driver than the one asked for, or of none
        {"unitycapture", "OBS Virtual Camera"},
        {"obs", "Unity Video Capture"},
        {"unitycapture", "Webcam"},
    };
    for (const auto& c : refused)
        EXPECT_THROW(open_camera(64, 48, 30, c.driver, c.device), std::invalid_argument)
            << c.driver.value_or("-") << " " << c.device.value_or("-");
    EXPECT_FALSE(camera_installed("dshow", std::nullopt));
}
