"""The default mode end to end: the tray icon and its menu on a private session bus under Xvfb,
clicked as a tray host would, with the real watcher, streamer and file dialog."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest
import uuid

import fwtest
from desktop import (ITEM_PATH, Menu, Session, cancel_dialog, choose_in_dialog, dialog_window,
                     stop, streamer_pids, xdotool)
from fwtest import AppDir, make_video, wait_for

DEFAULT_CONFIG_TEXT = "\r\n".join([
    "{",
    '  "video_path": "",',
    '  "loop": true,',
    '  "output_width": 1280,',
    '  "output_height": 720,',
    '  "fit": "contain",',
    '  "fps": 30,',
    '  "backend": "auto",',
    '  "device": null,',
    '  "audio_output": null,',
    '  "target_processes": [',
    '    "livepartner.exe",',
    '    "直播伴侣"',
    "  ],",
    '  "check_interval": 2,',
    '  "auto_start_streaming_when_partner_detected": true,',
    '  "stop_streaming_when_partner_gone": true,',
    '  "start_with_windows": false,',
    '  "log_level": "INFO"',
    "}",
]).encode("utf-8")

STARTED = "[INFO] 检测到直播伴侣运行，启动虚拟摄像头推流"
STOPPING = "[INFO] 直播伴侣已退出，关停虚拟摄像头推流"
STREAMER_STOPPED = "[INFO] 收到停止信号，正在退出"
DIALOG_TITLE = "选择要推送到虚拟摄像头的视频"
DOCS_ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "icon.png")


class TrayTestCase(unittest.TestCase):
    """A fresh application folder, a private desktop session, and helpers to run the tray."""

    app_name = "app"
    tray_host = True

    def setUp(self):
        self.app = AppDir(self.app_name)
        self.addCleanup(self.app.cleanup)
        self.session = Session(os.path.join(self.app.root, "session"), tray_host=self.tray_host)
        self.addCleanup(self.session.close)

    def start(self, *args, env=None, **popen):
        """Starts the default mode (in the session's environment unless told another); returns
        (process, menu)."""
        # Standard error to a file: a pipe nobody reads would stall the process once full.
        stderr = open(os.path.join(self.app.root, "stderr.txt"), "ab")
        self.addCleanup(stderr.close)
        proc = self.app.spawn(*args, env=env or self.session.env, stderr=stderr, **popen)
        self.addCleanup(self._reap, proc)
        owner = (self.session.registered_item() if self.tray_host
                 else self.session.find_menu_owner())
        self.assertTrue(owner, "the tray menu never appeared on the bus")
        return proc, Menu(self.session, owner)

    def _reap(self, proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in streamer_pids(self.app):
            os.kill(pid, signal.SIGKILL)

    def streaming_config(self, **overrides):
        """A config that streams a small test video into a .y4m file, with no automatic rules."""
        video = make_video(self.app.path("clip.mp4"), seconds=1, size="160x120")
        config = {
            "video_path": video,
            "output_width": 160,
            "output_height": 120,
            "fps": 10,
            "device": self.app.path("camera.y4m"),
            "check_interval": 0.5,
            "auto_start_streaming_when_partner_detected": False,
            "stop_streaming_when_partner_gone": False,
        }
        config.update(overrides)
        self.app.write_config(config)
        return config

    def count(self, line):
        return self.app.log_lines().count(line)

    def wait_log(self, line, times=1, timeout=15):
        return wait_for(lambda: self.count(line) >= times, timeout=timeout)


class FirstStart(TrayTestCase):

    def test_first_start_writes_the_defaults_and_shows_the_eleven_items(self):
        proc, menu = self.start()
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), DEFAULT_CONFIG_TEXT)
        self.assertIn("[INFO] 启动参数: {'background': False, 'streamer': False, 'selftest': False}",
                      self.app.log_lines())
        self.assertTrue(self.wait_log("[INFO] 程序已启动，常驻后台运行"))

        items = menu.items()
        expected = [
            ("standard", "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: （未选择视频）", False),
            ("separator", "", True),
            ("standard", "选择视频: 未选择视频", True),
            ("standard", "摄像头画面", True),
            ("standard", "视频声音", True),
            ("standard", "手动启动虚拟摄像头", True),
            ("separator", "", True),
            ("standard", "开机自动运行", True),
            ("standard", "打开日志目录", True),
            ("separator", "", True),
            ("standard", "退出", True),
        ]
        self.assertEqual([(i["type"], i["label"], i["enabled"]) for i in items], expected)
        self.assertEqual((items[7]["toggle_type"], items[7]["toggle_state"]), ("checkmark", 0))
        self.assertEqual([i["toggle_type"] for i in items[:7] + items[8:]], [""] * 10)
        self.assertEqual([i["children_display"] for i in items],
                         [""] * 3 + ["submenu"] * 2 + [""] * 6)

        props = self.session.call(menu.owner, ITEM_PATH, "org.freedesktop.DBus.Properties.GetAll",
                                  "org.kde.StatusNotifierItem")[0]
        self.assertEqual((props["Id"], props["Title"], props["Status"]),
                         ("Framewarden", "直播伴侣虚拟摄像头", "Active"))
        icon = props["IconName"]
        self.assertTrue(icon.startswith(self.session.runtime_dir + "/"), icon)
        with open(icon, "rb") as shown, open(DOCS_ICON, "rb") as drawn:
            self.assertEqual(shown.read(), drawn.read())
        self.assertEqual(os.stat(os.path.dirname(icon)).st_mode & 0o777, 0o700)

        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(self.count("[INFO] 用户退出程序"), 1)
        self.assertFalse(os.path.exists(icon), "the icon file outlived the process")
        self.assertEqual(self.count(STARTED), 0)

    def test_first_start_keeps_the_file_default_but_mirrors_an_existing_entry(self):
        os.makedirs(os.path.dirname(self.session.autostart_entry))
        with open(self.session.autostart_entry, "w") as f:
            f.write("written by hand\n")
        proc, menu = self.start("--background")
        self.assertEqual(self.app.config()["start_with_windows"], False)
        self.assertEqual(menu.item("开机自动运行")["toggle_state"], 1)
        self.assertIn("[INFO] 启动参数: {'background': True, 'streamer': False, 'selftest': False}",
                      self.app.log_lines())
        self.assertEqual(stop(proc), 0)

    def test_an_existing_config_is_not_rewritten_at_start(self):
        text = b'{"check_interval": 3, "extra": 1}'
        self.app.write_config(text)
        proc, menu = self.start()
        self.assertEqual(stop(proc), 0)
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), text)


class Lifetime(TrayTestCase):

    def test_a_second_start_from_the_same_folder_ends_at_once(self):
        proc, menu = self.start()
        second = self.app.run(env=self.session.env, timeout=30)
        self.assertEqual(second.returncode, 0)
        lines = self.app.log_lines()
        self.assertEqual(len([l for l in lines if "程序已在运行" in l]), 1, lines)
        self.assertTrue([l for l in lines if l.startswith("[INFO] 程序已在运行")])
        self.assertEqual(len([l for l in lines if l.startswith("[INFO] 启动参数")]), 1)
        # The first one still serves its menu and quits normally.
        self.assertEqual(menu.item("退出")["label"], "退出")
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        # Once it is gone the folder may start again.
        again, menu = self.start()
        self.assertEqual(stop(again), 0)

    def test_without_a_display_one_clear_error(self):
        env = dict(self.session.env)
        env.pop("DISPLAY", None)
        out = self.app.run(env=env, timeout=30)
        self.assertEqual(out.returncode, 1)
        errors = [l for l in self.app.log_lines() if l.startswith("[ERROR]")]
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("无法创建托盘图标: cannot open display", errors[0])


def parse_exec(entry):
    """The argv that GLib, as GNOME, Cinnamon or XFCE do, reads from an autostart entry."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    info = Gio.DesktopAppInfo.new_from_filename(entry)
    if info is None:
        return None
    return GLib.shell_parse_argv(info.get_commandline())[1]


class AutoStart(TrayTestCase):
    app_name = "my app 直播"

    def test_toggling_twice_creates_the_entry_then_removes_it(self):
        proc, menu = self.start()
        entry = self.session.autostart_entry
        menu.click("开机自动运行")
        self.assertTrue(self.wait_log("[INFO] 开机自启已开启"))
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn(f'Exec="{self.app.exe}" --background', lines)
        self.assertIn("[Desktop Entry]", lines)
        self.assertEqual(parse_exec(entry), [self.app.exe, "--background"])
        self.assertEqual(self.app.config()["start_with_windows"], True)
        self.assertTrue(wait_for(lambda: menu.item("开机自动运行")["toggle_state"] == 1))

        menu.click("开机自动运行")
        self.assertTrue(self.wait_log("[INFO] 开机自启已关闭"))
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(self.app.config()["start_with_windows"], False)
        self.assertTrue(wait_for(lambda: menu.item("开机自动运行")["toggle_state"] == 0))
        self.assertEqual([l for l in self.app.log_lines() if l.startswith("[ERROR]")], [])
        self.assertEqual(stop(proc), 0)


class AutoStartRefused(TrayTestCase):
    app_name = "100% app"

    def test_a_folder_an_entry_cannot_name_is_a_logged_failure(self):
        proc, menu = self.start()
        menu.click("开机自动运行")
        self.assertTrue(self.wait_log("[INFO] 开机自启已开启"))
        errors = [l for l in self.app.log_lines() if l.startswith("[ERROR]")]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("[ERROR] 设置开机自启失败: "), errors[0])
        self.assertFalse(os.path.exists(os.path.dirname(self.session.autostart_entry)) and
                         os.listdir(os.path.dirname(self.session.autostart_entry)))
        # The request is stored and logged; the mark follows the entry, which is not there.
        self.assertEqual(self.app.config()["start_with_windows"], True)
        time.sleep(0.5)
        self.assertEqual(menu.item("开机自动运行")["toggle_state"], 0)
        self.assertEqual(stop(proc), 0)


