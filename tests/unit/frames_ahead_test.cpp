// Frames made ahead on a worker: against sequences written out plainly here.
#include "streamer/frames_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "streamer/frame_pipeline.h"

using streamer::FramesAhead;
using streamer::PlaneBuffer;

namespace {

// A maker of `count` 2x2 frames whose luma holds their number, then the end (or `failure`).
struct NumberedFrames {
    int count;
    std::string failure;
    int made = 0;
    PlaneBuffer buffer;

    std::optional<platform::FrameView> operator()() {
        if (made == count) {
            if (!failure.empty()) throw std::runtime_error(failure);
            return std::nullopt;
        }
        buffer.resize(2, 2);
        std::fill(buffer.bytes.begin(), buffer.bytes.end(), static_cast<std::uint8_t>(made++));
        return buffer.view();
    }
};

}  // namespace

TEST(FramesAhead, EveryFrameInOrderThenTheEndOrWhatTheMakerThrew) {
    for (const std::size_t slots : {2u, 3u, 16u}) {
        for (const std::string failure : {"", "decoder broke"}) {
            SCOPED_TRACE(std::to_string(slots) + " slots, " + failure);
            NumberedFrames maker{40, failure, 0, {}};
            FramesAhead frames(slots, std::ref(maker));
            std::vector<int> seen;
            try {
                while (const auto frame = frames.next()) {
                    const int number = frame->planes[0][0];
                    // The frame handed out stays whole while the worker makes more.
                    std::this_thread::sleep_for(std::chrono::microseconds(seen.size() % 3 * 200));
                    EXPECT_EQ(frame->planes[0][3], number);
                    EXPECT_EQ(frame->planes[2][0], number);
                    seen.push_back(number);
                }
                EXPECT_TRUE(failure.empty());
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), failure);
            }
            std::vector<int> all(40);
            for (int i = 0; i < 40; ++i) all[i] = i;
            EXPECT_EQ(seen, all);
            // And the same after the end.
            if (failure.empty())
                EXPECT_FALSE(frames.next());
            else
                EXPECT_THROW(frames.next(), std::runtime_error);
        }
    }
}

TEST(FramesAhead, AWorkerThatIsAheadRestsAndEndsWhenTheFramesAreDropped) {
    std::atomic<int> made{0};
    {
        PlaneBuffer buffer;
        buffer.resize(2, 2);
        FramesAhead frames(4, [&]() -> std::optional<platform::FrameView> {
            ++made;
            return buffer.view();
        });
        ASSERT_TRUE(frames.next());
        // Endless frames: the worker fills its slots and waits for them to be taken.
        while (made < 4) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LE(made.load(), 5);
    }  // the destructor stops the resting worker
    EXPECT_LE(made.load(), 5);
}
