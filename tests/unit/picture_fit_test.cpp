// The picture's shape as players show it and its place in cameras of other shapes: against
// boxes worked out by hand, and the rules every box keeps over many sizes.
#include "streamer/picture_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

using streamer::Fit;
using streamer::Picture;
using streamer::Rect;
using streamer::Size;

namespace {

// Labels a picture in failure messages by its stored size, pixel shape and turn.
std::string name(const Picture& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + " SAR " +
           std::to_string(p.sample_aspect.num) + ":" + std::to_string(p.sample_aspect.den) +
           " turned " + std::to_string(p.rotation);
}

// Square pixels and no turn unless given.
Picture pic(int width, int height, streamer::Ratio sar = {1, 1}, int rotation = 0) {
    return {width, height, sar, rotation};
}

const Picture PORTRAIT = pic(720, 1280);             // 9:16
const Picture FOUR_THREE = pic(640, 480);            // 4:3
const Picture SCOPE = pic(956, 400);                 // 2.39:1
// 720 × 64/45 = 1024 shown wide by 576 high, which is 16:9.
const Picture PAL_WIDE = pic(720, 576, {64, 45});    // anamorphic, 16:9 shown
// 720 × 16/15 = 768 by 576, which is 4:3.
const Picture PAL_NARROW = pic(720, 576, {16, 15});  // anamorphic, 4:3 shown
const Picture PHONE = pic(1280, 720, {1, 1}, 90);    // stored landscape, shown portrait
const Picture SQUARE = pic(480, 480);
// This 64:1 strip and its upright counterpart below push rounding to its limit, since one side
// ends up only a few pixels long.
const Picture ONE_HIGH = pic(64, 1);
const Picture ONE_WIDE = pic(1, 64);

}  // namespace