class LogFolder(TrayTestCase):

    def install_file_browser(self):
        """A default handler for folders that records what it was asked to open."""
        record = os.path.join(self.app.root, "opened")
        browser = os.path.join(self.app.root, "browser")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}.tmp' && "
                    f"mv '{record}.tmp' '{record}'\n")
        os.chmod(browser, 0o755)
        apps = os.path.join(self.session.data_dir, "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "fake-fm.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake FM\nNoDisplay=true\n"
                    f"Exec={browser} %u\nMimeType=inode/directory;\n")
        with open(os.path.join(self.session.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=fake-fm.desktop\n")
        return record

    def test_the_folder_goes_to_the_default_file_browser(self):
        record = self.install_file_browser()
        proc, menu = self.start()
        menu.click("打开日志目录")
        self.assertTrue(wait_for(lambda: os.path.exists(record), timeout=15))
        with open(record, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), [self.app.path("logs")])
        self.assertEqual([l for l in self.app.log_lines() if l.startswith("[ERROR]")], [])
        self.assertEqual(stop(proc), 0)

    def test_without_a_file_browser_one_error(self):
        proc, menu = self.start()
        menu.click("打开日志目录")
        self.assertTrue(wait_for(lambda: [l for l in self.app.log_lines()
                                          if l.startswith("[ERROR] 打开日志目录失败: ")]))
        self.assertEqual(menu.item("退出")["label"], "退出")
        self.assertEqual(stop(proc), 0)


class ChooseVideo(TrayTestCase):

    def test_choosing_saves_logs_and_shows_the_file_and_cancelling_changes_nothing(self):
        folder = os.path.join(self.app.root, "my videos 视频")
        os.makedirs(folder)
        video = os.path.join(folder, "第一期 my_clip.MP4")
        open(video, "wb").close()  # any existing file may be chosen, its content unchecked
        proc, menu = self.start()

        menu.click("选择视频")
        window = dialog_window(DIALOG_TITLE)
        self.assertTrue(window, "the file dialog did not open")
        choose_in_dialog(window, video, attempts=3)
        self.assertTrue(self.wait_log(f"[INFO] 已选择视频: {video}"))
        self.assertEqual(self.app.config()["video_path"], video)
        self.assertTrue(menu.wait_item("选择视频: 第一期 my_clip.MP4"))
        # Escaped as a mnemonic like every label, or hosts would eat the "_".
        self.assertEqual(menu.item("选择视频")["raw_label"], "选择视频: 第一期 my__clip.MP4")
        self.assertTrue(wait_for(lambda: menu.status().endswith("\n视频: " + video)))

        with open(self.app.config_path, "rb") as f:
            saved = f.read()
        before = os.stat(self.app.config_path).st_mtime_ns
        log_before = self.app.log_lines()
        menu.click("选择视频")
        window = dialog_window(DIALOG_TITLE)
        self.assertTrue(window)
        cancel_dialog(window)
        self.assertTrue(wait_for(lambda: not dialog_window(DIALOG_TITLE, timeout=0)))
        time.sleep(0.5)
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), saved)
        self.assertEqual(os.stat(self.app.config_path).st_mtime_ns, before)
        self.assertEqual(self.app.log_lines(), log_before)
        self.assertEqual(menu.item("选择视频")["label"], "选择视频: 第一期 my_clip.MP4")

        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)

    def test_a_file_that_cannot_be_the_video_is_refused_and_the_old_choice_kept(self):
        kept = make_video(self.app.path("clip.mp4"), seconds=1, size="160x120")
        self.app.write_config({"video_path": kept})
        odd = os.path.join(self.app.root, "odd")
        os.makedirs(odd)
        open(os.fsencode(odd) + b"/take\xff.mp4", "wb").close()
        def from_the_list(window):
            # Into the folder (the completion of its one file deleted), then that file, which
            # the video filter must list although GTK shows its name changed.
            choose_in_dialog(window, odd + "/", then=["Delete", "Return"])
            time.sleep(1)
            xdotool("key", "Return")

        refused = f"，视频仍为 {kept}"
        not_utf8 = (f"[WARNING] 未采用所选视频 {odd}/take\\xFF.mp4: 文件名不是 UTF-8 编码，"
                    "config.json 无法保存它，请先重命名文件" + refused)
        missing = self.app.path("missing.mp4")
        cases = [
            # Typed: GTK lets a name through whether or not such a file exists.
            ("a name of no file", lambda w: choose_in_dialog(w, missing),
             f"[WARNING] 未采用所选视频 {missing}: 文件不存在" + refused),
            # Completed in the location bar as GTK shows the name: it is the file meant.
            ("not UTF-8, completed", lambda w: choose_in_dialog(w, odd + "/"), not_utf8),
            ("not UTF-8, from the list", from_the_list, not_utf8),
        ]
        proc, menu = self.start()
        with open(self.app.config_path, "rb") as f:
            saved = f.read()
        for n, (name, choose, line) in enumerate(cases):
            with self.subTest(name):
                menu.click("选择视频")
                window = dialog_window(DIALOG_TITLE)
                self.assertTrue(window, "the file dialog did not open")
                choose(window)
                times = sum(1 for case in cases[:n + 1] if case[2] == line)
                self.assertTrue(self.wait_log(line, times), self.app.log_lines()[-3:])
                with open(self.app.config_path, "rb") as f:
                    self.assertEqual(f.read(), saved)
                self.assertEqual(menu.item("选择视频")["label"], "选择视频: clip.mp4")
        self.assertFalse([l for l in self.app.log_lines() if l.startswith("[INFO] 已选择视频")])
        self.assertEqual(stop(proc), 0)

    def test_quitting_from_the_menu_closes_an_open_dialog_and_ends_the_program(self):
        proc, menu = self.start()
        menu.click("选择视频")
        self.assertTrue(dialog_window(DIALOG_TITLE), "the file dialog did not open")
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        self.assertFalse(dialog_window(DIALOG_TITLE, timeout=0))
        self.assertEqual(self.count("[INFO] 用户退出程序"), 1)
        self.assertFalse([l for l in self.app.log_lines()
                          if "已选择视频" in l or l.startswith(("[ERROR]", "[WARNING]"))])

    def test_quitting_by_signal_closes_an_open_dialog(self):
        proc, menu = self.start()
        menu.click("选择视频")
        self.assertTrue(dialog_window(DIALOG_TITLE))
        # Clicks while the dialog is open wait for nothing and do nothing.
        menu.click("开机自动运行")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.session.autostart_entry))
        self.assertEqual(stop(proc, signal.SIGTERM), 0)
        self.assertEqual(self.count("[INFO] 收到结束信号，程序退出"), 1)
        self.assertFalse([l for l in self.app.log_lines() if "已选择视频" in l])


