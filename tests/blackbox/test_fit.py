"""The picture keeps its shape: videos of every shape (portrait, 4:3, wide, anamorphic, turned,
square, one pixel high or wide) through the YUV4MPEG2 camera into cameras of other shapes, in
each fit. Each frame is checked for the picture's box, its centring, the black around it sample
by sample, and the picture against ffmpeg's own scaling, padding and cropping of the source to
the same box.

The boxes are worked out here from the rules a user reads in the README, with exact fractions:
the picture as a player shows it (stored width times the sample aspect ratio, turned), as large
as fits ("contain"), filling the camera with the overflow cut evenly ("cover"), or the whole
camera ("stretch"); sides rounded to even pixels, the box at an even place."""

import collections
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

from fwtest import AppDir, psnr_per_frame, read_y4m

VIDEOS = tempfile.TemporaryDirectory(prefix="fw-fit-")
FRAMES = 2
RATE = 10

# name: stored size, sample aspect ratio, clockwise turn, how it is made.
Source = collections.namedtuple("Source", "width height sar rotation")
SOURCES = {
    "portrait.mp4": Source(180, 320, (1, 1), 0),
    "four-three.mp4": Source(320, 240, (1, 1), 0),
    "scope.mp4": Source(382, 160, (1, 1), 0),
    "anamorphic-wide.mp4": Source(180, 144, (64, 45), 0),
    "anamorphic-narrow.mp4": Source(180, 144, (16, 15), 0),
    "phone.mp4": Source(320, 180, (1, 1), 90),
    "square.mp4": Source(240, 240, (1, 1), 0),
    # 4:2:0 of an odd side: raw planes, as H.264 takes no such size.
    "one-high.nut": Source(64, 1, (1, 1), 0),
    "one-wide.nut": Source(1, 64, (1, 1), 0),
}
# The usual cameras, and a small one that every source but the thin ones is shrunk into (the
# area filter's path, the others' being swscale's).
CAMERAS = [(1280, 720), (720, 1280), (640, 480), (128, 72)]
FITS = ["contain", "cover", "stretch"]
# Below this the picture is not ffmpeg's; a picture cut or scaled one pixel off scores near 30.
LOWEST_PSNR = 40.0


def video(name):
    return os.path.join(VIDEOS.name, name)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=60)


def make_sources():
    for name, s in SOURCES.items():
        # testsrc2 draws nothing a pixel thin: such a picture is a larger one shrunk.
        size = f"{s.width}x{s.height}" if min(s.width, s.height) > 1 else "64x64"
        pattern = ["-f", "lavfi", "-i",
                   f"testsrc2=size={size}:rate={RATE},scale={s.width}:{s.height},"
                   f"setsar={s.sar[0]}/{s.sar[1]}", "-frames:v", str(FRAMES)]
        if name.endswith(".nut"):
            ffmpeg(*pattern, "-c:v", "rawvideo", "-pix_fmt", "yuv420p", video(name))
        elif s.rotation:
            upright = video("upright-" + name)
            ffmpeg(*pattern, "-c:v", "libx264", "-pix_fmt", "yuv420p", upright)
            ffmpeg("-i", upright, "-c", "copy", "-metadata:s:v:0", f"rotate={s.rotation}",
                   video(name))
        else:
            ffmpeg(*pattern, "-c:v", "libx264", "-pix_fmt", "yuv420p", video(name))


def setUpModule():
    make_sources()


def tearDownModule():
    VIDEOS.cleanup()


# ---- The rules, in exact fractions ---------------------------------------------------------------

