"""What the streamer makes of real video files, at the video's own size and rate: the camera's
format, the frames to the end and round the loop, the result code, the log and the picture.

The tables hold what players and ffmpeg itself make of each file: the rate and size the stream
tells, each frame on screen for its own time, the picture as ffmpeg decodes it."""

import collections
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from fwtest import (AppDir, decode_video, frame_bytes, frames_written, psnr_per_frame, read_y4m,
                    wait_for)

VIDEOS = tempfile.TemporaryDirectory(prefix="fw-decoding-")


def video(name):
    return os.path.join(VIDEOS.name, name)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=60)


def pattern(rate=30, size="160x120", seconds=None):
    duration = f":duration={seconds}" if seconds else ""
    return ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}{duration}"]


X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p"]
# 6 frames at 30 fps, then 6 at 15 fps.
TWO_RATES = [*pattern(30, seconds=0.2), *pattern(15, seconds=0.4), "-filter_complex",
             "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]", *X264, "-fps_mode", "vfr"]


def first_half(source, target):
    with open(video(source), "rb") as f:
        data = f.read()
    with open(video(target), "wb") as f:
        f.write(data[:len(data) // 2])


# Half a second of video at each rate, every frame a picture of its own, for the speed table.
SPEED_SOURCES = {
    "60fps-speed.mp4": [*pattern(60, seconds=0.5), *X264],
    "50fps-speed.mp4": [*pattern(50, seconds=0.5), *X264],
    "25fps-speed.mp4": [*pattern(25, seconds=0.52), *X264],
    "ntsc-speed.mp4": [*pattern("30000/1001", seconds=0.5), *X264],
    # As phones record: 60 fps, then a stretch of 20 fps, with frames now and then between.
    "variable-speed.mp4": [*pattern(60, seconds=0.6), "-vf",
                           "select='lt(t,0.2)+not(mod(n,3))+eq(mod(n,11),5)'",
                           *X264, "-fps_mode", "vfr"],
}


def make_videos():
    for name, args in SPEED_SOURCES.items():
        ffmpeg(*args, video(name))
    ffmpeg(*pattern(25), "-frames:v", "10", *X264, video("25fps.mp4"))
    ffmpeg(*pattern("30000/1001"), "-frames:v", "12", *X264, video("ntsc.mp4"))
    ffmpeg(*pattern(60), "-frames:v", "12", *X264, video("60fps.mp4"))
    ffmpeg(*TWO_RATES, video("two-rates.mp4"))
    ffmpeg(*TWO_RATES, video("two-rates.mkv"))
    ffmpeg(*pattern(), "-frames:v", "12", "-c:v", "mpeg4", "-f", "m4v", video("elementary.m4v"))
    ffmpeg(*pattern(), "-frames:v", "12", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg",
           video("elementary.mjpeg"))
    ffmpeg(*pattern(), "-frames:v", "12", *X264, "-f", "h264", video("elementary.h264"))
    ffmpeg(*pattern(), "-frames:v", "12", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p",
           video("mjpeg.avi"))
    ffmpeg(*pattern(), "-frames:v", "1", video("still.png"))
    ffmpeg(*pattern(), "-frames:v", "1", video("still.jpg"))
    ffmpeg(*pattern(), "-frames:v", "1", *X264, video("one-frame.mp4"))
    ffmpeg(*pattern(), "-frames:v", "12", "-vf", "scale=161:121", "-c:v", "libx264", "-pix_fmt",
           "yuv444p", video("161x121.mp4"))
    ffmpeg(*pattern(), "-frames:v", "12", "-c:v", "libx264", "-pix_fmt", "yuv420p10le",
           video("10-bit.mp4"))
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.4", *pattern(seconds=0.4), "-map", "0:a", "-map",
           "1:v", *X264, "-c:a", "aac", video("audio-first.mp4"))
    for degrees in (90, 180, 270):
        ffmpeg("-i", video("25fps.mp4"), "-c", "copy", "-metadata:s:v:0", f"rotate={degrees}",
               video(f"rotated-{degrees}.mp4"))
    # Cut where a copy broke off: the index ahead of the frames, or a stream read as it comes.
    ffmpeg(*pattern(), "-frames:v", "30", *X264, "-movflags", "+faststart", video("whole.mp4"))
    first_half("whole.mp4", "cut.mp4")
    ffmpeg(*pattern(), "-frames:v", "30", *X264, video("whole.mkv"))
    first_half("whole.mkv", "cut.mkv")
    # Without its key frame no picture of the stream decodes.
    ffmpeg(*pattern(), "-frames:v", "12", *X264, "-bsf:v", "filter_units=remove_types=5", "-f",
           "h264", video("no-key-frame.h264"))
    ffmpeg(*pattern(size="320x240"), "-frames:v", "12", *X264, video("320x240.mp4"))

    # The index of an ordinary mp4 comes after its frames: the first half has none.
    first_half("25fps.mp4", "cut-before-index.mp4")
    with open(video("notes.mp4"), "w") as f:
        f.write("not a video\n")
    open(video("empty.mp4"), "wb").close()
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.4", "-c:a", "aac", video("audio.m4a"))
    # The stream's parameter sets alone: an H.264 stream whose picture size nothing gives.
    ffmpeg("-i", video("elementary.h264"), "-c", "copy", "-bsf:v", "filter_units=pass_types=7-8",
           "-f", "h264", video("parameter-sets.h264"))


def setUpModule():
    make_videos()


def tearDownModule():
    VIDEOS.cleanup()


# size: the video's size as logged, which is also the camera's; rate: the video's rate as logged
# (2 decimals), camera: the camera's (1 decimal); y4m: the rate in the YUV4MPEG2 header; frames:
# how many reach the camera before the end; pictures: how many of them differ (the frames of the
# video at a steady rate, each once); shown: the camera's size where it is not the video's (its
# sides rounded to even ones).
Played = collections.namedtuple("Played", "size rate camera y4m frames pictures shown",
                                defaults=(None, None))
PLAYED = {
    "25fps.mp4": Played("160x120", "25.00", "25.0", "25:1", 10),
    "ntsc.mp4": Played("160x120", "29.97", "30.0", "30000:1001", 12),
    "60fps.mp4": Played("160x120", "60.00", "60.0", "60:1", 12),
    # At the average of both parts the 30 fps part loses none, and the 15 fps part's frames,
    # 1/15 s each, mostly come twice: 0.6 s in all.
    "two-rates.mp4": Played("160x120", "25.71", "25.7", "199877:7773", 16, 12),
    # No average rate in the stream: its base rate stands for it, as in ffmpeg's own output
    # (not one over the time base, the container's 1 ms or the raw stream's 1/1200000 s).
    "two-rates.mkv": Played("160x120", "30.00", "30.0", "30:1", 18, 12),
    "elementary.m4v": Played("160x120", "30.00", "30.0", "30:1", 12),
    # The demuxer's assumed rate: the stream does not tell its own.
    "elementary.mjpeg": Played("160x120", "25.00", "25.0", "25:1", 12),
    "elementary.h264": Played("160x120", "30.00", "30.0", "30:1", 12),
    "mjpeg.avi": Played("160x120", "30.00", "30.0", "30:1", 12),
    "still.png": Played("160x120", "25.00", "25.0", "25:1", 1),
    "still.jpg": Played("160x120", "25.00", "25.0", "25:1", 1),
    "one-frame.mp4": Played("160x120", "30.00", "30.0", "30:1", 1),
    "161x121.mp4": Played("161x121", "30.00", "30.0", "30:1", 12, shown="162x122"),
    "10-bit.mp4": Played("160x120", "30.00", "30.0", "30:1", 12),
    "audio-first.mp4": Played("160x120", "30.00", "30.0", "30:1", 12),
    # Turned upright: the size as shown.
    "rotated-90.mp4": Played("120x160", "25.00", "25.0", "25:1", 10),
    "cut.mp4": Played("160x120", "30.00", "30.0", "30:1", 9),
    # Frame 8 stays on screen until 11, where 9 and 10 were cut off.
    "cut.mkv": Played("160x120", "30.00", "30.0", "30:1", 12, 10),
    # The camera opens and gets no frame; the end is a normal one.
    "no-key-frame.h264": Played("160x120", "30.00", "30.0", "30:1", 0),
}

# Videos whose round is no whole number of camera frames: each round meets the camera's frames at
# another phase, so the frames repeated and dropped differ (the speed table follows such a video
# across the loop).
UNEVEN_ROUNDS = {"two-rates.mp4"}

# Which frames of the whole file a cut one plays, in order.
CUT = {
    # Frames 7 and 8 are still in the decoder when the read fails: they come out too.
    "cut.mp4": ("whole.mp4", list(range(9))),
    # Frames 9 and 10 come after frame 11 in the file and are cut off; 8 stays on screen in
    # their time, then 11 follows.
    "cut.mkv": ("whole.mkv", list(range(9)) + [8, 8, 11]),
}

OPEN_FAILED = "[ERROR] 无法打开视频文件: {}"
NO_SIZE = "[ERROR] 无法读取视频尺寸: {}"
FAILING = {
    "cut-before-index.mp4": OPEN_FAILED,
    "notes.mp4": OPEN_FAILED,
    "empty.mp4": OPEN_FAILED,
    "audio.m4a": OPEN_FAILED,
    "parameter-sets.h264": NO_SIZE,
    "missing.mp4": "[ERROR] 视频文件不存在: {}",
}
VIDEO_FAILED = 2


def min_psnr(output, reference_graph, source, count):
    """The lowest PSNR of the output's frames against `source` through `reference_graph`;
    None unless all `count` frames were compared."""
    values = [frame["avg"] for frame in psnr_per_frame(output, source, reference_graph)]
    return min(values) if len(values) == count else None


Run = collections.namedtuple("Run", "code lines out header frames")


class DecodingTestCase(unittest.TestCase):
    def app_for(self, name, **settings):
        """A fresh application folder set to play `name` at its own size and rate."""
        app = AppDir()
        self.addCleanup(app.cleanup)
        app.write_config({"video_path": video(name), "device": "out.y4m", "fps": 0,
                          "output_width": 0, "output_height": 0, **settings})
        return app

    def play_to_end(self, name, **settings):
        """Plays `name` once: its result code, log lines, y4m file, header and frames."""
        app = self.app_for(name, loop=False, **settings)
        code = app.run("--streamer").returncode
        out = app.path("out.y4m")
        header, frames = read_y4m(out) if os.path.exists(out) else (None, [])
        return Run(code, app.log_lines(), out, header, frames)


class PlayTest(DecodingTestCase):
    def test_each_video_plays_at_its_own_size_and_rate_to_the_end(self):
        for name, want in PLAYED.items():
            with self.subTest(video=name):
                code, lines, _, header, frames = self.play_to_end(name)
                self.assertEqual(code, 0, lines)
                camera = want.shown or want.size
                self.assertEqual(lines, [
                    f"[INFO] 视频 {video(name)} ({want.size} @{want.rate}fps) -> "
                    f"虚拟摄像头 ({camera} @{want.camera}fps)",
                    "[INFO] 虚拟摄像头已启动: out.y4m",
                    f"[INFO] 虚拟摄像头输出 {camera} @{want.camera}fps，"
                    "使用摄像头的程序请选用这个尺寸和帧率",
                    "[INFO] 视频播放完毕且未开启循环，退出",
                ])
                width, height = camera.split("x")
                self.assertEqual(header, {"W": width, "H": height, "F": want.y4m, "I": "p",
                                          "A": "1:1", "C": "420jpeg"})
                self.assertEqual(len(frames), want.frames)
                # At a steady rate each frame once: none dropped, none twice.
                self.assertEqual(len(set(frames)), want.pictures or want.frames)

    def test_a_cut_file_plays_the_whole_files_frames_up_to_the_cut(self):
        for name, (whole, indices) in CUT.items():
            with self.subTest(video=name):
                whole_run, cut_run = self.play_to_end(whole), self.play_to_end(name)
                self.assertEqual((whole_run.code, len(whole_run.frames)), (0, 30))
                self.assertEqual(cut_run.code, 0)
                self.assertEqual(cut_run.frames, [whole_run.frames[i] for i in indices])

    def test_files_that_give_no_video_end_with_2_and_say_why(self):
        for name, line in FAILING.items():
            with self.subTest(video=name):
                run = self.play_to_end(name)
                self.assertEqual(run.code, VIDEO_FAILED)
                self.assertEqual(run.lines, [line.format(video(name))])
                self.assertFalse(os.path.exists(run.out))


class LoopTest(DecodingTestCase):
    def test_after_the_last_frame_the_first_comes_again(self):
        for name, want in PLAYED.items():
            if want.frames == 0:
                continue
            with self.subTest(video=name):
                app = self.app_for(name, loop=True)
                proc = app.spawn("--streamer", stderr=subprocess.DEVNULL)
                self.addCleanup(lambda proc=proc: proc.poll() is None and proc.kill())
                out = app.path("out.y4m")
                width, height = (int(side) for side in (want.shown or want.size).split("x"))
                # Two whole rounds and the first frame of a third.
                rounds = 2 * want.frames + 1
                self.assertTrue(wait_for(lambda: frames_written(out, width, height) >= rounds,
                                         timeout=30))
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=10), 0)
                self.assertEqual(app.log_lines()[-1], "[INFO] 被手动中断")

                header, frames = read_y4m(out)
                self.assertEqual((header["W"], header["H"], header["F"]),
                                 (str(width), str(height), want.y4m))
                first_round = frames[:want.frames]
                self.assertEqual(len(set(first_round)), want.pictures or want.frames)
                self.assertEqual(frames[want.frames], frames[0])
                if name not in UNEVEN_ROUNDS:
                    self.assertEqual(frames[want.frames:2 * want.frames], first_round)
                    self.assertEqual(frames[2 * want.frames], frames[0])


    def test_a_video_with_no_picture_to_decode_ends_with_2_instead_of_rewinding_forever(self):
        name = "no-key-frame.h264"
        app = self.app_for(name, loop=True)
        self.assertEqual(app.run("--streamer", timeout=60).returncode, VIDEO_FAILED)
        self.assertEqual(app.log_lines()[-1], f"[ERROR] 视频中没有可以解码的画面: {video(name)}")


