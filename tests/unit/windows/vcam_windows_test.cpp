// The Windows camera drivers' protocols, with this test in the filter's place on the same named
// objects, in the filter's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/system.h"
#include "platform/vcam.h"
#include "platform/windows/vcam_windows.h"

using namespace platform;
using namespace platform::vcam_windows;

namespace {

// A BGR frame whose pixel (x, y) is (x, y, 200 + frame number).
std::vector<std::uint8_t> test_frame(int width, int height, int number = 0) {
    // The size is computed in size_t before multiplying, so the int dimensions are not multiplied
    // as int. Each coordinate is cut to a byte, so B and G repeat every 256 pixels; the tests stay
    // under 256 wide and high, so there every pixel's B and G are its x and y. The R value 200 +
    // number also wraps once number passes 55.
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

// Rows are tightly packed, so the stride is width * 3 bytes with no padding. The view points into
// bgr, so bgr must outlive it.
FrameView view(const std::vector<std::uint8_t>& bgr, int width, int height) {
    return {bgr.data(), width, height, static_cast<size_t>(width) * 3};
}

// The output holds four bytes per pixel, which is what pack_unity_rgba writes. The result is the
// image a receiver is expected to show.
std::vector<std::uint8_t> rgba_of(const std::vector<std::uint8_t>& bgr, int width, int height) {
    std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    pack_unity_rgba(view(bgr, width, height), rgba.data());
    return rgba;
}

// UnityCapture's filter side for one device, in the filter's order: the mutex when a consumer
// opens the camera, "Sent" and the mapping once the sender has made "Want".
struct UnityReceiver {
    // The mutex is created at construction, before any send. The sender tests below show that a
    // send makes "Want" only once this mutex exists.
    explicit UnityReceiver(int device) : number(device) {
        mutex.reset(
            ::CreateMutexA(nullptr, FALSE, unity_object_name("UnityCapture_Mutx", number).c_str()));
    }
    // The filter's open: true once it has everything.
    bool open() {
        // Once mapped, open() does nothing more and keeps reporting success.
        if (memory) return true;
        const win32::UniqueHandle want(::OpenEventA(
            EVENT_MODIFY_STATE, FALSE, unity_object_name("UnityCapture_Want", number).c_str()));
        // "Want" does not exist yet, so nothing is created and a later call can retry.
        if (!want) return false;
        // The second argument FALSE makes "Sent" auto-reset and unsignalled at first, so each
        // signal is consumed by one successful wait.
        sent.reset(::CreateEventA(nullptr, FALSE, FALSE,
                                  unity_object_name("UnityCapture_Sent", number).c_str()));
        // The mapping is page-file backed. It is sized for the header area up to
        // UNITY_DATA_OFFSET, the largest image, and 4 more bytes.
        mapping.reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           UNITY_DATA_OFFSET + UNITY_MAX_IMAGE_SIZE + 4,
                                           unity_object_name("UnityCapture_Data", number).c_str()));
        memory.reset(::MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        // The filter side writes the largest image it accepts into the shared header.
        header()->max_size = UNITY_MAX_IMAGE_SIZE;
        return true;
    }
    UnityHeader* header() const { return static_cast<UnityHeader*>(memory.get()); }
    // Only rgba.size() bytes from UNITY_DATA_OFFSET are compared, so header fields never affect
    // the result.
    bool shows(const std::vector<std::uint8_t>& rgba) const {
        return std::memcmp(static_cast<const std::uint8_t*>(memory.get()) + UNITY_DATA_OFFSET,
                           rgba.data(), rgba.size()) == 0;
    }
    // A zero timeout polls. Because "Sent" is auto-reset, a true result also clears it, so two
    // calls after one frame return true and then false.
    bool frame_sent() const { return ::WaitForSingleObject(sent.get(), 0) == WAIT_OBJECT_0; }

    int number;
    win32::UniqueHandle mutex, sent, mapping;
    MappedView memory;
};

// A consumer's thread that takes the filter's mutex and holds it until told, then lets go of it
// or ends holding it.
class MutexHolder {
  public:
    // With Abandon, the thread exits while it still owns the mutex. Windows then marks the mutex
    // abandoned and hands ownership to the next waiter with WAIT_ABANDONED.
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
        // The constructor blocks until the thread owns the mutex. Every send made after
        // construction therefore finds the mutex held.
        _held.get_future().wait();
    }
    // False when the holder had to give up waiting to be told.
    bool finish() {
        // The promise can be set only once. The destructor calls finish() only while the thread is
        // joinable, and join ends that, so finish() never runs twice through the destructor.
        _go.set_value();
        _thread.join();
        return !_gave_up;
    }
    // This lets a test that fails before calling finish() still release the thread rather than
    // destroy a joinable std::thread.
    ~MutexHolder() {
        if (_thread.joinable()) finish();
    }

