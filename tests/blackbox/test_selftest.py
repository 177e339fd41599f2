"""The self-test mode: one time-stamped line per component brought up, appended, and nothing
else touched."""

import os
import re
import unittest

from fwtest import APP_FILE_NAMES, SELFTEST_STEPS as STEPS, AppTestCase

LINE = re.compile(r"\d\d:\d\d:\d\d (.*)")


def environment(**changes):
    env = dict(os.environ, NO_AT_BRIDGE="1")
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class SelfTest(AppTestCase):

    def progress(self):
        with open(self.app.path("logs", "selftest.txt"), "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\r\n"), data[-20:])
        lines = data.decode("utf-8").split("\r\n")[:-1]
        steps = []
        for line in lines:
            match = LINE.fullmatch(line)
            self.assertTrue(match, repr(line))
            steps.append(match.group(1))
        return steps

    def test_two_runs_append_eight_lines_each_and_leave_a_broken_config_alone(self):
        broken = b'{"video_path": "C:\\\\clip.mp4", oops'
        self.app.write_config(broken)
        for run in (1, 2):
            out = self.app.run("--selftest", env=environment())
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            self.assertEqual(self.progress(), STEPS * run)
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), broken)
        self.assertEqual(sorted(os.listdir(self.app.dir)),
                         sorted(APP_FILE_NAMES + ["config.json", "logs"]))
        self.assertEqual(os.listdir(self.app.path("logs")), ["selftest.txt"])

    def test_without_config_and_with_other_options_only_the_selftest_runs(self):
        out = self.app.run("--selftest", "--streamer", env=environment())
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        self.assertEqual(self.progress(), STEPS)
        self.assertFalse(os.path.exists(self.app.config_path))
        self.assertFalse(os.path.exists(self.app.path("logs", "app.log")))

    def test_a_component_that_fails_ends_the_run_after_the_one_before(self):
        # Without a display the tray toolkit cannot come up.
        out = self.app.run("--selftest", env=environment(DISPLAY=None))
        self.assertEqual(out.returncode, 1)
        self.assertEqual(self.progress(), STEPS[:5])
        self.assertIn("诊断失败: tray: cannot open display", out.stderr.decode())
        self.assertFalse(os.path.exists(self.app.path("logs", "app.log")))

    @unittest.skipUnless("framewarden-streamer.so" in APP_FILE_NAMES, "the streamer is linked in")
    def test_a_missing_streamer_module_is_named_by_both_modes_that_load_it(self):
        module = self.app.path("framewarden-streamer.so")
        os.remove(module)
        out = self.app.run("--selftest", env=environment())
        self.assertEqual(out.returncode, 1)
        self.assertEqual(self.progress(), STEPS[:1])
        self.assertIn(f"诊断失败: libavcodec h264 hevc vp9 av1: 无法加载推流模块: {module}",
                      out.stderr.decode())

        # The module is only loaded once there is something to decode.
        video = self.app.path("clip.mp4")
        with open(video, "wb") as f:
            f.write(b"not looked at before the module loads")
        self.app.write_config({"video_path": video})
        out = self.app.run("--streamer", env=environment())
        self.assertEqual(out.returncode, 1)
        errors = [l for l in self.app.log_lines() if l.startswith("[ERROR]")]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith(f"[ERROR] 程序异常退出: 无法加载推流模块: {module}"),
                        errors)

    @unittest.skipUnless("framewarden-streamer.so" in APP_FILE_NAMES, "the streamer is linked in")
    def test_what_the_settings_tell_needs_no_decoding_library(self):
        os.remove(self.app.path("framewarden-streamer.so"))
        video = self.app.path("clip.mp4")
        with open(video, "wb") as f:
            f.write(b"x")
        cases = [
            ({"video_path": ""}, 2, "[ERROR] 视频文件不存在: "),
            ({"video_path": self.app.path("gone.mp4")}, 2,
             f"[ERROR] 视频文件不存在: {self.app.path('gone.mp4')}"),
            ({"video_path": [video]}, 1, f'[ERROR] 配置项 video_path 的值无效: ["{video}"]'),
            ({"video_path": video, "backend": 7}, 1, "[ERROR] 配置项 backend 的值无效: 7"),
            ({"video_path": video, "output_width": "wide"}, 1,
             '[ERROR] 配置项 output_width 的值无效: "wide"'),
            ({"video_path": video, "fps": "NaN"}, 1, '[ERROR] 配置项 fps 的值无效: "NaN"'),
        ]
        for config, code, error in cases:
            with self.subTest(config=config):
                os.makedirs(self.app.path("logs"), exist_ok=True)
                open(self.app.path("logs", "app.log"), "wb").close()
                self.app.write_config(config)
                out = self.app.run("--streamer", env=environment())
                self.assertEqual(out.returncode, code)
                self.assertEqual(self.app.log_lines(), [error])


if __name__ == "__main__":
    unittest.main(verbosity=2)
