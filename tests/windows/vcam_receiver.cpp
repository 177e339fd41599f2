// Plays the camera driver's part for the tests: opens the shared memory of UnityCapture's filter
// or of the OBS virtual camera's filter, as those filters do, reads the frames a sender puts there
// and compares each with the source video's frames.
//
//   vcam_receiver unitycapture|obs VIDEO FRAMES [DEVICE_NUMBER]
//
// Prints "header ..." once, "frame N source I error E" per frame received (I: the source frame
// it matches best, E: mean absolute difference per channel), "done" after FRAMES frames, and for
// OBS then "stopping" once the writer marks the queue stopping. Exits 1 on a time-out.
#include <windows.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto TIME_OUT = std::chrono::seconds(40);

std::vector<cv::Mat> g_source;

void report(int n, const cv::Mat& bgr) {
    int best = -1;
    double best_error = 1e9;
    for (size_t i = 0; i < g_source.size(); ++i) {
        if (g_source[i].size() != bgr.size()) continue;
        cv::Mat diff;
        cv::absdiff(g_source[i], bgr, diff);
        const cv::Scalar mean = cv::mean(diff);
        const double error = (mean[0] + mean[1] + mean[2]) / 3;
        if (error < best_error) best_error = error, best = static_cast<int>(i);
    }
    std::printf("frame %d source %d error %.3f\n", n, best, best_error);
    std::fflush(stdout);
}

std::string unity_name(const char* base, int number) {
    std::string name = base;
    if (number >= 1) name += static_cast<char>('0' + number);
    return name;
}

int receive_unitycapture(int frames, int number) {
    constexpr DWORD MAX_SIZE = 3840u * 2160u * 4u * 2u;
    constexpr DWORD MAPPING_SIZE = 32 + MAX_SIZE + 4;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, unity_name("UnityCapture_Mutx", number).c_str());
    HANDLE sent =
        CreateEventA(nullptr, FALSE, FALSE, unity_name("UnityCapture_Sent", number).c_str());
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, MAPPING_SIZE,
                           unity_name("UnityCapture_Data", number).c_str());
    if (!mutex || !sent || !mapping) return std::printf("cannot create objects\n"), 1;
    auto* memory =
        static_cast<std::uint32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    WaitForSingleObject(mutex, INFINITE);
    memory[0] = MAX_SIZE;
    ReleaseMutex(mutex);
    HANDLE want = nullptr;
    bool header_shown = false;
    const auto deadline = Clock::now() + TIME_OUT;
    for (int n = 0; n < frames;) {
        if (Clock::now() > deadline) return std::printf("timed out\n"), 1;
        if (!want)
            want = OpenEventA(EVENT_MODIFY_STATE, FALSE,
                              unity_name("UnityCapture_Want", number).c_str());
        if (want) SetEvent(want);
        if (WaitForSingleObject(sent, 200) != WAIT_OBJECT_0) continue;
        WaitForSingleObject(mutex, INFINITE);
        const std::uint32_t width = memory[1], height = memory[2], stride = memory[3];
        if (!header_shown) {
            std::printf(
                "header width %u height %u stride %u format %u resize %u mirror %u "
                "timeout %u\n",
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
        if (min_alpha != 255) std::printf("alpha %g\n", min_alpha);
        cv::Mat bgr, upright;
        cv::cvtColor(copy, bgr, cv::COLOR_RGBA2BGR);
        cv::flip(bgr, upright, 0);  // the filter hands row 0 on as the bottom line
        report(n++, upright);
    }
    std::printf("done\n");
    return 0;
}

struct ObsHeader {
    volatile std::uint32_t write_idx, read_idx, state;
    std::uint32_t offsets[3], type, cx, cy;
    std::uint64_t interval;
    std::uint32_t reserved[8];
};

int receive_obs(int frames) {
    const auto deadline = Clock::now() + TIME_OUT;
    HANDLE mapping = nullptr;
    while (!(mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"OBSVirtualCamVideo"))) {
        if (Clock::now() > deadline) return std::printf("timed out\n"), 1;
        Sleep(5);
    }
    const auto* memory =
        static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    const auto* header = reinterpret_cast<const ObsHeader*>(memory);
    while (header->state != 2) {
        if (Clock::now() > deadline) return std::printf("timed out\n"), 1;
        Sleep(2);
    }
    const int cx = static_cast<int>(header->cx), cy = static_cast<int>(header->cy);
    std::printf("header cx %d cy %d interval %llu offsets %u %u %u type %u\n", cx, cy,
                static_cast<unsigned long long>(header->interval), header->offsets[0],
                header->offsets[1], header->offsets[2], header->type);
    std::uint32_t last = header->read_idx - 1;
    std::vector<std::uint8_t> nv12(static_cast<size_t>(cx) * cy * 3 / 2);
    for (int n = 0; n < frames;) {
        if (Clock::now() > deadline) return std::printf("timed out\n"), 1;
        const std::uint32_t index = header->read_idx;
        if (index == last || header->state != 2) {
            Sleep(2);
            continue;
        }
        last = index;
        std::memcpy(nv12.data(), memory + header->offsets[index % 3] + 32, nv12.size());
        cv::Mat yuv(cy * 3 / 2, cx, CV_8UC1, nv12.data()), bgr;
        cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
        report(n++, bgr);
    }
    std::printf("done\n");
    std::fflush(stdout);
    while (header->state != 3) {
        if (Clock::now() > deadline) return std::printf("timed out\n"), 1;
        Sleep(2);
    }
    std::printf("stopping\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return std::fprintf(stderr, "usage: vcam_receiver unitycapture|obs VIDEO FRAMES [N]\n"), 2;
    cv::VideoCapture video(argv[2]);
    for (cv::Mat frame; video.read(frame);) g_source.push_back(frame.clone());
    if (g_source.empty()) return std::printf("cannot read %s\n", argv[2]), 2;
    const int frames = std::atoi(argv[3]);
    const std::string driver = argv[1];
    if (driver == "obs") return receive_obs(frames);
    return receive_unitycapture(frames, argc > 4 ? std::atoi(argv[4]) : 0);
}