def even(exact):
    """Rounded to the nearest even number, halves up, at least 2."""
    return max(2, 2 * int((Fraction(exact) + 1) // 2))


def fitted_side(exact, full):
    if exact >= full - 1:
        return full
    return min(max(even(exact), min(2, full)), full)


def centred(side, full):
    """The even offset nearest the middle, the smaller margin first when there are two."""
    return (full - side + 1) // 4 * 2


def shown_aspect(s):
    aspect = Fraction(s.width * s.sar[0], s.height * s.sar[1])
    return 1 / aspect if s.rotation % 180 else aspect


def own_size(s):
    size = (even(Fraction(s.width * s.sar[0], s.sar[1])), even(s.height))
    return size[::-1] if s.rotation % 180 else size


def box_of(fit, width, height, s):
    """(x, y, w, h) of the picture in the camera."""
    if fit != "contain":
        return (0, 0, width, height)
    aspect = shown_aspect(s)
    if aspect > Fraction(width, height):
        w, h = width, fitted_side(width / aspect, height)
    else:
        w, h = fitted_side(height * aspect, width), height
    return (centred(w, width), centred(h, height), w, h)


def shown_crop(width, height, s):
    """(x, y, w, h) that "cover" keeps of the picture as ffmpeg shows it, turned upright. The
    cut is centred within a pixel in the stored frame (where it is made, at even offsets), so
    that a turn which mirrors a side moves its larger margin to the other end."""
    aspect, camera = shown_aspect(s), Fraction(width, height)
    turned = s.rotation % 180 != 0
    # The stored side that overflows: the shown width is the stored height once turned.
    cut_width = (aspect > camera) != turned
    share = camera / aspect if aspect > camera else aspect / camera
    x, y, w, h = 0, 0, s.width, s.height
    if cut_width:
        w = fitted_side(s.width * share, s.width)
        x = centred(w, s.width)
    else:
        h = fitted_side(s.height * share, s.height)
        y = centred(h, s.height)
    if s.rotation == 90:
        # As ffmpeg turns it: the stored frame's right column is the top row.
        return (y, s.width - x - w, h, w)
    assert s.rotation == 0, "the table turns by 90 only"
    return (x, y, w, h)


def reference_graph(fit, width, height, s):
    """What ffmpeg makes of the source for the same camera."""
    x, y, w, h = box_of(fit, width, height, s)
    if fit == "contain":
        graph = f"scale={w}:{h}:flags=area,pad={width}:{height}:{x}:{y}:black"
    elif fit == "cover":
        cx, cy, cw, ch = shown_crop(width, height, s)
        graph = f"crop={cw}:{ch}:{cx}:{cy}:exact=1,scale={width}:{height}:flags=area"
    else:
        graph = f"scale={width}:{height}:flags=area"
    return graph + ",setsar=1"


# ---- Reading frames back -------------------------------------------------------------------------

def bars_black(frame, width, height, box):
    """True when every sample of a 4:2:0 frame outside the box is black: Y 16, U and V 128."""
    x, y, w, h = box
    cw, ch = (width + 1) // 2, (height + 1) // 2
    planes = [(frame[:width * height], width, height, x, y, x + w, y + h, 16)]
    for plane in (0, 1):
        base = width * height + plane * cw * ch
        planes.append((frame[base:base + cw * ch], cw, ch, x // 2, y // 2, (x + w + 1) // 2,
                       (y + h + 1) // 2, 128))
    for samples, pw, ph, x0, y0, x1, y1, black in planes:
        value = bytes([black])
        for row in range(ph):
            line = samples[row * pw:(row + 1) * pw]
            outside = line if not y0 <= row < y1 else line[:x0] + line[x1:]
            if outside.strip(value):
                return False
    return True


def found_box(frame, width, height):
    """The smallest box holding every luma sample that is not black; None for a black frame."""
    first, last, rows = width, -1, []
    for row in range(height):
        line = frame[row * width:(row + 1) * width]
        picture = line.lstrip(b"\x10")
        if picture:
            rows.append(row)
            first = min(first, width - len(picture))
            last = max(last, len(line.rstrip(b"\x10")) - 1)
    if not rows:
        return None
    return (first, rows[0], last - first + 1, rows[-1] - rows[0] + 1)


FIT_LINE = "[INFO] 画面适配方式 {}: 视频画面缩放为 {}x{}，位于摄像头画面的 ({},{})，其余部分为黑边"


Row = collections.namedtuple("Row", "code lines header frames psnr graph")


def play(name, width, height, fit):
    """Plays `name` once into a camera of `width` x `height` (0: the video's own) in `fit`."""
    app = AppDir()
    try:
        app.write_config({"video_path": video(name), "device": "out.y4m", "fps": RATE,
                          "output_width": width, "output_height": height, "fit": fit,
                          "loop": False})
        code = app.run("--streamer").returncode
        header, frames = read_y4m(app.path("out.y4m"))
        s = SOURCES[name]
        camera = (int(header["W"]), int(header["H"]))
        graph = reference_graph(fit, *camera, s)
        psnr = [f["avg"] for f in psnr_per_frame(app.path("out.y4m"), video(name), graph)]
        return Row(code, app.log_lines(), header, frames, psnr, graph)
    finally:
        app.cleanup()


def play_all(rows):
    """Each (name, width, height, fit) played, a few side by side: {row: Row}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        return dict(zip(rows, pool.map(lambda row: play(*row), rows)))


class FitTable(unittest.TestCase):
    def check(self, name, width, height, fit, row):
        s = SOURCES[name]
        camera = (width, height) if width else own_size(s)
        self.assertEqual(row.code, 0, row.lines)
        self.assertEqual((int(row.header["W"]), int(row.header["H"])), camera)
        self.assertEqual(len(row.frames), FRAMES)
        box = box_of(fit, *camera, s)
        x, y, w, h = box
        # The picture's place, and the log line that tells it while there are bars.
        fit_lines = [line for line in row.lines if "画面适配方式" in line]
        self.assertEqual(fit_lines,
                         [FIT_LINE.format(fit, w, h, x, y)] if box != (0, 0, *camera) else [])
        self.assertTrue(row.lines[0].startswith("[INFO] 视频 "), row.lines)
        if fit_lines:
            self.assertEqual(row.lines[1], fit_lines[0])
        # Centred within a pixel: the bars on either side differ by two pixels at most.
        self.assertLessEqual(abs((camera[0] - x - w) - x), 2)
        self.assertLessEqual(abs((camera[1] - y - h) - y), 2)
        for frame in row.frames:
            self.assertTrue(bars_black(frame, *camera, box))
            # testsrc2 has no black line of its own along its edges: the picture fills its box.
            # (A picture a pixel thin may well be black in a whole line.)
            if min(s.width, s.height) > 1:
                self.assertEqual(found_box(frame, *camera), box)
        self.assertEqual(len(row.psnr), FRAMES)
        print(f"{name} {camera[0]}x{camera[1]} {fit}: box {box}, lowest PSNR {min(row.psnr)} dB",
              file=sys.stderr)
        self.assertGreater(min(row.psnr), LOWEST_PSNR, row.graph)

    def check_all(self, rows):
        for row, result in play_all(rows).items():
            name, width, height, fit = row
            with self.subTest(video=name, camera=f"{width}x{height}", fit=fit):
                self.check(*row, result)

    def test_every_shape_into_every_camera_in_every_fit(self):
        self.check_all([(name, width, height, fit) for name in SOURCES
                        for width, height in CAMERAS for fit in FITS])

    def test_at_its_own_size_the_camera_is_the_picture_as_shown(self):
        self.check_all([(name, 0, 0, "contain") for name in SOURCES])

    def test_the_issues_anamorphic_example(self):
        # 720x576 stored, 16:9 shown: a 1024x576 camera at the video's own size.
        self.assertEqual(own_size(Source(720, 576, (64, 45), 0)), (1024, 576))
        row = play("anamorphic-wide.mp4", 0, 0, "contain")
        self.assertEqual((row.header["W"], row.header["H"]), ("256", "144"))
        self.assertIn("[INFO] 虚拟摄像头输出 256x144 @10.0fps，使用摄像头的程序请选用这个尺寸和帧率",
                      row.lines)

    def test_another_fit_name_means_contain(self):
        row = play("portrait.mp4", 640, 480, "zoom")
        self.assertEqual(row.code, 0)
        self.assertEqual(found_box(row.frames[0], 640, 480),
                         box_of("contain", 640, 480, SOURCES["portrait.mp4"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
