// Plays a camera filter's part for the tests, in the filter's own order and on its own clock:
// UnityCapture's filter (it creates its mutex when a consumer opens the camera, the rest of its
// objects once the sender's "Want" event exists) or the OBS virtual camera's filter (it fixes
// its format when created, from a ready queue, else obs-virtualcam.txt, else 1920x1080). Each
// tick it takes whatever frame is there, so it may read a frame twice or skip one, and compares
// it with the source video's frames.
//
//   vcam_receiver unitycapture|obs VIDEO FRAMES [--device N] [--fps F] [--stall-at N]
//                 [--stall-ms MS] [--timeout S]
//
// Prints, flushed line by line:
//   format W H INTERVAL from queue|file|default   (OBS, once, when the filter is created)
//   opened / header ... / closed stale / stopping (OBS, as the queue comes and goes)
//   header width ...                               (UnityCapture, at the first frame)
//   frame N source I|black error E (new|old) [index X]   per tick that showed a frame
//   stall begin / stall end                        (UnityCapture, --stall-at: holds the mutex)
//   done                                           after FRAMES frames
// UnityCapture exits after "done"; OBS waits for the writer to mark the queue stopping. Exits 1
// on a time-out. --fps is the UnityCapture consumer's rate (30 by default); the OBS filter ticks
// at the interval it fixed.
#include <shlobj.h>
#include <windows.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<cv::Mat> g_source;
Clock::time_point g_deadline;

struct Options {
    std::string driver;
    int frames = 0;
    int device = 0;
    double fps = 30;
    int stall_at = -1;
    int stall_ms = 3000;
    int timeout_s = 60;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

bool timed_out() {
    if (Clock::now() < g_deadline) return false;
    say("timed out");
    return true;
}

// The filter's own clock: tick n at start + n * interval, restarted when more than a tick late.
class Ticks {
  public:
    explicit Ticks(Clock::duration interval) : _interval(interval), _next(Clock::now()) {}
    void wait() {
        std::this_thread::sleep_until(_next);
        _next += _interval;
        if (Clock::now() - _next > _interval) _next = Clock::now();
    }

