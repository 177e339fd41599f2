// The area filter's time per plane and per frame, against libswscale's SWS_AREA shrinking the
// same 8-bit planes in the same run.
//
//   fw_bench_area_scaler [ROUNDS]   ROUNDS timed batches per plane size (default 15)
//
// Prints one line per plane size and one per frame of three planes (Y, then U and V at half
// size): milliseconds per call, the median and the best of the batches, and ours over
// swscale's. Run it on an
// otherwise idle machine; every figure is measured here, nothing is compared with a stored one.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "streamer/area_scaler.h"

namespace {

struct Plane {
    int width, height;
    int stride;
    std::vector<std::uint8_t> bytes;
    Plane(int w, int h) : width(w), height(h), stride((w + 63) / 64 * 64), bytes() {
        bytes.resize(static_cast<std::size_t>(stride) * h);
    }
};

// Something like a picture: smooth gradients with noise on top.
Plane source_plane(int width, int height) {
    Plane plane(width, height);
    std::mt19937 random(1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            plane.bytes[static_cast<std::size_t>(y) * plane.stride + x] = static_cast<std::uint8_t>(
                (x * 255 / width + y * 128 / height + random() % 32) % 256);
    return plane;
}

struct Time {
    double median, best;  // milliseconds per call over the batches
};

struct Result {
    Time ours, theirs;
};

using Clock = std::chrono::steady_clock;

// How many calls make a batch long enough to read a clock.
int batch_size(const std::function<void()>& call) {
    for (int i = 0; i < 5; ++i) call();  // caches, tables, page faults
    int calls = 1;
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) call();
        if (Clock::now() - start > std::chrono::milliseconds(20)) return calls;
        calls *= 2;
    }
}

double batch_ms(const std::function<void()>& call, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

Time summary(std::vector<double> per_call) {
    std::sort(per_call.begin(), per_call.end());
    return {per_call[per_call.size() / 2], per_call.front()};
}

// Batches of ours and theirs in turn, so that both meet the same load on a shared machine.
Result time_both(const std::function<void()>& ours, const std::function<void()>& theirs,
                 int rounds) {
    const int our_calls = batch_size(ours), their_calls = batch_size(theirs);
    std::vector<double> our_times, their_times;
    for (int r = 0; r < rounds; ++r) {
        our_times.push_back(batch_ms(ours, our_calls));
        their_times.push_back(batch_ms(theirs, their_calls));
    }
    return {summary(our_times), summary(their_times)};
}

void print(const char* what, int source_width, int source_height, int width, int height,
           const Result& r) {
    std::printf(
        "%-5s %5dx%-5d -> %5dx%-5d  ours %6.3f ms (best %6.3f)  swscale %6.3f ms (best "
        "%6.3f)  ratio %.2f (best %.2f)\n",
        what, source_width, source_height, width, height, r.ours.median, r.ours.best,
        r.theirs.median, r.theirs.best, r.ours.median / r.theirs.median,
        r.ours.best / r.theirs.best);
}

Result measure(int source_width, int source_height, int width, int height, int rounds) {
    const Plane source = source_plane(source_width, source_height);
    Plane out(width, height);
    streamer::AreaScaler scaler(source_width, source_height, width, height);
    SwsContext* sws = sws_getContext(source_width, source_height, AV_PIX_FMT_GRAY8, width, height,
                                     AV_PIX_FMT_GRAY8, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws) throw std::runtime_error("swscale refused the sizes");
    const std::uint8_t* in_planes[4] = {source.bytes.data(), nullptr, nullptr, nullptr};
    const int in_strides[4] = {source.stride, 0, 0, 0};
    std::uint8_t* out_planes[4] = {out.bytes.data(), nullptr, nullptr, nullptr};
    const int out_strides[4] = {out.stride, 0, 0, 0};
    const Result result = time_both(
        [&] {
            scaler.scale(source.bytes.data(), static_cast<std::size_t>(source.stride),
                         out.bytes.data(), static_cast<std::size_t>(out.stride));
        },
        [&] { sws_scale(sws, in_planes, in_strides, 0, source_height, out_planes, out_strides); },
        rounds);
    sws_freeContext(sws);
    print("plane", source_width, source_height, width, height, result);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const struct {
        int source_width, source_height, width, height;
    } frames[] = {
        {1920, 1080, 1280, 720}, {3840, 2160, 1280, 720}, {1920, 1080, 640, 360},
        {1280, 720, 854, 480},   {1280, 720, 853, 480},   {1920, 1080, 960, 540},
        {1366, 768, 1280, 720},
    };
    std::printf("Area filter against swscale SWS_AREA, 8-bit planes, median of %d batches\n",
                rounds);
    for (const auto& f : frames) {
        const Result y = measure(f.source_width, f.source_height, f.width, f.height, rounds);
        const Result u = measure((f.source_width + 1) / 2, (f.source_height + 1) / 2,
                                 (f.width + 1) / 2, (f.height + 1) / 2, rounds);
        const auto frame = [](const Time& y_time, const Time& u_time) {
            return Time{y_time.median + 2 * u_time.median, y_time.best + 2 * u_time.best};
        };
        print("frame", f.source_width, f.source_height, f.width, f.height,
              {frame(y.ours, u.ours), frame(y.theirs, u.theirs)});
        std::printf("\n");
    }
    return 0;
}
