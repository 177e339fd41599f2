#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <stdexcept>

#include "streamer.h"

using streamer::AreaScaler;

namespace {

// Noise, then a block of hard black/white edges where rounding is most exposed.
cv::Mat test_frame(int width, int height, unsigned seed) {
    cv::Mat frame(height, width, CV_8UC3);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            frame.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(
                y < height / 2 ? level(random) : ((x / 3 + y) % 3 == 0 ? 255 : 0));
    return frame;
}

// The worst difference per channel between our scaling and OpenCV's, with both frames held
// inside wider buffers so that strides differ from the row size.
double worst_difference(int source_width, int source_height, int width, int height) {
    const cv::Mat big_source = test_frame(source_width + 5, source_height, 11);
    const cv::Mat source = big_source(cv::Rect(2, 0, source_width, source_height));
    cv::Mat expected;
    cv::resize(source, expected, cv::Size(width, height), 0, 0, cv::INTER_AREA);

    cv::Mat big_out(height, width + 3, CV_8UC3, cv::Scalar::all(7));
    cv::Mat out = big_out(cv::Rect(0, 0, width, height));
    AreaScaler scaler(source_width, source_height, width, height);
    scaler.scale(source.data, source.step[0], out.data, out.step[0]);
    // Nothing written past the row.
    cv::Mat margin = big_out(cv::Rect(width, 0, 3, height));
    EXPECT_EQ(cv::countNonZero(margin.reshape(1) != 7), 0);
    return cv::norm(out, expected, cv::NORM_INF);
}

}  // namespace

TEST(AreaScaler, MatchesOpenCvWithinOneLevelOnEveryChannel) {
    const struct {
        int source_width, source_height, width, height;
    } cases[] = {
        {1920, 1080, 1280, 720},  // the usual 1.5 shrink
        {3840, 2160, 1280, 720},  // integer ratios
        {1920, 1080, 960, 540},
        {1280, 720, 1280, 720},  // same size
        {1280, 720, 640, 720},   // one side only
        {1920, 1080, 1920, 720},
        {1001, 777, 333, 259},  // odd sizes, ratios that never repeat
        {641, 479, 640, 360},
        {1366, 768, 1280, 720},
        {7, 5, 3, 2},
        {9, 7, 6, 5},  // the 3 to 2 pairs, down to the last pair of a row
        {33, 4, 22, 3},
        {1, 100, 1, 37},  // one column, one row
        {100, 1, 33, 1},
        {37, 1, 1, 1},
        {5, 9, 1, 1},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.source_width) + "x" +
                                 std::to_string(c.source_height) + " -> " +
                                 std::to_string(c.width) + "x" + std::to_string(c.height);
        ASSERT_TRUE(AreaScaler::covers(c.source_width, c.source_height, c.width, c.height)) << name;
        EXPECT_LE(worst_difference(c.source_width, c.source_height, c.width, c.height), 1) << name;
    }
}

TEST(AreaScaler, LeavesGrowingAndFarShrinkingToOpenCv) {
    const struct {
        int source_width, source_height, width, height;
    } cases[] = {
        {640, 360, 1280, 720},   // growing: OpenCV interpolates there
        {1920, 360, 1280, 720},  // one side grows
        {1280, 1080, 1920, 720},
        {5000, 10, 1, 1},  // thousands of taps: the rounded weights drift too far
        {0, 10, 0, 5},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(AreaScaler::covers(c.source_width, c.source_height, c.width, c.height))
            << c.source_width << "x" << c.source_height << " -> " << c.width << "x" << c.height;
        EXPECT_THROW(AreaScaler(c.source_width, c.source_height, c.width, c.height),
                     std::invalid_argument);
    }
}