  private:
    Clock::duration _interval;
    Clock::time_point _next;
};

// Reports a shown frame: the source frame it matches best, compared at the source's size, or
// "black" (a camera's picture before the video's first frame).
void report(int n, const cv::Mat& bgr, const std::string& tail) {
    if (cv::countNonZero(bgr.reshape(1)) == 0)
        return say("frame %d source black error 0 %s", n, tail.c_str());
    cv::Mat shown = bgr;
    if (!g_source.empty() && bgr.size() != g_source[0].size())
        cv::resize(bgr, shown, g_source[0].size(), 0, 0, cv::INTER_AREA);
    int best = -1;
    double best_error = 1e9;
    cv::Mat diff;
    for (size_t i = 0; i < g_source.size(); ++i) {
        cv::absdiff(g_source[i], shown, diff);
        const cv::Scalar mean = cv::mean(diff);
        const double error = (mean[0] + mean[1] + mean[2]) / 3;
        if (error < best_error) best_error = error, best = static_cast<int>(i);
    }
    say("frame %d source %d error %.3f %s", n, best, best_error, tail.c_str());
}

// ---- UnityCapture -----------------------------------------------------------------------------

std::string unity_name(const char* base, int number) {
    std::string name = base;
    if (number >= 1) name += static_cast<char>('0' + number);
    return name;
}

bool lock(HANDLE mutex) {
    const DWORD r = WaitForSingleObject(mutex, 10000);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
    say("mutex wait failed %lu", r);
    return false;
}

int receive_unitycapture(const Options& o) {
    constexpr DWORD MAX_SIZE = 3840u * 2160u * 4u * 2u;
    constexpr DWORD MAPPING_SIZE = 32 + MAX_SIZE + 4;
    // A consumer opening the camera creates the filter, which creates its mutex only.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, unity_name("UnityCapture_Mutx", o.device).c_str());
    if (!mutex) return say("cannot create the mutex"), 1;
    HANDLE want = nullptr, sent = nullptr, mapping = nullptr;
    std::uint32_t* memory = nullptr;
    bool header_shown = false, stalled = false;
    Ticks ticks(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / o.fps)));
    for (int n = 0; n < o.frames;) {
        if (timed_out()) return 1;
        ticks.wait();
        if (!memory) {
            // The filter's open: under its mutex, and only once the sender made "Want".
            if (!lock(mutex)) return 1;
            if (!want)
                want = OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                  unity_name("UnityCapture_Want", o.device).c_str());
            if (want && !sent)
                sent = CreateEventA(nullptr, FALSE, FALSE,
                                    unity_name("UnityCapture_Sent", o.device).c_str());
            if (want && sent && !mapping) {
                mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                             MAPPING_SIZE,
                                             unity_name("UnityCapture_Data", o.device).c_str());
                if (!mapping) return say("cannot create the mapping"), 1;
                memory = static_cast<std::uint32_t*>(
                    MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
                if (!memory) return say("cannot map the mapping"), 1;
                memory[0] = MAX_SIZE;
            }
            ReleaseMutex(mutex);
            if (!memory) continue;
        }
        if (memory[1] == 0) continue;  // nothing sent yet: the "not started" pattern
        SetEvent(want);
        const bool fresh = WaitForSingleObject(sent, 200) == WAIT_OBJECT_0;
        if (n == o.stall_at && !stalled) {
            // A consumer hung while it held the mutex.
            if (!lock(mutex)) return 1;
            say("stall begin");
            Sleep(static_cast<DWORD>(o.stall_ms));
            say("stall end");
            ReleaseMutex(mutex);
            stalled = true;
            continue;
        }
        if (!lock(mutex)) return 1;
        const std::uint32_t width = memory[1], height = memory[2], stride = memory[3];
        if (!header_shown) {
            say("header width %u height %u stride %u format %u resize %u mirror %u timeout %u",
                width, height, stride, memory[4], memory[5], memory[6], memory[7]);
            header_shown = true;
        }
        cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4,
                     reinterpret_cast<std::uint8_t*>(memory) + 32, stride * 4);
        cv::Mat copy = rgba.clone();
        ReleaseMutex(mutex);
        std::vector<cv::Mat> channels;
        cv::split(copy, channels);
        double min_alpha = 0;
        cv::minMaxLoc(channels[3], &min_alpha);
        if (min_alpha != 255) say("alpha %g", min_alpha);
        cv::Mat bgr, upright;
        cv::cvtColor(copy, bgr, cv::COLOR_RGBA2BGR);
        cv::flip(bgr, upright, 0);  // the filter hands row 0 on as the bottom line
        report(n++, upright, fresh ? "new" : "old");
    }
    say("done");
    return 0;
}

// ---- OBS virtual camera -----------------------------------------------------------------------

struct ObsHeader {
    volatile std::uint32_t write_idx, read_idx, state;
    std::uint32_t offsets[3], type, cx, cy;
    std::uint64_t interval;
    std::uint32_t reserved[8];
};
constexpr std::uint32_t READY = 2, STOPPING = 3;

struct ObsFormat {
    unsigned width = 1920, height = 1080;
    unsigned long long interval = 333333;
};

// What the filter offers from its creation on.
ObsFormat create_obs_filter() {
    ObsFormat format;
    if (HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"OBSVirtualCamVideo")) {
        const auto* header =
            static_cast<const ObsHeader*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        const bool ready = header && header->state == READY;
        if (ready) format = {header->cx, header->cy, header->interval};
        if (header) UnmapViewOfFile(header);
        CloseHandle(mapping);
        if (ready) {
            say("format %u %u %llu from queue", format.width, format.height, format.interval);
            return format;
        }
    }
    wchar_t* folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) {
        const std::wstring path = std::wstring(folder) + L"\\obs-virtualcam.txt";
        if (FILE* file = _wfopen(path.c_str(), L"rb")) {
            ObsFormat stored;
            const bool read = std::fscanf(file, "%ux%ux%llu", &stored.width, &stored.height,
                                          &stored.interval) == 3 &&
                              stored.width && stored.height && stored.interval;
            std::fclose(file);
            if (read) {
                CoTaskMemFree(folder);
                say("format %u %u %llu from file", stored.width, stored.height, stored.interval);
                return stored;
            }
        }
    }
    CoTaskMemFree(folder);
    say("format %u %u %llu from default", format.width, format.height, format.interval);
    return format;
}