def timeline(name):
    """ffmpeg's own reading of `name`: each frame's picture as it decodes it, when each comes on
    screen (its best-effort timestamp from the first frame's) and how long one pass lasts (to the
    end of the last frame)."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "json", video(name)],
        check=True, capture_output=True, text=True, timeout=60)
    frames = json.loads(probe.stdout)["frames"]
    starts = [float(f["best_effort_timestamp_time"]) for f in frames]
    starts = [start - starts[0] for start in starts]
    length = starts[-1] + float(frames[-1]["pkt_duration_time"])
    with tempfile.TemporaryDirectory() as folder:
        raw = decode_video(video(name), os.path.join(folder, "frames.yuv"), "160x120", "yuv420p")
        with open(raw, "rb") as f:
            data = f.read()
    size = frame_bytes(160, 120)
    pictures = [data[i:i + size] for i in range(0, len(data), size)]
    return pictures, starts, length


class SpeedTest(DecodingTestCase):
    def play_looping(self, name, fps, count):
        """The first `count` camera frames of `name` played round and round at `fps`."""
        app = self.app_for(name, loop=True, fps=fps)
        proc = app.spawn("--streamer", stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = app.path("out.y4m")
        self.assertTrue(wait_for(lambda: frames_written(out, 160, 120) >= count, timeout=60))
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        header, frames = read_y4m(out)
        self.assertEqual(header["F"], f"{fps}:1")
        return frames[:count]

    def test_each_camera_frame_shows_the_source_frame_on_screen_at_its_moment(self):
        for name in SPEED_SOURCES:
            pictures, starts, length = timeline(name)
            self.assertEqual(len(pictures), len(starts))
            number = {picture: k for k, picture in enumerate(pictures)}
            self.assertEqual(len(number), len(pictures), "the source repeats a picture")
            ends = starts[1:] + [length]
            longest = max(end - start for start, end in zip(starts, ends))
            for fps in (30, 15, 60):
                with self.subTest(video=name, camera=fps):
                    # Two and a half passes: the clock runs on across the loop.
                    passes = 2.5
                    frames = self.play_looping(name, fps, math.ceil(passes * length * fps))
                    # Within one frame of the source or of the camera, the longer.
                    allowed = max(longest, 1 / fps) + 1e-6
                    for n, frame in enumerate(frames):
                        self.assertIn(frame, number, f"camera frame {n} is no source frame")
                        k, moment = number[frame], n / fps
                        # How far the moment lies from frame k's time on screen in any pass.
                        off = min(max(p * length + starts[k] - moment,
                                      moment - (p * length + ends[k]), 0)
                                  for p in range(math.ceil(passes) + 1))
                        self.assertLessEqual(
                            off, allowed,
                            f"camera frame {n} at {moment:.3f} s shows source frame {k}")


# video, output size (0: the video's own), what ffmpeg makes of the video to compare with, the
# lowest PSNR in dB allowed.
PICTURES = [
    # Shrunk and grown in YUV, as ffmpeg's area scaling does.
    ("320x240.mp4", (200, 150), "scale=200:150:flags=area", 45.0),
    # 4:3 in a 16:9 camera: whole, black to either side.
    ("320x240.mp4", (1280, 720), "scale=960:720:flags=area,pad=1280:720:160:0:black", 50.0),
    # Full range to the camera's limited range; RGB and 4:4:4 to 4:2:0.
    ("elementary.mjpeg", (0, 0), "null", 50.0),
    ("still.png", (0, 0), "null", 44.0),
    # At its own size the camera's sides are even: 162x122.
    ("161x121.mp4", (0, 0), "scale=162:122:flags=area", 45.0),
    ("10-bit.mp4", (0, 0), "null", 45.0),
    ("rotated-180.mp4", (0, 0), "null", 45.0),
]


class PictureTest(DecodingTestCase):
    def lowest_psnr(self, name, width, height, reference):
        """Plays `name` at `width` x `height` (0: its own) and compares every frame with what
        ffmpeg makes of it through `reference`."""
        run = self.play_to_end(name, output_width=width, output_height=height)
        self.assertEqual(run.code, 0)
        self.assertGreater(len(run.frames), 0)
        if width:
            self.assertEqual((run.header["W"], run.header["H"]), (str(width), str(height)))
        psnr = min_psnr(run.out, reference, video(name), len(run.frames))
        print(f"{name}: lowest PSNR {psnr} dB", file=sys.stderr)
        self.assertIsNotNone(psnr)
        return psnr

    def test_pictures_match_ffmpegs_own_decoding(self):
        for name, (width, height), reference, floor in PICTURES:
            with self.subTest(video=name):
                self.assertGreater(self.lowest_psnr(name, width, height, reference), floor)

    def test_a_quarter_turned_video_is_shown_the_way_players_show_it(self):
        for degrees in (90, 270):
            with self.subTest(degrees=degrees):
                # Turned the other way, the picture scores near 7 dB.
                self.assertGreater(self.lowest_psnr(f"rotated-{degrees}.mp4", 0, 0, "null"), 40.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