class Streaming(TrayTestCase):

    def wait_streaming(self, menu, times=1):
        """Waits for the menu to offer a stop and the times-th streamer to send frames."""
        self.assertTrue(menu.wait_item("停止虚拟摄像头"), menu.labels())
        camera = self.app.path("camera.y4m")
        self.assertTrue(self.wait_log(f"[INFO] 虚拟摄像头已启动: {camera}", times=times))
        self.assertTrue(wait_for(lambda: os.path.getsize(camera) > 10000))
        self.assertTrue(streamer_pids(self.app))

    def test_manual_start_and_stop(self):
        self.streaming_config()
        proc, menu = self.start()
        menu.click("手动启动虚拟摄像头")
        self.wait_streaming(menu)
        self.assertTrue(wait_for(lambda: menu.status().startswith(
            "未检测到直播伴侣 | 虚拟摄像头推流中\n")), menu.status())
        self.assertEqual(self.count(STARTED), 1)

        menu.click("停止虚拟摄像头")
        self.assertTrue(menu.wait_item("手动启动虚拟摄像头"), menu.labels())
        self.assertTrue(wait_for(lambda: menu.status().startswith(
            "未检测到直播伴侣 | 虚拟摄像头已停止\n")), menu.status())
        self.assertEqual(streamer_pids(self.app), [])
        self.assertEqual((self.count(STOPPING), self.count(STREAMER_STOPPED)), (1, 1))
        self.assertFalse(os.path.exists(self.app.path(".stop_streamer")))
        self.assertEqual(stop(proc), 0)
        self.assertEqual(self.count(STARTED), 1)

    def test_quitting_while_streaming_ends_the_streamer_first(self):
        ways = [
            ("menu", lambda proc, menu: menu.click("退出"), "[INFO] 用户退出程序"),
            ("SIGTERM", lambda proc, menu: proc.send_signal(signal.SIGTERM),
             "[INFO] 收到结束信号，程序退出"),
            ("SIGINT", lambda proc, menu: proc.send_signal(signal.SIGINT),
             "[INFO] 收到结束信号，程序退出"),
        ]
        self.streaming_config()
        for n, (way, quit, line) in enumerate(ways, start=1):
            with self.subTest(way):
                proc, menu = self.start()
                menu.click("手动启动虚拟摄像头")
                self.wait_streaming(menu, times=n)
                streamer = streamer_pids(self.app)
                quit(proc, menu)
                self.assertEqual(proc.wait(30), 0)
                self.assertEqual(self.count(line), 1 if way == "menu" else n - 1)
                os.remove(self.app.path("camera.y4m"))
                self.assertEqual(self.count(STREAMER_STOPPED), n)
                self.assertEqual(streamer_pids(self.app), [])
                self.assertFalse(any(os.path.exists(f"/proc/{pid}") for pid in streamer))
                self.assertFalse(os.path.exists(self.app.path(".stop_streamer")))
                self.assertEqual([l for l in self.app.log_lines()
                                  if l.startswith(("[ERROR]", "[WARNING]"))], [])

    def test_quit_chosen_during_a_long_stop_ends_the_program_after_it(self):
        self.streaming_config()
        proc, menu = self.start()
        menu.click("手动启动虚拟摄像头")
        self.wait_streaming(menu)
        streamer = streamer_pids(self.app)[0]
        # Stopped, the streamer never sees the flag: the stop lasts its grace and is forced.
        os.kill(streamer, signal.SIGSTOP)
        menu.click("停止虚拟摄像头")
        self.assertTrue(self.wait_log(STOPPING))
        menu.click("退出")
        self.assertEqual(proc.wait(60), 0)
        lines = self.app.log_lines()
        self.assertEqual(lines.count("[INFO] 用户退出程序"), 1)
        self.assertIn("[WARNING] 推流器未在 5 秒内退出，强制结束", lines)
        self.assertEqual(lines.count(STARTED), 1)
        self.assertFalse(os.path.exists(f"/proc/{streamer}"))
        self.assertFalse(os.path.exists(self.app.path(".stop_streamer")))

    def test_during_a_long_stop_the_menu_answers_and_offers_only_quit(self):
        # A host with a short time-out shows nothing when the menu takes longer; the stop held
        # the loop for its whole 8 s before.
        bound = 2.5
        self.streaming_config()
        proc, menu = self.start()

        def long_stop(streamer):
            """Clicks the stop of a streamer that cannot heed it; returns the stop's start."""
            # Stopped, the streamer sees neither the flag nor SIGTERM: the stop takes 5 s + 3 s.
            os.kill(streamer, signal.SIGSTOP)
            menu.click("停止虚拟摄像头")
            return time.monotonic()

        def offered():
            """Asks for the menu as a host does; returns the items offered and the wait."""
            asked = time.monotonic()
            items = menu.items()
            waited = time.monotonic() - asked
            return [i["label"] for i in items if i["enabled"] and i["type"] != "separator"], waited

        menu.click("手动启动虚拟摄像头")
        self.wait_streaming(menu)
        started = long_stop(streamer_pids(self.app)[0])
        waits = []
        # Asked at every moment of the stop, up to the streamer's kill after 8 s.
        while time.monotonic() - started < 7.5 and streamer_pids(self.app):
            items, waited = offered()
            waits.append(waited)
            self.assertEqual(items, ["退出"], f"{time.monotonic() - started:.1f} s into the stop")
        self.assertLess(max(waits), bound, waits)
        self.assertGreaterEqual(len(waits), 4, waits)
        # Once the stop is over, everything is offered again.
        self.assertTrue(menu.wait_item("手动启动虚拟摄像头"), menu.labels())
        self.assertTrue(wait_for(lambda: len(offered()[0]) == 7, timeout=bound), menu.items())

        # Quit chosen during such a stop is taken at once; the program ends once it is over.
        menu.click("手动启动虚拟摄像头")
        self.wait_streaming(menu, times=2)
        streamer = streamer_pids(self.app)[0]
        long_stop(streamer)
        self.assertTrue(self.wait_log(STOPPING, times=2))
        menu.click("退出")
        self.assertTrue(self.wait_log("[INFO] 用户退出程序", timeout=bound))
        self.assertEqual(proc.wait(30), 0)
        self.assertFalse(os.path.exists(f"/proc/{streamer}"))
        self.assertEqual(self.count("[INFO] 用户退出程序"), 1)

    def test_choosing_a_video_while_streaming_restarts_the_streamer_once(self):
        self.streaming_config()
        other = make_video(os.path.join(self.app.root, "另一个 视频.mp4"), seconds=1,
                           size="160x120")
        proc, menu = self.start()
        menu.click("手动启动虚拟摄像头")
        self.wait_streaming(menu)
        first = streamer_pids(self.app)

        menu.click("选择视频")
        window = dialog_window(DIALOG_TITLE)
        self.assertTrue(window)
        choose_in_dialog(window, other, attempts=3)
        self.assertTrue(self.wait_log(f"[INFO] 已选择视频: {other}"))
        self.assertTrue(self.wait_log(STARTED, times=2))
        self.assertTrue(wait_for(lambda: streamer_pids(self.app) and
                                 streamer_pids(self.app) != first))
        self.assertTrue(wait_for(lambda: [l for l in self.app.log_lines()
                                          if l.startswith(f"[INFO] 视频 {other} (160x120")]))
        self.assertTrue(menu.wait_item("选择视频: 另一个 视频.mp4"))
        time.sleep(1.5)  # a few ticks: no further restart
        self.assertEqual((self.count(STOPPING), self.count(STARTED)), (1, 2))
        self.assertEqual(self.app.config()["video_path"], other)
        self.assertEqual(stop(proc), 0)