  private:
    // _thread is declared last, so both promises and _gave_up are constructed before the thread's
    // lambda starts using them.
    std::promise<void> _held, _go;
    // Only the thread writes this, and it is read only after join, so the join orders the write
    // before the read.
    bool _gave_up = false;
    std::thread _thread;
};

// Collects what cameras report while it lives.
struct Notices {
    // The handler captures this, and the destructor clears it so no report reaches a destroyed
    // Notices. A second live Notices would replace the first one's handler.
    Notices() {
        set_camera_notice_handler([this](const std::string& m) { messages.push_back(m); });
    }
    ~Notices() { set_camera_notice_handler(nullptr); }
    std::vector<std::string> messages;
};

// obs_format_path() gives a narrow string; it is widened for std::filesystem.
std::filesystem::path format_file() {
    return std::filesystem::path(win32::widen(obs_format_path()));
}

// The file is read in binary mode so its bytes come back unchanged. A missing file gives a failed
// stream and no text.
std::string format_file_text() {
    std::ifstream file(format_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// remove_all also removes the directory one test puts at this path. The error_code overload keeps
// a missing path from throwing.
void remove_format_file() {
    std::error_code ec;
    std::filesystem::remove_all(format_file(), ec);
}

// A device registration as the filter's installer writes it, removed again at the end.
class Registration {
  public:
    // _view selects the 32-bit or 64-bit registry view for both keys, and the destructor uses the
    // same view.
    Registration(const wchar_t* clsid, bool wow32, const wchar_t* friendly_name,
                 const wchar_t* default_value)
        : _clsid(clsid), _view(wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY) {
        // The instance key marks the device as one of the category's, named or not.
        set(instance_path(), friendly_name ? L"FriendlyName" : nullptr, friendly_name);
        // The CLSID key's default value is written only when one is given.
        if (default_value) set(clsid_path(), nullptr, default_value);
    }
    // RegDeleteKeyExW removes only a key without subkeys, and its results are ignored here, so a
    // failed delete leaves the key in place.
    ~Registration() {
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, instance_path().c_str(), _view, 0);
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, clsid_path().c_str(), _view, 0);
    }
    // Copying is deleted so that two objects never delete the same keys.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    std::wstring instance_path() const {
        return L"Software\\Classes\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\" +
               _clsid;
    }
    std::wstring clsid_path() const { return L"Software\\Classes\\CLSID\\" + _clsid; }
    // A null name writes the key's default value, and null text creates the key with no value. The
    // byte count includes the terminating null. ASSERT_EQ returns only from set(), so the test
    // goes on after a failure.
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
    // These are refused: "#1" (device 0 carries no number), a number past "#74", an empty or
    // non-numeric suffix, a missing '#', and another driver's name.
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
    // The cases check that CLSIDs match regardless of case and that the property page's CLSID maps
    // to no device. They also check the last device and the one past it, that the 32-bit view has
    // its own range where a 64-bit CLSID matches nothing, and that a truncated CLSID is rejected.
    for (const auto& c : cases)
        EXPECT_EQ(unity_clsid_device(c.clsid, c.wow32), c.number) << win32::narrow(c.clsid);
}

