"""Shared fixture of the black-box tests: a fresh application folder with a copy of the
executable, test videos made by ffmpeg, and readers for what the program wrote."""

import getpass
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

EXE = os.environ["FRAMEWARDEN_EXE"]
EXE_NAME = os.path.basename(EXE)
# What runs the executable, if it cannot run by itself: "wine" for the Windows build.
LAUNCHER = os.environ.get("FRAMEWARDEN_LAUNCHER", "").split()


def app_files(exe):
    """The executable and what it runs or loads from its own folder (on Linux the streamer's
    module and the sound helper)."""
    beside = [os.path.join(os.path.dirname(exe), name)
              for name in ("framewarden-streamer.so", "framewarden-sound")]
    return [exe] + [path for path in beside if os.path.exists(path)]


APP_FILES = app_files(EXE)
APP_FILE_NAMES = [os.path.basename(path) for path in APP_FILES]


def preload(module):
    """LD_PRELOAD's value for a helper module preloaded into the executable: after the
    sanitizer runtimes it links (a sanitizer build's), which must be loaded first."""
    out = subprocess.run(["ldd", EXE], capture_output=True, text=True, timeout=60).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in out.splitlines()
                if re.search(r"lib(a|t|ub)san\.so", line) and "=>" in line]
    return " ".join(runtimes + [module])


def install_app(folder, exe=EXE):
    """Copies the executable (FRAMEWARDEN_EXE's unless told) and its module into `folder`."""
    for path in app_files(exe):
        shutil.copy2(path, os.path.join(folder, os.path.basename(path)))


# What a healthy self-test writes to logs/selftest.txt, after each line's time stamp.
SELFTEST_STEPS = [
    "start built=True stderr=present",
    "import libavcodec h264 hevc vp9 av1 ok",
    "import libavutil ok",
    "import vcam ok",
    "import procs ok",
    "import tray ok",
    "import dialog ok",
    "done",
]


class AppDir:
    """A temporary application folder holding its own copy of the executable."""

    def __init__(self, name="app"):
        self._tmp = tempfile.TemporaryDirectory(prefix="fw-")
        self.root = self._tmp.name
        self.dir = os.path.join(self.root, name)
        os.makedirs(self.dir)
        self.exe = os.path.join(self.dir, EXE_NAME)
        install_app(self.dir)

    def cleanup(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @property
    def config_path(self):
        return self.path("config.json")

    def write_config(self, config):
        """Writes a dict as JSON, or a str/bytes as the file's exact content."""
        if isinstance(config, dict):
            config = json.dumps(config, ensure_ascii=False, indent=2)
        if isinstance(config, str):
            config = config.encode("utf-8")
        with open(self.config_path, "wb") as f:
            f.write(config)

    def config(self):
        with open(self.config_path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))

    def log(self):
        try:
            with open(self.path("logs", "app.log"), "rb") as f:
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return ""

    def log_lines(self):
        """The log's entries without their time stamps: ["[INFO] message", ...]."""
        return [line[24:] for line in self.log().split("\r\n") if line]

    def run(self, *args, timeout=60, **kwargs):
        return subprocess.run([*LAUNCHER, self.exe, *args], cwd=self.dir, capture_output=True,
                              timeout=timeout, **kwargs)

    def spawn(self, *args, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen([*LAUNCHER, self.exe, *args], cwd=self.dir, **kwargs)


class AppTestCase(unittest.TestCase):
    """Gives each test a fresh application folder as self.app."""

    def setUp(self):
        self.app = AppDir()
        self.addCleanup(self.app.cleanup)


def make_video(path, seconds=2, size="320x240", rate=30, codec="libx264", pix_fmt="yuv420p",
               extra=()):
    """A test video from ffmpeg's testsrc2 pattern."""
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size={size}:rate={rate}:duration={seconds}",
         "-c:v", codec, "-pix_fmt", pix_fmt, *extra, path],
        check=True, timeout=120)
    return path


def decode_video(video, path, size, pix_fmt):
    """The video's frames as ffmpeg decodes them, raw and back to back, each once, at `size`
    ("WxH") in `pix_fmt` (rgb24, yuv420p...): a reference that is not the program's own code."""
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-i", video, "-fps_mode", "passthrough",
         "-s", size, "-f", "rawvideo", "-pix_fmt", pix_fmt, path],
        check=True, timeout=120)
    return path


def obs_format_file():
    """%APPDATA%\\obs-virtualcam.txt in the Wine prefix: the mode an OBS camera filter created
    while no queue is ready offers."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    return os.path.join(prefix, "drive_c", "users", getpass.getuser(), "AppData", "Roaming",
                        "obs-virtualcam.txt")


def pids():
    """The processes listed in /proc now; any may be gone by the time it is read."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def unix_processes(text):
    """{Unix pid: command line} of the processes whose command line holds `text`, in any case
    (a Wine process's command line is its Windows one)."""
    found = {}
    for pid in pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().decode(errors="replace")
        except OSError:  # gone meanwhile
            continue
        if text.lower() in command.lower():
            found[pid] = command
    return found


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def frame_bytes(width, height):
    """The bytes of one 4:2:0 frame of a YUV4MPEG2 stream."""
    return width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)


def frames_written(path, width, height):
    """Whole frames in a YUV4MPEG2 file that is still being written."""
    try:
        with open(path, "rb") as f:
            header = f.readline()
            f.seek(0, os.SEEK_END)
            return (f.tell() - len(header)) // (len(b"FRAME\n") + frame_bytes(width, height))
    except (FileNotFoundError, ValueError):
        return 0


def psnr_per_frame(output, reference, reference_graph="null", pixel_format="yuv420p",
                   output_args=()):
    """PSNR of each frame of `output` against `reference` made through `reference_graph`, both
    compared as `pixel_format`, frames paired by position, in order: [{"y": luma, "u": ...,
    "v": ..., "avg": ...}]. `output_args` are ffmpeg's options for reading `output`."""
    with tempfile.TemporaryDirectory() as tmp:
        stats = os.path.join(tmp, "psnr.txt")
        # Both streams renumbered at one rate, so frames pair by position, not by time stamp.
        graph = (f"[0:v]format={pixel_format},settb=1/30,setpts=N[out];"
                 f"[1:v]{reference_graph},format={pixel_format},settb=1/30,setpts=N[ref];"
                 f"[out][ref]psnr=stats_file={stats}:shortest=1")
        subprocess.run(["ffmpeg", "-v", "error", *output_args, "-i", output, "-i", reference,
                        "-lavfi", graph, "-f", "null", "-"], check=True, timeout=300)
        with open(stats) as f:
            return [{key[len("psnr_"):]: float(value) for key, value in
                     (field.split(":") for field in line.split()) if key.startswith("psnr_")}
                    for line in f]


def read_y4m(path):
    """(header fields dict, list of frame payloads) of a YUV4MPEG2 file."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n")
    fields = data[:end].split(b" ")
    assert fields[0] == b"YUV4MPEG2", fields[0]
    header = {field[:1].decode(): field[1:].decode() for field in fields[1:]}
    width, height = int(header["W"]), int(header["H"])
    frame_size = frame_bytes(width, height)
    frames, pos = [], end + 1
    while pos < len(data):
        line_end = data.index(b"\n", pos)
        assert data[pos:line_end].startswith(b"FRAME"), data[pos:pos + 16]
        pos = line_end + 1
        frames.append(data[pos:pos + frame_size])
        pos += frame_size
    return header, frames