SHAPE = "摄像头画面"
SIZES = ["横屏 1280×720", "横屏 1920×1080", "竖屏 720×1280", "竖屏 1080×1920", "与视频相同"]
FITS = ["完整显示（加黑边）", "铺满画面（裁掉多余部分）", "拉伸填满"]


class CameraShape(TrayTestCase):
    """The submenu of the camera's size and fit, read and clicked as a tray host does."""

    def shown(self, menu):
        """The submenu's items: (label, toggle type, checked, enabled), separators as "-"."""
        return [("-",) if i["type"] == "separator" else
                (i["label"], i["toggle_type"], i["toggle_state"] == 1, i["enabled"])
                for i in menu.items(SHAPE)]

    def expected(self, size, fit, custom=None):
        items = [(label, "radio", label == size, True) for label in SIZES]
        if custom:
            items.append((custom, "radio", True, False))
        return items + [("-",)] + [(label, "radio", label == fit, True) for label in FITS]

    def header(self):
        """The first line of the camera's YUV4MPEG2 stream."""
        try:
            with open(self.app.path("camera.y4m"), "rb") as f:
                return f.readline().decode()
        except OSError:
            return ""

    def test_the_current_size_and_fit_are_checked_whatever_config_json_holds(self):
        cases = [
            ("the defaults", None, self.expected(SIZES[0], FITS[0])),
            # Read as the streamer reads them: a text holding a number, a fraction dropped, the
            # fit in any case.
            ("portrait, by hand", {"output_width": "720", "output_height": 1280.9, "fit": "Cover"},
             self.expected(SIZES[2], FITS[1])),
            ("the video's own", {"output_width": None, "output_height": 0, "fit": "stretch"},
             self.expected(SIZES[4], FITS[2])),
            # Any other fit is the default one.
            ("a size of its own", {"output_width": 1000, "output_height": 500, "fit": "zoom"},
             self.expected(None, FITS[0], "自定义 1000×500")),
            ("no number", {"output_width": "wide"},
             self.expected(None, FITS[0], '自定义 "wide"×720')),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                if config is None:
                    if os.path.exists(self.app.config_path):
                        os.remove(self.app.config_path)
                else:
                    self.app.write_config(config)
                proc, menu = self.start()
                try:
                    item = menu.item(SHAPE)
                    first = self.shown(menu)
                    # A host asks before it shows the submenu: the same items come back.
                    answer = menu.about_to_show(SHAPE)
                    again = self.shown(menu)
                finally:
                    self.assertEqual(stop(proc), 0)
                self.assertEqual((item["children_display"], item["enabled"]), ("submenu", True))
                self.assertEqual(first, expected)
                self.assertIn(answer, (True, False))
                self.assertEqual(again, expected)

    def test_a_choice_is_saved_logged_and_restarts_the_stream_at_the_new_size(self):
        self.streaming_config()  # 160x120, a size of its own
        proc, menu = self.start()
        self.assertEqual(self.shown(menu), self.expected(None, FITS[0], "自定义 160×120"))
        menu.click("手动启动虚拟摄像头")
        self.assertTrue(menu.wait_item("停止虚拟摄像头"), menu.labels())
        self.assertTrue(wait_for(lambda: self.header().startswith("YUV4MPEG2 W160 H120 ")))

        steps = [
            # (item, its log line, config.json's keys after it, the stream's header, starts,
            # the size and fit then checked)
            (SIZES[2], "[INFO] 摄像头画面大小已改为 竖屏 720×1280",
             {"output_width": 720, "output_height": 1280}, "YUV4MPEG2 W720 H1280 ", 2,
             SIZES[2], FITS[0]),
            (FITS[1], "[INFO] 摄像头画面显示方式已改为 铺满画面（裁掉多余部分）",
             {"output_width": 720, "output_height": 1280, "fit": "cover"},
             "YUV4MPEG2 W720 H1280 ", 3, SIZES[2], FITS[1]),
            (SIZES[4], "[INFO] 摄像头画面大小已改为 与视频相同",
             {"output_width": 0, "output_height": 0, "fit": "cover"}, "YUV4MPEG2 W160 H120 ", 4,
             SIZES[4], FITS[1]),
            (SIZES[1], "[INFO] 摄像头画面大小已改为 横屏 1920×1080",
             {"output_width": 1920, "output_height": 1080, "fit": "cover"},
             "YUV4MPEG2 W1920 H1080 ", 5, SIZES[1], FITS[1]),
        ]
        for item, line, keys, header, starts, size, fit in steps:
            with self.subTest(item):
                menu.click(item, submenu=SHAPE)
                self.assertTrue(self.wait_log(line), self.app.log_lines()[-5:])
                with open(self.app.config_path, "rb") as f:
                    saved = json.loads(f.read().decode("utf-8"))
                self.assertEqual({key: saved[key] for key in keys}, keys)
                self.assertTrue(self.wait_log(STARTED, times=starts), self.app.log_lines()[-5:])
                self.assertTrue(wait_for(lambda: self.header().startswith(header)),
                                self.header())
                # The size set by hand has gone from the submenu with the first choice.
                self.assertTrue(wait_for(lambda: self.shown(menu) == self.expected(size, fit)),
                                self.shown(menu))
        # The size already chosen, chosen again: nothing to save, nothing restarted.
        menu.click(SIZES[1], submenu=SHAPE)
        time.sleep(1.5)
        self.assertEqual(self.count(STARTED), 5)
        self.assertEqual(self.count(STOPPING), 4)
        self.assertEqual(self.count("[INFO] 摄像头画面大小已改为 横屏 1920×1080"), 1)
        self.assertEqual([l for l in self.app.log_lines() if l.startswith("[ERROR]")], [])
        self.assertEqual(stop(proc), 0)

    def test_a_save_that_fails_changes_nothing_and_says_so(self):
        self.streaming_config()
        proc, menu = self.start()
        menu.click("手动启动虚拟摄像头")
        self.assertTrue(menu.wait_item("停止虚拟摄像头"), menu.labels())
        self.assertTrue(wait_for(lambda: self.header().startswith("YUV4MPEG2 W160 H120 ")))
        with open(self.app.config_path, "rb") as f:
            saved = f.read()
        # config.json cannot be replaced while a folder of that name stands in its place.
        os.rename(self.app.config_path, self.app.path("config.saved"))
        os.makedirs(os.path.join(self.app.config_path, "in the way"))
        folder = sorted(os.listdir(self.app.dir))

        menu.click(FITS[2], submenu=SHAPE)
        failed = "[ERROR] 无法保存摄像头画面设置，仍为 完整显示（加黑边）: "
        self.assertTrue(wait_for(lambda: [l for l in self.app.log_lines()
                                          if l.startswith(failed)]), self.app.log_lines()[-5:])
        menu.click(SIZES[3], submenu=SHAPE)
        failed = "[ERROR] 无法保存摄像头画面设置，仍为 自定义 160×120: "
        self.assertTrue(wait_for(lambda: [l for l in self.app.log_lines()
                                          if l.startswith(failed)]), self.app.log_lines()[-5:])
        time.sleep(1.5)
        self.assertEqual(self.shown(menu), self.expected(None, FITS[0], "自定义 160×120"))
        self.assertEqual(self.count(STARTED), 1)
        self.assertFalse([l for l in self.app.log_lines() if "已改为" in l])
        self.assertEqual(sorted(os.listdir(self.app.dir)), folder)  # no temporary file left
        self.assertTrue(self.header().startswith("YUV4MPEG2 W160 H120 "))

        shutil.rmtree(self.app.config_path)
        os.rename(self.app.path("config.saved"), self.app.config_path)
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), saved)
        # Once config.json can be written again, the same choice goes through.
        menu.click(SIZES[3], submenu=SHAPE)
        self.assertTrue(self.wait_log("[INFO] 摄像头画面大小已改为 竖屏 1080×1920"))
        self.assertTrue(wait_for(lambda: self.header().startswith("YUV4MPEG2 W1080 H1920 ")))
        self.assertEqual(stop(proc), 0)