TEST(UnityCaptureNames, CustomNamesAreReadWhereTheInstallerRegisteredThem) {
    // When both are present, the FriendlyName and the default value agree here. "third" has only a
    // default value and "second32" only a FriendlyName, so either source must yield the name.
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
    // The strings sort by UTF-8 bytes, so both ASCII names come before the Chinese one, whose
    // bytes are all 0x80 or above. The registration with the other CLSID is not listed.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, int>>{
                         {"Cam32 #2", 1}, {"Studio Cam #3", 2}, {"直播摄像头", 0}}));

    // Chosen by that name, the camera is that device and says so.
    const auto bgr = test_frame(64, 48);
    for (const auto& [name, number] : found) {
        CameraPtr camera = open_camera(64, 48, 30, PixelFormat::BGR, std::nullopt, name);
        EXPECT_EQ(camera_device(*camera), name);
        UnityReceiver receiver(number);
        // The receiver's mutex exists now, so this send creates "Want" and drops the frame. open()
        // then succeeds, and the next send delivers a frame.
        send_frame(*camera, view(bgr, 64, 48));
        ASSERT_TRUE(receiver.open()) << name;
        send_frame(*camera, view(bgr, 64, 48));
        EXPECT_TRUE(receiver.frame_sent()) << name;
    }
    // Unnamed, device 0 goes by its registered name.
    EXPECT_EQ(
        camera_device(*open_camera(64, 48, 30, PixelFormat::BGR, "unitycapture", std::nullopt)),
        "直播摄像头");
}

TEST(UnityCaptureFrames, RgbaWithOpaqueAlphaLastRowFirst) {
    // Pixel (x, y) is BGR (x, y, 200). Packed, it becomes R 200, G y, B x, A 255, with image row 1
    // sent first.
    const auto bgr = test_frame(3, 2);
    // Row 0 sent is image row 1; each pixel R, G, B, A.
    EXPECT_EQ(rgba_of(bgr, 3, 2),
              (std::vector<std::uint8_t>{200, 1, 0, 255, 200, 1, 1, 255, 200, 1, 2, 255,
                                         200, 0, 0, 255, 200, 0, 1, 255, 200, 0, 2, 255}));
}

TEST(UnityCaptureSender, DropsFramesUntilTheFilterIsThereThenFillsItsHeader) {
    UnityCaptureSender sender(64, 48, 30, 5, "Unity Video Capture #6");
    const auto bgr = test_frame(64, 48);
    // No receiver mutex exists, so the sender makes no objects and the frame is lost.
    sender.send(view(bgr, 64, 48));  // nobody watches: dropped
    EXPECT_FALSE(sender.connected());

    // The handshake in the filter's order: its mutex, the sender's "Want", then the rest.
    UnityReceiver receiver(5);
    // The mutex exists, but no send has made "Want" since the mutex appeared.
    EXPECT_FALSE(receiver.open());
    // This send finds the mutex and creates "Want", but there is still no mapping, so the frame is
    // dropped.
    sender.send(view(bgr, 64, 48));
    EXPECT_FALSE(sender.connected());
    ASSERT_TRUE(receiver.open());
    sender.send(view(bgr, 64, 48));
    ASSERT_TRUE(sender.connected());
    EXPECT_TRUE(receiver.frame_sent());
    const UnityHeader h = *receiver.header();
    EXPECT_EQ(h.width, 64u);
    EXPECT_EQ(h.height, 48u);
    // For this 64-pixel-wide frame the stride equals the width in pixels, not in bytes.
    EXPECT_EQ(h.stride, 64u);
    EXPECT_EQ(h.format, 0u);
    EXPECT_EQ(h.resize_mode, 1u);
    EXPECT_EQ(h.mirror_mode, 0u);
    EXPECT_GT(h.timeout_ms, 0u);
    EXPECT_TRUE(receiver.shows(rgba_of(bgr, 64, 48)));

    const auto other = test_frame(32, 48);
    // The sender's size is fixed at construction, so a 32-wide frame throws.
    EXPECT_THROW(sender.send(view(other, 32, 48)), std::invalid_argument);
    EXPECT_THROW(UnityCaptureSender(8192, 4096, 30, 0, ""), std::invalid_argument);
    // Device numbers are checked against UNITY_MAX_DEVICES, and that value itself is refused.
    EXPECT_THROW(UnityCaptureSender(64, 48, 30, UNITY_MAX_DEVICES, ""), std::invalid_argument);
}

