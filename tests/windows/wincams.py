"""The real Windows cameras under Wine, for the tests, the soak and the benchmarks: win-cameras.sh
(OBS Studio's and UnityCapture's own DirectShow filters, FFmpeg's dshow input and the dsprobe
consumer), a Wine prefix with both filters registered, a probe reading a camera frame by frame,
and the counters Windows keeps of a process (process_counters.exe).

The tool is FRAMEWARDEN_WIN_CAMERAS, by default shared/tools/win-cameras.sh in the nearest folder
above the project's that holds one."""

import csv
import os
import queue
import subprocess
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OBS = "OBS Virtual Camera"
UNITY = "Unity Video Capture"


def _default_tool():
    """shared/tools/win-cameras.sh in the nearest folder above the project that has one (a
    checkout beside shared/, or a clone made deeper in the same place), else the one beside."""
    here = os.path.dirname(REPO)
    while True:
        candidate = os.path.join(here, "shared", "tools", "win-cameras.sh")
        if os.path.isfile(candidate):
            return candidate
        parent = os.path.dirname(here)
        if parent == here:
            return os.path.normpath(os.path.join(REPO, "..", "shared", "tools", "win-cameras.sh"))
        here = parent


TOOL = os.environ.get("FRAMEWARDEN_WIN_CAMERAS") or _default_tool()


def run_logged(command, timeout):
    """Runs `command` with its output in a file, not a pipe: a Wine program may leave services
    behind that would hold a pipe open; the output as text, and the status."""
    with tempfile.TemporaryFile("w+", errors="replace") as out:
        try:
            status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                    timeout=timeout).returncode
        except subprocess.TimeoutExpired as timed_out:
            # What it said before it stopped answering is the clue to why.
            out.seek(0)
            timed_out.output = out.read()
            raise
        out.seek(0)
        return subprocess.CompletedProcess(command, status, out.read(), "")


def tool(*args, timeout=600):
    return run_logged([TOOL, *args], timeout)


def prepare_prefix(prefix):
    """Builds the cameras when out of date, then makes a fresh Wine prefix at `prefix` with both
    filters registered and one wineserver for the rest, and sets WINEPREFIX to it."""
    built = tool("build")
    if built.returncode != 0:
        raise RuntimeError(f"win-cameras.sh build failed: {built.stdout}")
    os.environ["WINEPREFIX"] = prefix
    os.makedirs(prefix)
    booted = run_logged(["wine", "wineboot", "--init"], 300)
    if booted.returncode != 0:
        raise RuntimeError(f"wineboot failed: {booted.stdout}")
    # The registry reaches system.reg, which the tool looks for, when the server ends. Then one
    # server for the rest, that knows the display, with the prefix's services started again
    # here: started by a later program, they would hold its output pipe open.
    subprocess.run(["wineserver", "-w"], check=True, timeout=300)
    subprocess.run(["wineserver", "-p"], check=True, timeout=60)
    run_logged(["wine", "wineboot"], 300)
    installed = tool("install")
    if installed.returncode != 0:
        raise RuntimeError(f"win-cameras.sh install failed: {installed.stdout}")
    # A program that crashes ends with its backtrace said, instead of waiting on Wine's crash
    # dialog on the invisible display (without the AeDebug debugger, Wine starts it anyway).
    run_logged(["wine", "reg", "add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog",
                "/t", "REG_DWORD", "/d", "0", "/f"], 60)


def end_prefix():
    subprocess.run(["wineserver", "-k"], timeout=60)


class Probe:
    """dsprobe grabbing frames from a camera, its frames read as they come. Each frame:
    (ms since Run, epoch ms, mean luma, levels, hash)."""

    def __init__(self, camera, frames, *options):
        command = [TOOL, "dsprobe", "grab", camera, str(frames), *options]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace")
        self.frames = []
        self.notes = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\r\n")
            if line[:1].isdigit():
                f = next(csv.reader([line]))
                self.frames.append((float(f[1]), float(f[2]), float(f[6]), int(f[9]), f[10]))
            else:
                self.notes.append(line)
            self._queue.put(line)

    def wait_frame(self, predicate, timeout):
        """The first frame from now on that `predicate` accepts, or None after `timeout`."""
        start = len(self.frames)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            for frame in self.frames[start:]:
                if predicate(frame):
                    return frame
            time.sleep(0.05)
        return next((f for f in self.frames[start:] if predicate(f)), None)

    def close(self):
        """Ends the probe if it still runs, and its output once read to its end."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self._reader.join(timeout=10)
        # A Wine program the probe started (the desktop's explorer.exe, when the probe was the
        # prefix's first to make a window) keeps the output open until the prefix ends; closing
        # it under the reader, blocked in its read, would wait for that too.
        if not self._reader.is_alive():
            self.proc.stdout.close()


class Counters:
    """What Windows counts of a process, as process_counters.exe reads it. None where the
    system does not report it (Wine: USER and GDI objects, private bytes)."""

    FIELDS = ("pid", "parent", "handles", "user", "gdi", "private", "working_set", "threads")

    def __init__(self, line):
        values = line.split(" ", len(self.FIELDS))
        for name, value in zip(self.FIELDS, values):
            setattr(self, name, None if value == "-" else int(value))
        self.path = values[len(self.FIELDS)]


def process_counters(helper, text, launcher=("wine",)):
    """The counters of every process whose image path holds `text`, from the helper exe."""
    result = run_logged([*launcher, helper, text], 60)
    if result.returncode != 0:
        raise RuntimeError(f"process_counters failed ({result.returncode}): {result.stdout}")
    return [Counters(line) for line in result.stdout.splitlines() if line[:1].isdigit()]


def private_kib(pid):
    """Linux's count of a process's private resident memory (RssAnon), in KiB: what Wine's
    private bytes would be, which it does not report."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise RuntimeError(f"no RssAnon for {pid}")
