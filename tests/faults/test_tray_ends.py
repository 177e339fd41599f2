"""The tray ended from outside while its streamer streams: killed outright, its desktop gone (the
X server, the session bus, both as at logout, SIGHUP), or SIGTERM. A tray that can still act
quits as Quit does, with a line saying why; a tray killed outright leaves its streamer to end by
itself, in order. Either way no streamer is left 2 s after the tray has gone; one whose frame
loop is blocked for good is ended by its own watch, a grace after the tray has gone."""

import array
import ctypes
import fcntl
import os
import signal
import subprocess
import termios
import time
import unittest

from desktop import Session, streamer_pids
from faultsuite import record
from fwtest import AppDir, frame_bytes, wait_for
from test_tray import STOPPING, STREAMER_STOPPED, TrayTestCase

PR_SET_CHILD_SUBREAPER = 36
PARENT_GONE = "[WARNING] 启动推流器的进程 {} 已退出，停止推流"
DESKTOP_GONE = "[INFO] 桌面会话已结束（{}），停止推流并退出"
HUNG_GRACE = 3
HUNG = f"[ERROR] 启动推流器的进程 {{}} 已退出，推流未能在 {HUNG_GRACE} 秒内结束，强制退出"
F_GETPIPE_SZ = 1032
STOP_TIMED_OUT = "[WARNING] 推流器未在 5 秒内退出，强制结束"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
FRAME = len(b"FRAME\n") + frame_bytes(160, 120)


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command's name, the state first."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def process_state(pid):
    return proc_stat(pid)[0]


def cpu_seconds(pid):
    """User plus system CPU of a process, all its threads."""
    fields = proc_stat(pid)
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def become_subreaper():
    """Streamers orphaned by a killed tray become this process's children, so that their exit
    status can be read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def exit_status(pid, timeout):
    """The exit status of a child of this process once it has ended, or None."""
    def reaped():
        done, status = os.waitpid(pid, os.WNOHANG)
        return [os.waitstatus_to_exitcode(status)] if done else None  # 0 is an answer too
    found = wait_for(reaped, timeout=timeout)
    return found[0] if found else None


class PrivateDisplay:
    """An X server of the test's own, which the test may kill."""

    def __init__(self):
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                      "0", "640x480x24"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        number = self.proc.stdout.readline().decode().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display number")
        self.name = ":" + number

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()


