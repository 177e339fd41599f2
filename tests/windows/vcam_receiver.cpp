// Plays a camera filter's part for the tests, in the filter's own order and on its own clock:
// UnityCapture's filter (it creates its mutex when a consumer opens the camera, the rest of its
// objects once the sender's "Want" event exists) or the OBS virtual camera's filter (it fixes
// its format when created, from a ready queue, else obs-virtualcam.txt, else 1920x1080). Each
// tick it takes whatever frame is there, so it may read a frame twice or skip one, and compares
// it with the source video's frames as a reference decoder gave them.
//
//   vcam_receiver unitycapture|obs REFERENCE WIDTHxHEIGHT FRAMES [--device N] [--fps F]
//                 [--stall-at N] [--stall-ms MS] [--timeout S]
//   vcam_receiver obs-arrivals - WIDTHxHEIGHT FRAMES [--timeout S]
//
// REFERENCE holds the source video's frames back to back, raw, at WIDTHxHEIGHT (the size the
// consumer sees), in the samples the driver carries: rgb24 for UnityCapture, yuv420p for OBS.
//
// Prints, flushed line by line:
//   format W H INTERVAL from queue|file|default   (OBS, once, when the filter is created)
//   opened / header ... / closed stale / stopping (OBS, as the queue comes and goes)
//   header width ...                               (UnityCapture, at the first frame)
//   frame N source I|black error E (new|old) [index X]   per tick that showed a frame; E is the
//                                                  mean absolute difference of the samples
//   stall begin / stall end                        (UnityCapture, --stall-at: holds the mutex)
//   done                                           after FRAMES frames
// obs-arrivals watches the OBS queue every millisecond instead of on a filter's clock and prints,
// for each frame as it arrives, "arrival N index X time T luma L": T the wall-clock time in Unix
// seconds (the clock a recording program on the host stamps its sound with), L the frame's mean
// luma; then "done" after FRAMES frames, and exits.
// UnityCapture exits after "done"; OBS waits for the writer to mark the queue stopping. Exits 1
// on a time-out or a frame of another size than the reference's, 2 on bad arguments. --fps is the
// UnityCapture consumer's rate (30 by default); the OBS filter ticks at the interval it fixed.
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// The source video's frames in one layout: rgb24, or yuv420p's three planes back to back.
struct Reference {
    bool yuv = false;
    int width = 0, height = 0;
    size_t frame_size = 0;
    std::vector<std::uint8_t> frames;

    size_t count() const { return frames.size() / frame_size; }
    const std::uint8_t* frame(size_t i) const { return frames.data() + i * frame_size; }
    // What a camera shows before the video's first frame.
    std::vector<std::uint8_t> black() const {
        if (!yuv) return std::vector<std::uint8_t>(frame_size, 0);
        std::vector<std::uint8_t> picture(frame_size, 128);
        std::fill_n(picture.begin(), static_cast<size_t>(width) * height, std::uint8_t{16});
        return picture;
    }
};
Reference g_reference;

bool load_reference(const char* path, const char* size, bool yuv) {
    Reference& r = g_reference;
    r.yuv = yuv;
    char x = 0;
    if (std::sscanf(size, "%d%c%d", &r.width, &x, &r.height) != 3 || x != 'x' || r.width <= 0 ||
        r.height <= 0)
        return say("bad size %s", size), false;
    const size_t w = static_cast<size_t>(r.width), h = static_cast<size_t>(r.height);
    r.frame_size = yuv ? w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2) : w * h * 3;
    std::ifstream file(path, std::ios::binary);
    if (!file) return say("cannot open %s", path), false;
    r.frames.assign(std::istreambuf_iterator<char>(file), {});
    if (r.frames.empty() || r.frames.size() % r.frame_size)
        return say("cannot read %s as %s frames of %s", path, yuv ? "yuv420p" : "rgb24", size),
               false;
    return true;
}

// False, said, when a shown frame's size is not the reference's.
bool same_size(int n, unsigned width, unsigned height) {
    if (width == static_cast<unsigned>(g_reference.width) &&
        height == static_cast<unsigned>(g_reference.height))
        return true;
    say("frame %d size %u %u differs from the reference's", n, width, height);
    return false;
}

