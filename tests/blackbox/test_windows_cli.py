"""Framewarden.exe under Wine: the self-test's lines, and an application folder whose path is not
ASCII (the exe's UTF-8 code page reaches the C runtime's and spdlog's file names)."""

import os
import re
import unittest

from fwtest import EXE_NAME, SELFTEST_STEPS as STEPS, AppDir, AppTestCase


@unittest.skipUnless(EXE_NAME == "Framewarden.exe", "the Windows build only")
class WindowsCommandLine(AppTestCase):
    def test_selftest_brings_every_component_up_twice_over(self):
        for run in (1, 2):
            out = self.app.run("--selftest")
            self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        with open(self.app.path("logs", "selftest.txt"), "rb") as f:
            lines = f.read().decode("utf-8").split("\r\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual([re.fullmatch(r"\d\d:\d\d:\d\d (.*)", l).group(1) for l in lines[:-1]],
                         STEPS * 2)
        self.assertEqual(sorted(os.listdir(self.app.dir)), [EXE_NAME, "logs"])

    def test_a_chinese_application_folder_holds_its_log_and_config(self):
        app = AppDir("直播 工具")
        self.addCleanup(app.cleanup)
        app.write_config({"video_path": "缺少的视频.mp4"})
        result = app.run("--streamer")
        self.assertEqual(result.returncode, 2)
        self.assertIn("[ERROR] 视频文件不存在: 缺少的视频.mp4", app.log_lines())
        self.assertEqual(sorted(os.listdir(app.dir)), sorted([EXE_NAME, "config.json", "logs"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
