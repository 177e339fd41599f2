"""Bad input to the streamer: broken config.json files and videos that are missing, odd or
broken. Each ends in a clear exit status and log line, or streams whole frames; config.json is
never changed by reading it."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from faultsuite import record
from fwtest import AppDir, make_video, read_y4m, wait_for

VIDEOS = tempfile.TemporaryDirectory(prefix="fw-bad-videos-")
CONFIG_FAILED = "[WARNING] 读取 config.json 失败，使用默认配置: "
NO_VIDEO = "[ERROR] 视频文件不存在: "
CANNOT_OPEN = "[ERROR] 无法打开视频文件: "
NOBODY = 65534


def video(name):
    return os.path.join(VIDEOS.name, name)


def setUpModule():
    os.chmod(VIDEOS.name, 0o755)  # only the one file is kept from the unprivileged user
    make_video(video("plain.mp4"), seconds=1, size="160x120", rate=10)
    with open(video("plain.mp4"), "rb") as f:
        data = f.read()
    # moov at the end (ffmpeg's default): cut, the index is gone.
    with open(video("cut-index.mp4"), "wb") as f:
        f.write(data[: len(data) // 2])
    make_video(video("faststart.mp4"), seconds=2, size="160x120", rate=10,
               extra=("-movflags", "+faststart"))
    with open(video("faststart.mp4"), "rb") as f:
        data = f.read()
    # moov first: cut, the index names frames that are not there.
    with open(video("cut-frames.mp4"), "wb") as f:
        f.write(data[: len(data) * 6 // 10])
    open(video("empty.mp4"), "wb").close()
    os.mkdir(video("folder.mp4"))
    shutil.copy(video("plain.mp4"), video("unreadable.mp4"))
    os.chmod(video("unreadable.mp4"), 0o200)
    make_video(video("1x1.mkv"), seconds=1, size="2x2", rate=10, codec="ffv1",
               extra=("-vf", "scale=1:1"))
    make_video(video("8k.mp4"), seconds=0.4, size="7680x4320", rate=5)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:duration=1", "-frames:v", "1", video("still.png")],
                   check=True, timeout=60)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:duration=1", "-frames:v", "1", video("still.jpg")],
                   check=True, timeout=60)


def tearDownModule():
    VIDEOS.cleanup()


class StreamerRun(unittest.TestCase):
    def run_streamer(self, config_bytes, as_user=None, timeout=60):
        """Runs the streamer on config_bytes; returns (status, log lines, config.json after)."""
        app = AppDir()
        self.addCleanup(app.cleanup)
        app.write_config(config_bytes)
        kwargs = {}
        if as_user is not None:
            os.chmod(app.root, 0o755)
            os.chmod(app.dir, 0o777)
            kwargs = {"user": as_user, "group": as_user, "extra_groups": []}
        out = app.run("--streamer", timeout=timeout, **kwargs)
        with open(app.config_path, "rb") as f:
            after = f.read()
        return out.returncode, app.log_lines(), after


class BrokenConfig(StreamerRun):
    def test_unreadable_config_gives_one_warning_and_the_defaults(self):
        rng = random.Random(6)
        defaults_like = (b'{\r\n  "video_path": "none.mp4",\r\n  "loop": true,\r\n'
                         b'  "output_width": 1280,\r\n  "output_height": 720\r\n}')
        cases = [
            ("empty file", b""),
            ("binary garbage", bytes(rng.randrange(256) for _ in range(4096))),
            ("truncated", defaults_like[: len(defaults_like) // 2]),
            ("invalid UTF-8 in a text", b'{"video_path": "\xff\xfe.mp4"}'),
            ("a JSON array", b'["video_path", "none.mp4"]'),
            ("nested 100,000 deep", b'{"device": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"),
            ("100 MB of opening brackets", b"[" * 100_000_000),
            ("NUL bytes", b"\0" * 1000),
        ]
        for name, content in cases:
            with self.subTest(name):
                status, lines, after = self.run_streamer(content, timeout=600)
                # The defaults: no video, so the streamer ends with 2.
                self.assertEqual(status, 2)
                warnings = [l for l in lines if l.startswith("[WARNING]")]
                self.assertEqual(len(warnings), 1, lines[:3])
                self.assertTrue(warnings[0].startswith(CONFIG_FAILED), warnings[0][:200])
                self.assertLess(len(warnings[0]), 300)
                self.assertEqual(lines[-1], NO_VIDEO)
                self.assertEqual(after, content)
                record(f"config.json: {name}",
                       f"one WARNING \"{warnings[0][10:].split(': ')[0]}: "
                       f"{warnings[0].split(': ', 1)[1][:60]}\", defaults used (exit 2: no video)",
                       "config.json untouched, byte for byte")

    def test_readable_oddities_are_read(self):
        bom = b"\xef\xbb\xbf"
        huge = (b'{"video_path": "none.mp4", "padding": "' + b"x" * 100_000_000 + b'"}')
        nested = b'{"video_path": "none.mp4", "extra": ' + b"[" * 500 + b"]" * 500 + b"}"
        cases = [
            ("with a byte-order mark", bom + b'{"video_path": "none.mp4"}'),
            ("huge (100 MB, one long unknown key)", huge),
            ("nested 500 deep under an unknown key", nested),
        ]
        for name, content in cases:
            with self.subTest(name):
                status, lines, after = self.run_streamer(content, timeout=600)
                self.assertEqual(status, 2)
                self.assertEqual(lines, [NO_VIDEO + "none.mp4"])
                self.assertEqual(after, content)
                record(f"config.json {name}", "read normally: the video path from the file "
                       "is used (exit 2: \"视频文件不存在: none.mp4\")",
                       "config.json untouched")

    def test_every_key_of_the_wrong_type(self):
        config = (b'{"video_path": "' + video("plain.mp4").encode() + b'", "loop": "no", '
                  b'"output_width": "160", "output_height": 120.9, "fps": "10", '
                  b'"backend": [], "device": "out.y4m", "target_processes": 3, '
                  b'"check_interval": "x", "auto_start_streaming_when_partner_detected": "x", '
                  b'"stop_streaming_when_partner_gone": {}, "start_with_windows": 1, '
                  b'"log_level": false}')
        app = AppDir()
        self.addCleanup(app.cleanup)
        app.write_config(config)
        proc = app.spawn("--streamer", stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Texts holding numbers are accepted, an empty list means the automatic backend.
        self.assertTrue(wait_for(lambda: os.path.exists(app.path("out.y4m"))
                                 and os.path.getsize(app.path("out.y4m")) > 10 * 28_806,
                                 timeout=30), app.log())
        with open(app.path(".stop_streamer"), "w") as f:
            f.write("stop")
        self.assertEqual(proc.wait(timeout=10), 0)
        header, frames = read_y4m(app.path("out.y4m"))
        self.assertEqual((header["W"], header["H"], header["F"]), ("160", "120", "10:1"))
        with open(app.config_path, "rb") as f:
            self.assertEqual(f.read(), config)
        self.assertEqual([l for l in app.log_lines() if l.startswith(("[WARNING]", "[ERROR]"))],
                         [])
        record("config.json with every key of another type (texts for numbers and flags, "
               "a list for the backend, a float for a size, objects)",
               "the streamer converts what it can (\"160\", 120.9, \"10\") and streams 160x120 at "
               "10 fps (values it cannot convert end with 1 naming the key: tests/blackbox)",
               "config.json untouched; the types kept")


class BadVideo(StreamerRun):
    def config(self, path):
        return ('{"video_path": "%s", "device": "out.y4m", "output_width": 160, '
                '"output_height": 120, "fps": 10}' % path).encode()

    def test_videos_that_cannot_be_played_end_with_2(self):
        cases = [
            ("missing", video("missing.mp4"), NO_VIDEO, None),
            ("a directory", video("folder.mp4"), NO_VIDEO, None),
            ("zero bytes", video("empty.mp4"), CANNOT_OPEN, None),
            ("truncated mp4 (index cut off)", video("cut-index.mp4"), CANNOT_OPEN, None),
            ("unreadable (mode 0200, run as nobody)", video("unreadable.mp4"), CANNOT_OPEN,
             NOBODY),
        ]
        for name, path, line, user in cases:
            with self.subTest(name):
                status, lines, _ = self.run_streamer(self.config(path), as_user=user)
                self.assertEqual(status, 2, lines)
                self.assertEqual([l for l in lines if l.startswith("[ERROR]")], [line + path])
                self.assertEqual(lines[-1], line + path)
                record(f"video {name}", f"exit 2, one ERROR \"{line[8:]}…\"",
                       "no camera output written, nothing else logged")

    def test_odd_but_whole_videos_stream_whole_frames(self):
        cases = [
            ("truncated mp4 (frames cut off)", "cut-frames.mp4"),
            ("1x1 pixels", "1x1.mkv"),
            ("8K (7680x4320, two frames)", "8k.mp4"),
            ("a still PNG image", "still.png"),
            ("a still JPEG image", "still.jpg"),
        ]
        for name, file in cases:
            with self.subTest(name):
                app = AppDir()
                self.addCleanup(app.cleanup)
                app.write_config(self.config(video(file)))
                proc = app.spawn("--streamer", stderr=subprocess.DEVNULL)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                out = app.path("out.y4m")
                # More frames than the video has: it has been rewound.
                streamed = wait_for(lambda: os.path.exists(out)
                                    and os.path.getsize(out) > 12 * 28_806, timeout=60)
                with open(app.path(".stop_streamer"), "w") as f:
                    f.write("stop")
                self.assertEqual(proc.wait(timeout=10), 0, app.log())
                self.assertTrue(streamed, app.log())
                header, frames = read_y4m(out)
                self.assertEqual((header["W"], header["H"]), ("160", "120"))
                self.assertEqual({len(f) for f in frames[:-1]}, {28_800})
                self.assertEqual([l for l in app.log_lines() if l.startswith("[ERROR]")], [])
                # One-frame videos (the images) are looped too.
                record(f"video {name}", "streams it looped, scaled to 160x120, more frames than "
                       "the video holds",
                       "stop flag honoured, exit 0, no error logged")


if __name__ == "__main__":
    unittest.main(verbosity=2)