// Reports a shown frame, in the reference's layout and size: the source frame it matches best
// or "black" (a camera's picture before the video's first frame).
void report(int n, const std::vector<std::uint8_t>& shown, const std::string& tail) {
    if (shown == g_reference.black())
        return say("frame %d source black error 0 %s", n, tail.c_str());
    int best = -1;
    double best_error = 1e9;
    for (size_t i = 0; i < g_reference.count(); ++i) {
        const std::uint8_t* source = g_reference.frame(i);
        std::uint64_t sum = 0;
        for (size_t k = 0; k < shown.size(); ++k) sum += std::abs(shown[k] - source[k]);
        const double error = static_cast<double>(sum) / static_cast<double>(shown.size());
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
    std::vector<std::uint8_t> rgba;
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
        if (stride < width || static_cast<std::uint64_t>(stride) * height * 4 > MAX_SIZE) {
            ReleaseMutex(mutex);
            return say("bad header"), 1;
        }
        const auto* pixels = reinterpret_cast<const std::uint8_t*>(memory) + 32;
        rgba.assign(pixels, pixels + static_cast<size_t>(stride) * height * 4);
        ReleaseMutex(mutex);
        if (!same_size(n, width, height)) return 1;
        int min_alpha = 255;
        std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        for (std::uint32_t y = 0; y < height; ++y) {
            // The filter hands row 0 on as the bottom line.
            const std::uint8_t* line =
                rgba.data() + static_cast<size_t>(height - 1 - y) * stride * 4;
            std::uint8_t* out = rgb.data() + static_cast<size_t>(y) * width * 3;
            for (std::uint32_t x = 0; x < width; ++x, line += 4, out += 3) {
                std::memcpy(out, line, 3);
                min_alpha = std::min<int>(min_alpha, line[3]);
            }
        }
        if (min_alpha != 255) say("alpha %d", min_alpha);
        report(n++, rgb, fresh ? "new" : "old");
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

// An NV12 frame of cx x cy as yuv420p planes of width x height: scaled as the filter scales to
// the size it offered, nearest sample, aspect not kept.
std::vector<std::uint8_t> i420_at(const std::vector<std::uint8_t>& nv12, int cx, int cy, int width,
                                  int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<std::uint8_t> out(static_cast<size_t>(width) * height + 2 * cw * ch);
    std::uint8_t* y_out = out.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            *y_out++ = nv12[static_cast<size_t>(y * cy / height) * cx + x * cx / width];
    const std::uint8_t* uv = nv12.data() + static_cast<size_t>(cx) * cy;
    std::uint8_t* u_out = y_out;
    std::uint8_t* v_out = u_out + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const std::uint8_t* pair =
                uv + static_cast<size_t>(y * (cy / 2) / ch) * cx + 2 * (x * (cx / 2) / cw);
            *u_out++ = pair[0];
            *v_out++ = pair[1];
        }
    return out;
}

int receive_obs(const Options& o) {
    const ObsFormat format = create_obs_filter();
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
        if (!same_size(n, format.width, format.height)) return 1;
        report(
            n++,
            i420_at(nv12, cx, cy, static_cast<int>(format.width), static_cast<int>(format.height)),
            std::string(fresh ? "new" : "old") + " index " + std::to_string(index));
        if (n == o.frames) say("done");
    }
}

// ---- Arrival times at the OBS queue -------------------------------------------------------------

double unix_seconds() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t UNIX_EPOCH = 116444736000000000ULL;  // 1970 in 100 ns since 1601
    return static_cast<double>(ticks - UNIX_EPOCH) / 1e7;
}

int receive_obs_arrivals(const Options& o) {
    // Sleep(1) sleeps a millisecond, not a scheduler tick.
    timeBeginPeriod(1);
    HANDLE mapping = nullptr;
    const std::uint8_t* memory = nullptr;
    while (!mapping) {
        if (timed_out()) return 1;
        mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"OBSVirtualCamVideo");
        if (!mapping) Sleep(1);
    }
    memory = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (!memory) return say("cannot map the queue"), 1;
    const auto* header = reinterpret_cast<const ObsHeader*>(memory);
    std::uint32_t last = 0;
    bool have_last = false;
    for (int n = 0; n < o.frames;) {
        if (timed_out()) return 1;
        Sleep(1);
        if (header->state != READY) continue;
        const std::uint32_t index = header->read_idx;
        if (have_last && index == last) continue;
        const double at = unix_seconds();
        last = index, have_last = true;
        const size_t luma_size = static_cast<size_t>(header->cx) * header->cy;
        const std::uint8_t* luma = memory + header->offsets[index % 3] + 32;
        std::uint64_t sum = 0;
        for (size_t i = 0; i < luma_size; ++i) sum += luma[i];
        say("arrival %d index %u time %.4f luma %.1f", n++, index, at,
            luma_size ? static_cast<double>(sum) / static_cast<double>(luma_size) : 0.0);
    }
    UnmapViewOfFile(memory);
    CloseHandle(mapping);
    say("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: vcam_receiver unitycapture|obs REFERENCE WIDTHxHEIGHT FRAMES "
                     "[options]\n");
        return 2;
    }
    Options o;
    o.driver = argv[1];
    if (o.driver != "unitycapture" && o.driver != "obs" && o.driver != "obs-arrivals")
        return std::fprintf(stderr, "unknown driver %s\n", argv[1]), 2;
    o.frames = std::atoi(argv[4]);
    for (int i = 5; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 == argc) return std::fprintf(stderr, "%s needs a value\n", argv[i]), 2;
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
    g_deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
    if (o.driver == "obs-arrivals") return receive_obs_arrivals(o);
    if (!load_reference(argv[2], argv[3], o.driver == "obs")) return 2;
    if (o.driver == "obs") return receive_obs(o);
    return receive_unitycapture(o);
}