class LoopCallbacks(TrayTestCase):

    def test_a_menu_refresh_that_fails_is_logged_once_and_the_program_goes_on(self):
        # Started with SIGCHLD ignored, as some launchers leave it: the system reaps a streamer
        # that ends, and asking after it fails in the watcher, and in every refresh of the menu.
        self.streaming_config(loop=False)
        proc, menu = self.start(preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        menu.click("手动启动虚拟摄像头")
        self.assertTrue(menu.wait_item("停止虚拟摄像头"))
        self.assertTrue(self.wait_log("[INFO] 视频播放完毕且未开启循环，退出"))
        loop = "[ERROR] 监控循环出错: "
        errors = wait_for(lambda: [l for l in self.app.log_lines() if l.startswith(loop)])
        self.assertTrue(errors, self.app.log())
        reason = errors[0][len(loop):]
        self.assertTrue(reason.startswith("waitpid "), reason)
        failure = "[ERROR] 菜单操作出错: " + reason

        # Each toggle refreshes the menu; the status and start items both meet the failure.
        for state in (1, 0):
            menu.click("开机自动运行")
            self.assertTrue(wait_for(lambda: menu.item("开机自动运行")["toggle_state"] == state))
        self.assertIsNone(proc.poll())
        self.assertEqual(self.count(failure), 1, self.app.log())
        # What the failing items showed stays.
        self.assertEqual(menu.item("停止虚拟摄像头")["enabled"], True)
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)