int receive_obs(const Options& o) {
    const ObsFormat format = create_obs_filter();
    const cv::Size size(static_cast<int>(format.width), static_cast<int>(format.height));
    Ticks ticks(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(format.interval * 100)));
    HANDLE mapping = nullptr;
    const std::uint8_t* memory = nullptr;
    std::uint32_t last = 0;
    int unchanged = 0;
    bool have_last = false, header_shown = false;
    const auto close = [&] {
        UnmapViewOfFile(memory);
        CloseHandle(mapping);
        memory = nullptr, mapping = nullptr;
    };
    std::vector<std::uint8_t> nv12;
    for (int n = 0;;) {
        if (timed_out()) return 1;
        ticks.wait();
        if (!mapping) {
            mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"OBSVirtualCamVideo");
            if (!mapping) continue;
            memory =
                static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
            if (!memory) return say("cannot map the queue"), 1;
            say("opened");
            have_last = false, header_shown = false, unchanged = 0;
        }
        const auto* header = reinterpret_cast<const ObsHeader*>(memory);
        if (header->state == STOPPING) {
            say("stopping");
            close();
            if (n >= o.frames) return 0;
            continue;
        }
        if (header->state != READY) continue;  // the placeholder image
        const int cx = static_cast<int>(header->cx), cy = static_cast<int>(header->cy);
        if (!header_shown) {
            say("header cx %d cy %d interval %llu offsets %u %u %u type %u", cx, cy,
                static_cast<unsigned long long>(header->interval), header->offsets[0],
                header->offsets[1], header->offsets[2], header->type);
            header_shown = true;
        }
        const std::uint32_t index = header->read_idx;
        const bool fresh = !have_last || index != last;
        if (fresh) {
            last = index, have_last = true, unchanged = 0;
        } else if (++unchanged >= 10) {
            // A writer that sends nothing for ten ticks is given up; a dead one's queue then goes.
            say("closed stale");
            close();
            continue;
        }
        if (n >= o.frames) continue;
        nv12.resize(static_cast<size_t>(cx) * cy * 3 / 2);
        std::memcpy(nv12.data(), memory + header->offsets[index % 3] + 32, nv12.size());
        cv::Mat yuv(cy * 3 / 2, cx, CV_8UC1, nv12.data()), bgr, shown;
        cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
        // Scaled to the size the filter offered, nearest pixel, aspect not kept.
        if (bgr.size() != size)
            cv::resize(bgr, shown, size, 0, 0, cv::INTER_NEAREST);
        else
            shown = bgr;
        report(n++, shown, std::string(fresh ? "new" : "old") + " index " + std::to_string(index));
        if (n == o.frames) say("done");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: vcam_receiver unitycapture|obs VIDEO FRAMES [options]\n");
        return 2;
    }
    Options o;
    o.driver = argv[1];
    o.frames = std::atoi(argv[3]);
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--device")
            o.device = std::atoi(value);
        else if (option == "--fps")
            o.fps = std::atof(value);
        else if (option == "--stall-at")
            o.stall_at = std::atoi(value);
        else if (option == "--stall-ms")
            o.stall_ms = std::atoi(value);
        else if (option == "--timeout")
            o.timeout_s = std::atoi(value);
        else
            return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
    }
    cv::VideoCapture video(argv[2]);
    for (cv::Mat frame; video.read(frame);) g_source.push_back(frame.clone());
    if (g_source.empty()) return say("cannot read %s", argv[2]), 2;
    g_deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
    if (o.driver == "obs") return receive_obs(o);
    return receive_unitycapture(o);
}