class TrayEnds(TrayTestCase):

    def setUp(self):
        self.app = AppDir(self.app_name)
        self.addCleanup(self.app.cleanup)
        self.new_desktop()
        self.streaming_config()

    def new_desktop(self):
        """A desktop of the test's own: an X server and a session bus with a tray host."""
        self.display = PrivateDisplay()
        self.addCleanup(self.display.end)
        self.session = Session(os.path.join(self.app.root, f"session-{time.monotonic_ns()}"),
                               tray_host=self.tray_host)
        self.addCleanup(self.session.close)
        self.session.env["DISPLAY"] = self.display.name

    def start_streaming(self):
        proc, menu = self.start()
        self.menu = menu
        menu.click("手动启动虚拟摄像头")
        camera = self.app.path("camera.y4m")
        self.assertTrue(wait_for(lambda: os.path.exists(camera) and
                                 os.path.getsize(camera) > 3 * FRAME, timeout=30), self.app.log())
        streamers = streamer_pids(self.app)
        self.assertEqual(len(streamers), 1, self.app.log())
        return proc, streamers[0]

    def blocked_camera(self):
        """A FIFO as the camera, with a reader that never reads: once the pipe is full the
        streamer's write blocks for good. The reader's descriptor."""
        fifo = self.app.path("camera.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.streaming_config(device=fifo)
        return reader

    @staticmethod
    def camera_full(reader):
        held = array.array("i", [0])
        fcntl.ioctl(reader, termios.FIONREAD, held)
        # The streamer sizes the pipe once it has opened it.
        return fcntl.fcntl(reader, F_GETPIPE_SZ) - held[0] < FRAME

    def assertWholeFrames(self):
        """The camera was closed between frames: the stream holds whole frames only."""
        with open(self.app.path("camera.y4m"), "rb") as f:
            header = f.readline()
            size = f.seek(0, os.SEEK_END) - len(header)
        self.assertEqual(size % FRAME, 0)

    def test_a_tray_killed_outright_leaves_its_streamer_to_end_by_itself(self):
        become_subreaper()
        proc, streamer = self.start_streaming()
        proc.kill()
        proc.wait(10)
        gone = time.monotonic()
        # Within about a second: its next stop check, half a second apart, plus a frame.
        status = exit_status(streamer, timeout=2)
        self.assertEqual(status, 0, self.app.log())
        self.assertLess(time.monotonic() - gone, 2.5)
        self.assertEqual(streamer_pids(self.app), [])
        lines = self.app.log_lines()
        self.assertIn(PARENT_GONE.format(proc.pid), lines)
        self.assertEqual([l for l in lines if l.startswith("[ERROR]")], [])
        self.assertWholeFrames()
        record("tray killed (SIGKILL) while streaming",
               "the streamer sees its parent gone at its next stop check: one WARNING "
               "\"启动推流器的进程 … 已退出，停止推流\", camera closed, exit 0, within 2 s",
               "no streamer left; the camera stream ends on a whole frame")

    def test_a_streamer_blocked_in_a_camera_write_still_ends_after_its_tray(self):
        become_subreaper()
        reader = self.blocked_camera()
        proc, menu = self.start()
        menu.click("手动启动虚拟摄像头")
        self.assertTrue(wait_for(lambda: self.camera_full(reader), timeout=30), self.app.log())
        streamers = streamer_pids(self.app)
        self.assertEqual(len(streamers), 1, self.app.log())
        proc.kill()
        proc.wait(10)
        gone = time.monotonic()
        status = exit_status(streamers[0], timeout=30)
        # The grace, plus its looks and a bound for a busy machine.
        self.assertLess(time.monotonic() - gone, HUNG_GRACE + 5)
        self.assertEqual(status, 1, self.app.log())
        self.assertEqual(streamer_pids(self.app), [])
        lines = self.app.log_lines()
        self.assertEqual([l for l in lines if l.startswith(("[ERROR]", "[WARNING]"))],
                         [HUNG.format(proc.pid)], self.app.log())
        record("tray killed (SIGKILL) while its streamer is blocked in a camera write (a FIFO "
               "whose reader stopped reading)",
               f"the streamer's watch sees its parent gone, the frame loop does not end: "
               f"after {HUNG_GRACE} s one ERROR \"{HUNG[8:].format('…')}\", the process ended "
               "at once with 1",
               f"no streamer left within {HUNG_GRACE} s plus a bound")

    def test_a_display_lost_during_a_long_stop_is_waited_on_without_spinning(self):
        """The X server dies while the tray waits on a stop chosen from the menu, of a streamer
        that heeds neither the flag nor SIGTERM (5 s + 3 s): the loop that serves the menu
        meanwhile must sleep, not turn on the dead connection, which stays readable for good."""
        proc, streamer = self.start_streaming()
        menu = self.menu
        # Stopped, the streamer sees neither the flag nor SIGTERM.
        os.kill(streamer, signal.SIGSTOP)
        menu.click("停止虚拟摄像头")
        self.assertTrue(wait_for(lambda: STOPPING in self.app.log_lines(), timeout=10),
                        self.app.log())
        before = cpu_seconds(proc.pid)
        lost = time.monotonic()
        self.display.end()
        # Its CPU time is still there once it has ended, until it is reaped.
        self.assertTrue(wait_for(lambda: process_state(proc.pid) == "Z", timeout=60),
                        self.app.log())
        waited = time.monotonic() - lost
        spent = cpu_seconds(proc.pid) - before
        self.assertEqual(proc.wait(10), 0, self.app.log())
        lines = self.app.log_lines()
        self.assertIn(DESKTOP_GONE.format("与显示服务器的连接已断开"), lines)
        self.assertIn(STOP_TIMED_OUT, lines)
        self.assertFalse(os.path.exists(f"/proc/{streamer}"))
        # A loop turning on the dead connection takes all of a core it is given; one that
        # sleeps takes milliseconds. Generous for a busy machine either way.
        self.assertLess(spent, 1.0, f"{spent:.2f} s of CPU in the {waited:.1f} s after the loss")
        record("X server killed while the tray waits on a stop chosen from the menu, of a "
               "streamer that heeds neither the flag nor SIGTERM (5 s + 3 s)",
               f"one INFO \"{DESKTOP_GONE.format('与显示服务器的连接已断开')[7:]}\"; the stop "
               "runs its course (flag, SIGTERM, SIGKILL) while the tray sleeps (under 1 s of "
               f"CPU; measured {spent:.2f} s in {waited:.1f} s); the tray ends with 0",
               "no streamer left")

    def test_a_tray_whose_desktop_goes_quits_as_quit_does(self):
        ways = [
            ("X server and session bus killed, as at logout", "与显示服务器的连接已断开",
             lambda proc: (self.display.end(), self.session.end_bus())),
            ("X server killed", "与显示服务器的连接已断开", lambda proc: self.display.end()),
            ("session bus killed", "会话总线已关闭", lambda proc: self.session.end_bus()),
            ("SIGHUP", "收到挂断信号 (SIGHUP)", lambda proc: proc.send_signal(signal.SIGHUP)),
        ]
        for n, (way, cause, end) in enumerate(ways):
            with self.subTest(way):
                if n > 0:
                    self.new_desktop()
                    os.remove(self.app.path("logs", "app.log"))
                    os.remove(self.app.path("camera.y4m"))
                proc, streamer = self.start_streaming()
                end(proc)
                self.assertEqual(proc.wait(30), 0, self.app.log())
                gone = time.monotonic()
                self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{streamer}"),
                                         timeout=2))
                self.assertLess(time.monotonic() - gone, 2.5)
                lines = self.app.log_lines()
                # Both may go at once; the first loss seen is the one told.
                told = [l for l in lines if l.startswith("[INFO] 桌面会话已结束")]
                self.assertEqual(len(told), 1, self.app.log())
                if n > 0:
                    self.assertEqual(told[0], DESKTOP_GONE.format(cause))
                self.assertEqual(lines.count(STREAMER_STOPPED), 1, self.app.log())
                self.assertEqual([l for l in lines if l.startswith(("[ERROR]", "[WARNING]"))], [])
                self.assertFalse(os.path.exists(self.app.path(".stop_streamer")))
                self.assertWholeFrames()
                record(f"tray's desktop gone while streaming: {way}",
                       f"one INFO \"{told[0][7:]}\", the streamer stopped by its flag "
                       "(\"收到停止信号，正在退出\"), the tray ends with 0",
                       "no streamer left, no stop flag; the camera stream ends on a whole frame")

    def test_sigterm_stops_the_streamer_before_the_tray_ends(self):
        proc, streamer = self.start_streaming()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{streamer}"), timeout=2))
        lines = self.app.log_lines()
        self.assertIn("[INFO] 收到结束信号，程序退出", lines)
        self.assertEqual(lines.count(STREAMER_STOPPED), 1, self.app.log())
        self.assertWholeFrames()
        record("tray sent SIGTERM while streaming",
               "one INFO \"收到结束信号，程序退出\", the streamer stopped by its flag, the tray "
               "ends with 0",
               "no streamer left, no stop flag")


if __name__ == "__main__":
    unittest.main(verbosity=2)