TEST(UnityCaptureSender, AFilterHoldingItsMutexCostsFramesNotTheSender) {
    Notices notices;
    UnityReceiver receiver(6);
    UnityCaptureSender sender(64, 48, 30, 6, "Unity Video Capture #7");
    const auto first = test_frame(64, 48, 0), second = test_frame(64, 48, 1);
    const auto first_rgba = rgba_of(first, 64, 48), second_rgba = rgba_of(second, 64, 48);
    sender.send(view(first, 64, 48));
    ASSERT_TRUE(receiver.open());
    sender.send(view(first, 64, 48));
    ASSERT_TRUE(receiver.shows(first_rgba));
    ASSERT_TRUE(receiver.frame_sent());

    // Two rounds show that a new stall is reported again once the earlier one has ended.
    for (size_t stall = 1; stall <= 2; ++stall) {
        MutexHolder hung(receiver.mutex.get(), MutexHolder::End::Release);
        // At 30 fps each send waits at most unity_lock_wait(30), which is 200 ms. Three drops take
        // about 600 ms, far under the holder's 30 s limit.
        for (int i = 0; i < 3; ++i) sender.send(view(second, 64, 48));  // each returns, dropped
        EXPECT_TRUE(hung.finish()) << "a send waited for the mutex until the holder gave up";
        EXPECT_TRUE(receiver.shows(first_rgba));
        // No frame reached the mapping during the stall, so "Sent" stays unsignalled.
        EXPECT_FALSE(receiver.frame_sent());
        // One report per stall, however many frames it cost.
        ASSERT_EQ(notices.messages.size(), stall);
        EXPECT_EQ(notices.messages.back(),
                  "UnityCapture_Mutx6: " + win32::error_message(WAIT_TIMEOUT));
        sender.send(view(second, 64, 48));
        // Once the mutex is released, the next send gets through again.
        EXPECT_TRUE(receiver.shows(second_rgba));
        EXPECT_TRUE(receiver.frame_sent());
        if (stall == 1) {
            // Hung again before a second of frames went through: the same stall.
            MutexHolder again(receiver.mutex.get(), MutexHolder::End::Release);
            sender.send(view(second, 64, 48));
            EXPECT_TRUE(again.finish());
            EXPECT_EQ(notices.messages.size(), 1u);
        }
        // A second's worth of frames (30 at 30 fps) ends the stall.
        for (int i = 0; i < 30; ++i) sender.send(view(first, 64, 48));
        (void)receiver.frame_sent();
    }

    // A consumer that died holding the mutex left it to the sender.
    MutexHolder dead(receiver.mutex.get(), MutexHolder::End::Abandon);
    EXPECT_TRUE(dead.finish());
    // The sender takes the abandoned mutex and delivers the frame.
    sender.send(view(second, 64, 48));
    EXPECT_TRUE(receiver.shows(second_rgba));
    // An abandoned mutex is not reported, so the count stays at the two stalls.
    EXPECT_EQ(notices.messages.size(), 2u);
}

TEST(UnityCaptureSender, MutexWaitIsTwoFramesWithinTheFiltersBounds) {
    const struct {
        double fps;
        int ms;
    } cases[] = {{30, 200}, {5, 400}, {1, 500}, {120, 200}};
    // The wait is two frames held between 200 and 500 ms. At 5 fps that is 2 × 200 = 400 ms. At 30
    // fps it is 67 ms, raised to 200. At 1 fps it is 2000 ms, lowered to 500.
    for (const auto& c : cases) EXPECT_EQ(unity_lock_wait(c.fps).count(), c.ms) << c.fps;
}

