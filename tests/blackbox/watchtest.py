"""Fixture of the watcher's black-box tests: an application folder holding the program and the
monitoring loop run alone (fw_watch_loop), a partner application made from a copy of sleep,
and readers for ticks, streamer processes and the log."""

import datetime
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import fwtest
from fwtest import AppDir, pids, wait_for

WATCH_LOOP = os.path.join(os.path.dirname(fwtest.EXE), "fw_watch_loop")

START = "[INFO] 检测到直播伴侣运行，启动虚拟摄像头推流"
STOP = "[INFO] 直播伴侣已退出，关停虚拟摄像头推流"
CAMERA_UP = "[INFO] 虚拟摄像头已启动: "
STREAMER_SAW_FLAG = "[INFO] 收到停止信号，正在退出"
STOP_TIMED_OUT = "[WARNING] 推流器未在 5 秒内退出，强制结束"
EXITED = "[WARNING] 推流进程已退出，code="
HEARTBEAT_STALE = "[WARNING] 推流心跳超时("
NOTICE = "[WARNING] 提示用户: "

_VIDEOS = tempfile.TemporaryDirectory(prefix="fw-watch-videos-")
VIDEO = os.path.join(_VIDEOS.name, "tiny.mp4")


def setUpModule():
    fwtest.make_video(VIDEO, seconds=2, size="160x120", rate=10)


def tearDownModule():
    _VIDEOS.cleanup()


# Stands in for a streamer that neither heeds the stop flag nor writes a heartbeat, but ends on
# SIGTERM like any program; it notes its pid in the application folder.
DEAF_STREAMER = """#!/bin/sh
echo $$ >> started
while :; do sleep 0.1; done
"""


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def pids_of(exe, parent=None):
    """Live (not zombie) processes whose executable is `exe`; with `parent`, only its
    children."""
    found = []
    for pid in pids():
        try:
            if os.readlink(f"/proc/{pid}/exe") != exe:
                continue
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" or (parent is not None and int(fields[1]) != parent):
            continue
        found.append(pid)
    return found


def entry_time(line):
    """Wall-clock seconds of a raw log line's time stamp."""
    stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
    return stamp.timestamp()


class WatcherTestCase(fwtest.AppTestCase):
    """Each test gets an application folder with both executables, keywords of its own (so
    that partners of tests running beside it never count), and a tiny video."""

    app_name = "app"

    def setUp(self):
        self.token = uuid.uuid4().hex[:12]
        self.app = AppDir(self.app_name.format(token=self.token))
        self.addCleanup(self.app.cleanup)
        shutil.copy2(WATCH_LOOP, self.app.path("fw_watch_loop"))
        self.streamer_exe = os.path.realpath(self.app.exe)
        self.ticks = []  # (wall-clock time, streaming)
        self.output = []  # the loop's other lines
        self.loop = None
        self.partner = None
        self.addCleanup(self._kill_everything)

    def configure(self, **settings):
        config = {
            "video_path": VIDEO,
            "device": os.path.join(self.app.root, "out.y4m"),
            "output_width": 160,
            "output_height": 120,
            "fps": 10,
            "target_processes": [f"partner-{self.token}"],
            "check_interval": 0.2,
        }
        config.update(settings)
        self.app.write_config(config)

    # ---- the monitoring loop ------------------------------------------------------------

    def start_loop(self, args=()):
        self.loop = subprocess.Popen([self.app.path("fw_watch_loop"), *args], cwd=self.app.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        threading.Thread(target=self._read_ticks, args=(self.loop.stdout,), daemon=True).start()

    def _read_ticks(self, stream):
        for line in stream:
            fields = line.split()
            if len(fields) == 3 and fields[0] == "tick":
                self.ticks.append((float(fields[2]), fields[1] == "1"))
            else:
                self.output.append(line.strip())

    def end_loop(self, timeout=30):
        """SIGTERM, as Quit ends the loop; returns the loop's exit status."""
        self.loop.send_signal(signal.SIGTERM)
        return self.loop.wait(timeout=timeout)

    def wait_ticks(self, count, after=0.0, timeout=30):
        """The first `count` ticks completed after `after`, once there are that many."""
        def later():
            found = [t for t in list(self.ticks) if t[0] > after]
            return found[:count] if len(found) >= count else None
        ticks = wait_for(later, timeout=timeout)
        self.assertTrue(ticks, f"fewer than {count} ticks after {after}: {self.ticks[-5:]}")
        return ticks

    # ---- the partner application and the streamer ---------------------------------------

    def start_partner(self):
        exe = os.path.join(self.app.root, f"Partner-{self.token}.exe")
        if not os.path.exists(exe):
            shutil.copy2("/bin/sleep", exe)
        self.partner = subprocess.Popen([exe, "600"])
        # Running the program, not still inside execve, before anyone looks for it.
        wait_for(lambda: os.path.exists(f"/proc/{self.partner.pid}/exe")
                 and os.readlink(f"/proc/{self.partner.pid}/exe") == exe)
        return time.time()

    def end_partner(self):
        self.partner.kill()
        self.partner.wait()
        return time.time()

    def streamers(self):
        return pids_of(self.streamer_exe)

    def loop_streamers(self):
        """The streamers the loop started itself: a sanitizer's helper cloned from an exiting
        streamer runs the same executable but is the streamer's child."""
        return pids_of(self.streamer_exe, parent=self.loop.pid)

    def wait_streamer(self, timeout=15):
        """The pid of the one streamer, once it has opened its camera."""
        self.assertTrue(wait_for(lambda: self.count(CAMERA_UP) > 0 and self.streamers(),
                                 timeout=timeout), self.app.log())
        pids = self.streamers()
        self.assertEqual(len(pids), 1, self.app.log())
        return pids[0]

    def freeze_streamer(self, **settings):
        """Starts the partner and the loop, waits for the streamer's first heartbeat and stops
        the streamer with SIGSTOP; returns its pid and when it froze."""
        self.configure(**settings)
        self.start_partner()
        self.start_loop()
        pid = self.wait_streamer()
        wait_for(lambda: os.path.exists(self.app.path("logs", "heartbeat")))
        os.kill(pid, signal.SIGSTOP)
        return pid, time.time()

    def install_deaf_streamer(self):
        with open(self.app.exe, "w") as f:
            f.write(DEAF_STREAMER)

    def deaf_pids(self):
        try:
            with open(self.app.path("started")) as f:
                return [int(line) for line in f]
        except FileNotFoundError:
            return []

    def _kill_everything(self):
        for proc in (self.loop, self.partner):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        for pid in self.streamers() + self.deaf_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    # ---- the log ------------------------------------------------------------------------

    def entries(self, prefix):
        """Raw log lines (with time stamps) whose message starts with `prefix`."""
        return [line for line in self.app.log().split("\r\n") if line[24:].startswith(prefix)]

    def count(self, prefix):
        return len(self.entries(prefix))

    def wait_count(self, prefix, count=1, timeout=20):
        self.assertTrue(wait_for(lambda: self.count(prefix) >= count, timeout=timeout),
                        f"{prefix!r} not logged {count} times:\n{self.app.log()}")
        return self.entries(prefix)

    def assertNotLogged(self, prefix):
        self.assertEqual(self.entries(prefix), [], self.app.log())
