"""What the user is told in the desktop's own notifications, as a real notification server
(dunst, under Xvfb on the private session bus) received it: once per cause, in the program's
words, and nothing lost or broken when no server runs."""

import json
import os
import shutil
import subprocess
import time
import unittest
import uuid

from desktop import Session, stop
from fwtest import AppDir, wait_for

TITLE = "直播伴侣虚拟摄像头"
NO_VIDEO = "还没有选择视频：请在托盘图标的菜单中点击“选择视频”，选好要推送的视频文件。"
NOTICE = "[WARNING] 提示用户: "


class Notifications(unittest.TestCase):
    def setUp(self):
        self.app = AppDir("app")
        self.addCleanup(self.app.cleanup)
        self.token = uuid.uuid4().hex[:12]
        partner_exe = os.path.join(self.app.root, f"partner-{self.token}")
        shutil.copy(shutil.which("sleep"), partner_exe)
        self.partner = subprocess.Popen([partner_exe, "300"])
        self.addCleanup(lambda: (self.partner.kill(), self.partner.wait()))

    def run_tray(self, session, video_path):
        self.app.write_config({"video_path": video_path, "check_interval": 0.5,
                               "device": self.app.path("camera.y4m"),
                               "target_processes": [f"partner-{self.token}"]})
        proc = self.app.spawn(env=session.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def start_dunst(self, session):
        dunst = subprocess.Popen(["dunst"], env=session.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (dunst.terminate(), dunst.wait()))
        self.assertTrue(wait_for(lambda: self.history(session) is not None, timeout=20),
                        "dunst did not come up")

    def history(self, session):
        """(summary, body, app name) of every notification dunst showed, oldest first."""
        result = subprocess.run(["dunstctl", "history"], env=session.env, capture_output=True,
                                timeout=10)
        if result.returncode != 0:
            return None
        shown = json.loads(result.stdout)["data"][0]
        return [(n["summary"]["data"], n["body"]["data"], n["appname"]["data"])
                for n in reversed(shown)]

    def test_the_server_shows_each_cause_once(self):
        session = Session(os.path.join(self.app.root, "session"))
        self.addCleanup(session.close)
        self.start_dunst(session)
        proc = self.run_tray(session, "")
        self.assertTrue(wait_for(lambda: self.history(session), timeout=30), self.app.log())
        # dunst keeps what it showed in its history once it is closed; close them as a user would.
        self.assertEqual(self.history(session), [(TITLE, NO_VIDEO, "Framewarden")])

        missing = os.path.join(self.app.root, "gone.mp4")
        self.app.write_config({"video_path": missing, "check_interval": 0.5,
                               "target_processes": [f"partner-{self.token}"]})
        self.assertTrue(wait_for(lambda: len(self.history(session)) >= 2, timeout=30),
                        self.app.log())
        time.sleep(3)  # several failed tries later, still once per cause
        self.assertEqual([body for _, body, _ in self.history(session)],
                         [NO_VIDEO, "视频文件不存在：gone.mp4。请在托盘菜单中重新选择视频。"])
        self.assertEqual(stop(proc), 0)

    def test_without_a_server_the_log_line_alone(self):
        session = Session(os.path.join(self.app.root, "session"))
        self.addCleanup(session.close)
        proc = self.run_tray(session, "")
        self.assertTrue(wait_for(lambda: NOTICE + NO_VIDEO in self.app.log_lines(), timeout=30))
        time.sleep(1)
        self.assertEqual(proc.poll(), None)
        self.assertEqual([line for line in self.app.log_lines() if line.startswith("[ERROR]")
                          and "视频文件不存在" not in line], [])
        self.assertEqual(stop(proc), 0)


if __name__ == "__main__":
    unittest.main()