TEST(ObsQueue, LayoutAndIntervalAsTheWriterCreatesThem) {
    const ObsLayout hd = obs_layout(1280, 720);
    // An NV12 frame is width × height × 1.5 bytes: 1280 × 720 × 1.5 = 1,382,400.
    EXPECT_EQ(hd.frame_size, 1382400u);
    // Consecutive offsets differ by the frame size plus 32 bytes: 96 + 1,382,432 = 1,382,528. The
    // mapping ends one such step after the last offset: 2,764,960 + 1,382,432 = 4,147,392.
    EXPECT_EQ(std::vector<std::uint32_t>(hd.offsets, hd.offsets + 3),
              (std::vector<std::uint32_t>{96, 1382528, 2764960}));
    EXPECT_EQ(hd.mapping_size, 4147392u);
    const ObsLayout full = obs_layout(1920, 1080);
    EXPECT_EQ(std::vector<std::uint32_t>(full.offsets, full.offsets + 3),
              (std::vector<std::uint32_t>{96, 3110528, 6220960}));
    EXPECT_EQ(full.mapping_size, 9331392u);
    // A width of 321 is rejected.
    EXPECT_THROW(obs_layout(321, 240), std::invalid_argument);
    // The interval is ten million divided by the rate, rounded to nearest: 10,000,000 / 60 =
    // 166,666.7, giving 166,667.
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
    // Parsing takes exactly three positive decimal numbers joined by 'x'. A trailing CRLF is
    // allowed, but signs, spaces, zeros, extra fields and missing fields are not.
    for (const auto& c : cases) EXPECT_EQ(obs_format_parse(c.text), c.format) << c.text;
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
        // A 4×2 image of one colour gives 8 Y bytes followed by two interleaved U,V pairs, one
        // pair per 2×2 block, for 12 bytes in all.
        std::vector<std::uint8_t> bgr(4 * 2 * 3);
        for (size_t i = 0; i < bgr.size(); i += 3) bgr[i] = c.b, bgr[i + 1] = c.g, bgr[i + 2] = c.r;
        Nv12Packer packer(4, 2);
        const auto nv12 = packer.pack(view(bgr, 4, 2));
        ASSERT_EQ(nv12.size(), 12u);
        // A tolerance of 1 allows for differences in rounding.
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(nv12[i], c.y, 1) << i;
        for (int i = 8; i < 12; i += 2) {
            EXPECT_NEAR(nv12[i], c.u, 1);
            EXPECT_NEAR(nv12[i + 1], c.v, 1);
        }
    }
}

TEST(ObsQueue, WriterCreatesWritesItsFormatIsReadyAtOnceFillsSlotsAndLeavesItStopping) {
    // The old file is removed first, so the text read next can only be the one this camera wrote.
    remove_format_file();
    CameraPtr camera = open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
    EXPECT_EQ(camera_device(*camera), "OBS Virtual Camera");
    // A filter created from now on offers this size, whether from the file or from the queue.
    EXPECT_EQ(format_file_text(), "64x48x333333");
    // The test keeps its own handle and view, so the header is still readable after close_camera.
    win32::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, OBS_QUEUE_NAME));
    ASSERT_TRUE(mapping);
    MappedView memory(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    const auto* header = static_cast<const ObsQueueHeader*>(memory.get());
    // This recomputes the slot on every call, because read_idx moves with each send. The pixels
    // start OBS_FRAME_HEADER_SIZE bytes past the slot's offset.
    const auto slot = [&] {
        return static_cast<const std::uint8_t*>(memory.get()) +
               header->offsets[header->read_idx % 3] + OBS_FRAME_HEADER_SIZE;
    };
    EXPECT_EQ(header->state, OBS_READY);
    EXPECT_EQ(header->cx, 64u);
    EXPECT_EQ(header->cy, 48u);
    EXPECT_EQ(header->interval, 333333u);
    EXPECT_EQ(header->offsets[0], obs_layout(64, 48).offsets[0]);
    // Right after opening, read_idx is 1 and its slot already holds a black frame.
    ASSERT_EQ(header->read_idx, 1u);
    // Black in limited-range NV12 has Y 16 and U, V 128.
    std::vector<std::uint8_t> black(64 * 48 * 3 / 2, 128);
    std::fill_n(black.begin(), 64 * 48, std::uint8_t{16});
    EXPECT_EQ(std::memcmp(slot(), black.data(), black.size()), 0);

    Nv12Packer reference(64, 48);
    for (int n = 0; n < 4; ++n) {
        const auto bgr = test_frame(64, 48, n);
        send_frame(*camera, view(bgr, 64, 48));
        EXPECT_EQ(header->state, OBS_READY);
        // Each send advances read_idx by one and fills the slot it now points to.
        EXPECT_EQ(header->read_idx, static_cast<std::uint32_t>(n + 2));
        const auto expected = reference.pack(view(bgr, 64, 48));
        EXPECT_EQ(std::memcmp(slot(), expected.data(), expected.size()), 0);
    }
    close_camera(std::move(camera));
    EXPECT_EQ(header->state, OBS_STOPPING);
}