class Partner(TrayTestCase):

    def test_a_partner_appearing_and_leaving_is_seen_in_the_status_line(self):
        # A name of this test's own: the tests beside it, run at the same time, watch for the
        # default keywords and must not see this partner.
        token = uuid.uuid4().hex[:8]
        self.streaming_config(auto_start_streaming_when_partner_detected=True,
                              stop_streaming_when_partner_gone=True,
                              target_processes=[f"livepartner-{token}.exe"])
        proc, menu = self.start()
        self.assertTrue(menu.status().startswith("未检测到直播伴侣 | 虚拟摄像头已停止\n"))

        partner_exe = os.path.join(self.app.root, f"LivePartner-{token}.exe")
        shutil.copy(shutil.which("sleep"), partner_exe)
        partner = subprocess.Popen([partner_exe, "60"])
        self.addCleanup(lambda: partner.poll() is None and (partner.kill(), partner.wait()))
        self.assertTrue(wait_for(lambda: menu.status().startswith(
            "检测到直播伴侣运行 | 虚拟摄像头推流中\n"), timeout=15), menu.status())
        self.assertTrue(menu.wait_item("停止虚拟摄像头"))

        partner.kill()
        partner.wait()
        self.assertTrue(wait_for(lambda: menu.status().startswith(
            "未检测到直播伴侣 | 虚拟摄像头已停止\n"), timeout=20), menu.status())
        self.assertTrue(menu.wait_item("手动启动虚拟摄像头"))
        self.assertEqual(streamer_pids(self.app), [])
        self.assertEqual(stop(proc), 0)


class NoTrayHost(TrayTestCase):
    tray_host = False

    def test_without_a_tray_host_the_menu_works_and_one_error_says_so(self):
        proc, menu = self.start()
        message = "[ERROR] 未找到系统托盘（StatusNotifierWatcher），托盘图标可能无法显示"
        self.assertTrue(self.wait_log(message, timeout=15))
        self.assertEqual(menu.item("打开日志目录")["enabled"], True)
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(self.count(message), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