// The shown width is the stored width times the pixel shape, the sides swap for a quarter turn,
// and each side is rounded up to even. For example, 720×480 at 8:9 gives 640×480 and 161×121 gives
// 162×122. A pixel shape with a non-positive term counts as square.
TEST(ShownSize, StoredWidthTimesThePixelsShapeTurnedAndEven) {
    const struct {
        Picture picture;
        Size shown;
    } cases[] = {
        {PAL_WIDE, {1024, 576}},
        {PAL_NARROW, {768, 576}},
        {pic(720, 480, {8, 9}), {640, 480}},
        {pic(720, 576, {0, 1}), {720, 576}},  // unknown: square
        {pic(720, 576, {-4, 3}), {720, 576}},
        {PHONE, {720, 1280}},
        {pic(1920, 1080, {1, 1}, 270), {1080, 1920}},
        {pic(720, 576, {64, 45}, 90), {576, 1024}},
        {pic(161, 121), {162, 122}},
        {ONE_HIGH, {64, 2}},
        {ONE_WIDE, {2, 64}},
        {pic(1, 1), {2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streamer::shown_size(c.picture), c.shown) << name(c.picture);
}

// The box is where the picture lands in the camera, and the crop is the part of the stored frame
// that is used. Contain ONE_HIGH into 640×480 works from the true 64:1 shape, not its even shown
// size: 640/64 = 10 high, and y = (480 − 10)/2 = 235 is lowered to the even 234. Cover FOUR_THREE
// into 16:9 keeps 640 × 9/16 = 360 rows from y = 60. Cover SCOPE keeps 400 × 16/9 ≈ 711 columns,
// raised to 712, from x = 122.
TEST(PlanFit, BoxesAndCropsWorkedOutByHand) {
    const Rect whole_720p{0, 0, 1280, 720};
    const struct {
        Fit fit;
        int width, height;
        Picture picture;
        Rect box, crop;
    } cases[] = {
        // Contain: the whole picture, centred, its shape kept; 405 wide rounds to 406.
        {Fit::contain, 1280, 720, PORTRAIT, {436, 0, 406, 720}, {0, 0, 720, 1280}},
        {Fit::contain, 1280, 720, FOUR_THREE, {160, 0, 960, 720}, {0, 0, 640, 480}},
        {Fit::contain, 1280, 720, SCOPE, {0, 92, 1280, 536}, {0, 0, 956, 400}},
        {Fit::contain, 1280, 720, PAL_WIDE, whole_720p, {0, 0, 720, 576}},
        {Fit::contain, 1280, 720, PAL_NARROW, {160, 0, 960, 720}, {0, 0, 720, 576}},
        {Fit::contain, 1280, 720, PHONE, {436, 0, 406, 720}, {0, 0, 1280, 720}},
        {Fit::contain, 1280, 720, SQUARE, {280, 0, 720, 720}, {0, 0, 480, 480}},
        {Fit::contain, 720, 1280, pic(1280, 720), {0, 436, 720, 406}, {0, 0, 1280, 720}},
        {Fit::contain, 720, 1280, PHONE, {0, 0, 720, 1280}, {0, 0, 1280, 720}},
        {Fit::contain, 640, 480, ONE_HIGH, {0, 234, 640, 10}, {0, 0, 64, 1}},
        {Fit::contain, 640, 480, ONE_WIDE, {316, 0, 8, 480}, {0, 0, 1, 64}},
        {Fit::contain, 1280, 720, ONE_WIDE, {634, 0, 12, 720}, {0, 0, 1, 64}},
        // A side within a pixel of an odd camera's is the camera's; the other stays even.
        {Fit::contain, 641, 481, FOUR_THREE, {0, 0, 641, 481}, {0, 0, 640, 480}},
        {Fit::contain, 321, 241, pic(1280, 720), {0, 30, 321, 180}, {0, 0, 1280, 720}},
        {Fit::contain, 1, 1, PORTRAIT, {0, 0, 1, 1}, {0, 0, 720, 1280}},
        // Cover: the whole camera, the stored frame cut evenly where it overflows.
        {Fit::cover, 1280, 720, PORTRAIT, whole_720p, {0, 436, 720, 406}},
        {Fit::cover, 1280, 720, FOUR_THREE, whole_720p, {0, 60, 640, 360}},
        {Fit::cover, 640, 480, pic(1280, 720), {0, 0, 640, 480}, {160, 0, 960, 720}},
        {Fit::cover, 1280, 720, SCOPE, whole_720p, {122, 0, 712, 400}},
        {Fit::cover, 1280, 720, PAL_WIDE, whole_720p, {0, 0, 720, 576}},
        {Fit::cover, 1280, 720, PAL_NARROW, whole_720p, {0, 72, 720, 432}},
        // The shown picture's overflow is across; in the stored frame it runs along.
        {Fit::cover, 1280, 720, PHONE, whole_720p, {436, 0, 406, 720}},
        {Fit::cover, 1280, 720, ONE_HIGH, whole_720p, {30, 0, 2, 1}},
        // Stretch: everything into everything.
        {Fit::stretch, 1280, 720, PORTRAIT, whole_720p, {0, 0, 720, 1280}},
        {Fit::stretch, 720, 1280, PHONE, {0, 0, 720, 1280}, {0, 0, 1280, 720}},
    };
    for (const auto& c : cases) {
        const streamer::FitPlan plan = streamer::plan_fit(c.fit, c.width, c.height, c.picture);
        const std::string what = std::string(stream_contract::fit_name(c.fit)) + " " +
                                 name(c.picture) + " into " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height);
        // The fit's name, the picture and the camera size in the message tell which row failed.
        EXPECT_EQ(plan.box, c.box) << what << ": box " << plan.box.x << "," << plan.box.y << " "
                                   << plan.box.width << "x" << plan.box.height;
        EXPECT_EQ(plan.crop, c.crop) << what << ": crop " << plan.crop.x << "," << plan.crop.y
                                     << " " << plan.crop.width << "x" << plan.crop.height;
    }
}

// Over many cameras and pictures: inside, aligned for 4:2:0, centred within a pixel, and the
// picture's shape kept within the rounding.
TEST(PlanFit, EveryBoxIsAlignedCentredAndKeepsTheShape) {
    // The odd and tiny camera sides (1, 3, 17 and 481) reach the rule that an odd side may only
    // end at the camera's far edge.
    const int sides[] = {1, 2, 3, 17, 240, 480, 481, 720, 1080, 1280, 1920};
    // The last two have odd sides, and the last one also has a non-square pixel shape under a
    // three-quarter turn.
    const Picture pictures[] = {PORTRAIT,
                                FOUR_THREE,
                                SCOPE,
                                PAL_WIDE,
                                PAL_NARROW,
                                PHONE,
                                SQUARE,
                                ONE_HIGH,
                                ONE_WIDE,
                                pic(7, 3),
                                pic(3, 7, {5, 2}, 270)};
    // In 4:2:0 video, colour is stored once per 2×2 block, so a rectangle must start on even
    // coordinates and have even sides. The one exception is a side that runs to an odd far edge of
    // the frame. The rectangle must also be non-empty and lie inside the frame.
    const auto aligned = [](const Rect& r, int width, int height) {
        return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= width &&
               r.y + r.height <= height && r.x % 2 == 0 && r.y % 2 == 0 &&
               (r.width % 2 == 0 || r.x + r.width == width) &&
               (r.height % 2 == 0 || r.y + r.height == height);
    };
    // The margins on both sides differ by at most two pixels: the centre moves by one.
    const auto centred = [](int at, int side, int full) {
        // With PORTRAIT in a camera 1280 wide, x = 436 and width 406 leave margins of 436 and 438,
        // a difference of two.
        return std::abs((full - at - side) - at) <= 2;
    };
    for (const int width : sides)
        for (const int height : sides)
            for (const Picture& picture : pictures) {
                const std::string what =
                    name(picture) + " into " + std::to_string(width) + "x" + std::to_string(height);
                const auto contain = streamer::plan_fit(Fit::contain, width, height, picture);
                const Rect& box = contain.box;
                EXPECT_TRUE(aligned(box, width, height)) << what;
                EXPECT_TRUE(centred(box.x, box.width, width) && centred(box.y, box.height, height))
                    << what;
                // Contain fills the camera along at least one side.
                EXPECT_TRUE(box.width == width || box.height == height) << what;
                // The box's shape is the picture's within the rounding of its sides.
                const double aspect =
                    picture.width *
                    (picture.sample_aspect.num / double(picture.sample_aspect.den)) /
                    picture.height;
                // A quarter turn of 90 or 270 inverts the shape the camera sees.
                const double upright = picture.rotation % 180 ? 1 / aspect : aspect;
                // The shape is checked along the side that does not fill the camera, since the
                // filled side is fixed by the camera. Boxes under 4 pixels are skipped, because
                // there rounding to even outweighs the shape. For PORTRAIT into 1280×720, 720 ×
                // 9/16 = 405 is compared against a box 406 wide, off by one.
                if (box.width >= 4 && box.height >= 4 && box.width < width) {
                    EXPECT_LE(std::abs(box.width - box.height * upright), 2.0) << what;
                }
                if (box.width >= 4 && box.height >= 4 && box.height < height) {
                    EXPECT_LE(std::abs(box.height - box.width / upright), 2.0) << what;
                }

                const auto cover = streamer::plan_fit(Fit::cover, width, height, picture);
                // Cover uses the whole camera, so all its work is in the crop.
                EXPECT_EQ(cover.box, (Rect{0, 0, width, height})) << what;
                const Rect& crop = cover.crop;
                // The crop is in stored-frame pixels, so it is checked against the stored size,
                // not the shown one.
                EXPECT_TRUE(aligned(crop, picture.width, picture.height)) << what;
                EXPECT_TRUE(centred(crop.x, crop.width, picture.width) &&
                            centred(crop.y, crop.height, picture.height))
                    << what;
                // The crop keeps one whole side of the stored frame and cuts only the other.
                EXPECT_TRUE(crop.width == picture.width || crop.height == picture.height) << what;
            }
}

// A zero or negative camera side, or a picture zero wide, throws std::invalid_argument.
TEST(PlanFit, RefusesSizesThatHoldNoPicture) {
    EXPECT_THROW(streamer::plan_fit(Fit::contain, 0, 720, PORTRAIT), std::invalid_argument);
    EXPECT_THROW(streamer::plan_fit(Fit::cover, 1280, -1, PORTRAIT), std::invalid_argument);
    EXPECT_THROW(streamer::plan_fit(Fit::stretch, 1280, 720, pic(0, 720)), std::invalid_argument);
}
