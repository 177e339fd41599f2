"""The command line as a user or the watcher meets it."""

import os
import unittest

from fwtest import APP_FILE_NAMES, AppTestCase


class CommandLine(AppTestCase):
    def test_usage_errors_touch_nothing(self):
        for args in (["--bogus"], ["--s"], ["stray"], ["--streamer", "extra"]):
            with self.subTest(args=args):
                result = self.app.run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"usage: ", result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(sorted(os.listdir(self.app.dir)), sorted(APP_FILE_NAMES))

    def test_help_goes_to_stdout(self):
        result = self.app.run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("直播伴侣虚拟摄像头自动推流", result.stdout.decode())
        self.assertEqual(sorted(os.listdir(self.app.dir)), sorted(APP_FILE_NAMES))

    def test_streamer_status_is_the_streamers_result(self):
        result = self.app.run("--background", "--stream")
        self.assertEqual(result.returncode, 2)  # no video chosen
        self.assertIn("[ERROR] 视频文件不存在: ", self.app.log_lines())
        self.assertFalse(os.path.exists(self.app.config_path), "the streamer never writes config")


if __name__ == "__main__":
    unittest.main(verbosity=2)