TEST(ObsQueue, AFormatFileThatCannotBeWrittenIsReportedAndTheCameraRuns) {
    Notices notices;
    remove_format_file();
    // A directory at the file's path makes the write fail. The camera must still open and send.
    std::filesystem::create_directories(format_file());  // nothing can replace it
    CameraPtr camera = open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
    const auto bgr = test_frame(64, 48);
    send_frame(*camera, view(bgr, 64, 48));
    close_camera(std::move(camera));
    remove_format_file();
    // Exactly one report is expected, and its text names the format file.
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
    // The cases fit ten intervals plus 500 ms, held between 1200 and 3000 ms. For 2,000,000, that
    // is 2000 + 500 = 2500. For 333,333, it is 833, raised to 1200. UINT64_MAX must come out at
    // 3000.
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
        // The handle alone keeps the named queue existing, so the writer finds it taken.
        win32::UniqueHandle held(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                      0, 4096, OBS_QUEUE_NAME));
        ASSERT_TRUE(held);
        {
            // The view is unmapped at the end of this scope, so only the handle holds the object
            // when the camera opens.
            MappedView memory(::MapViewOfFile(held.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
            auto* header = static_cast<ObsQueueHeader*>(memory.get());
            header->interval = c.held_interval;
            header->state = OBS_READY;
        }
        const auto start = std::chrono::steady_clock::now();
        if (c.release_ms >= 0) {
            // Closing the handle frees the name, so one of the camera's retries then succeeds.
            std::thread release([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.release_ms));
                held.reset();
            });
            try {
                CameraPtr camera = open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
                EXPECT_EQ(camera_device(*camera), "OBS Virtual Camera");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            release.join();
            // Released cases only need the open to succeed, so the busy checks are skipped.
            continue;
        }
        try {
            open_camera(64, 48, 30, PixelFormat::BGR, "obs", std::nullopt);
            ADD_FAILURE() << "opened a queue in use";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_BUSY));
            EXPECT_EQ(std::string(e.what()),
                      "OBSVirtualCamVideo: " + win32::error_message(ERROR_BUSY));
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // With interval 0 the wait is 1200 ms, checked as at least 1100. With 100,000,000 it is
        // capped at 3000 ms, checked as at least 2900.
        EXPECT_GE(waited, std::chrono::milliseconds(c.at_least_ms));
        EXPECT_LT(waited, std::chrono::seconds(20));
        // A writer that never had the queue leaves the running writer's mode alone.
        EXPECT_EQ(format_file_text(), c.file ? c.file : "");
    }
    remove_format_file();
}

TEST(WindowsCamera, DriverAndDeviceChoice) {
    // Without a registered driver, a named device still picks its driver.
    EXPECT_EQ(camera_device(*open_camera(64, 48, 30, PixelFormat::BGR, std::nullopt,
                                         "Unity Video Capture #4")),
              "Unity Video Capture #4");
    EXPECT_EQ(camera_device(
                  *open_camera(64, 48, 30, PixelFormat::BGR, std::nullopt, "OBS Virtual Camera")),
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
        EXPECT_THROW(open_camera(64, 48, 30, PixelFormat::BGR, c.driver, c.device),
                     std::invalid_argument)
            << c.driver.value_or("-") << " " << c.device.value_or("-");
    // No dshow driver is reported as installed here.
    EXPECT_FALSE(camera_installed("dshow", std::nullopt));
}
