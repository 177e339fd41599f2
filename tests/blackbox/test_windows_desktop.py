"""The tray icon on Wine's own desktop, with its taskbar and notification area: the icon is
found on the screen by its colours and clicked with the mouse, and the menu that comes up is
read back as Windows holds it, by fw_menu_host.exe (the program with an observer of its
pop-up menus). Quit is chosen with the mouse too."""

import json
import os
import shutil
import signal
import subprocess
import unittest
import uuid

import soundserver
from fwtest import LAUNCHER, AppTestCase, make_video, obs_format_file, pids, wait_for

HOST = os.environ.get("FRAMEWARDEN_MENU_HOST", "")
WIDTH, HEIGHT = 1024, 768
LENS = bytes((80, 180, 255))  # the lens glass, opaque at every icon size


def windows_path(path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def screen():
    """The X screen as rows of RGB bytes: (width, height, bytes)."""
    size = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                          check=True, timeout=30).stdout.split()
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True, timeout=60).stdout
    return int(size[0]), int(size[1]), data


def find_icon():
    """The centre of the lens-coloured pixels inside Wine's desktop, or None."""
    width, _, data = screen()
    xs, ys = [], []
    at = data.find(LENS)
    while at >= 0:
        if at % 3 == 0:
            x, y = (at // 3) % width, (at // 3) // width
            if x < WIDTH and y < HEIGHT:
                xs.append(x)
                ys.append(y)
        at = data.find(LENS, at + 1)
    if not xs:
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


DOCS_ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "icon.png")
SMALL = 16  # the small-icon size of a fresh prefix, at 96 DPI


def small_icon():
    """docs/icon.png (the 64x64 drawing) as the notification area should show it at SMALL
    pixels: each pixel the mean of a 4x4 block, colours weighted by alpha. Rows of
    (premultiplied r, g, b, alpha), all 0..255."""
    raw = subprocess.run(["convert", DOCS_ICON, "-depth", "8", "rgba:-"], capture_output=True,
                         check=True, timeout=60).stdout
    assert len(raw) == 64 * 64 * 4, len(raw)
    k = 64 // SMALL
    rows = []
    for y in range(SMALL):
        row = []
        for x in range(SMALL):
            sums = [0, 0, 0, 0]
            for dy in range(k):
                for dx in range(k):
                    p = raw[((y * k + dy) * 64 + x * k + dx) * 4:][:4]
                    for c in range(3):
                        sums[c] += p[c] * p[3] / 255
                    sums[3] += p[3]
            row.append([v / (k * k) for v in sums])
        rows.append(row)
    return rows


def icon_difference(shot, at):
    """The worst difference of one colour between the screen and the small icon laid over the
    taskbar, with the icon's first pixel of the lens colour at `at`."""
    width, _, data = shot
    icon = small_icon()
    lens = next((x, y) for y, row in enumerate(icon) for x, p in enumerate(row)
                if [round(v) for v in p] == [80, 180, 255, 255])
    ox, oy = at[0] - lens[0], at[1] - lens[1]
    pixel = lambda x, y: data[(y * width + x) * 3:][:3]
    background = pixel(ox, oy)  # the icon's corner is transparent
    worst = 0
    for y, row in enumerate(icon):
        for x, (r, g, b, a) in enumerate(row):
            shown = pixel(ox + x, oy + y)
            for c, v in enumerate((r, g, b)):
                worst = max(worst, abs(shown[c] - (v + background[c] * (1 - a / 255))))
    return worst


def lens_corner(shot):
    """The first pixel of the lens colour inside Wine's desktop, in reading order."""
    width, _, data = shot
    at = data.find(LENS)
    while at >= 0 and (at % 3 or (at // 3) % width >= WIDTH or (at // 3) // width >= HEIGHT):
        at = data.find(LENS, at + 1)
    return (at // 3) % width, (at // 3) // width


def click(x, y, button):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.3", "click", str(button)],
                   check=True, timeout=30)


def shown(text):
    """What a menu entry shows for its text: (the characters drawn, the underlined letters)."""
    out, underlined, i = "", [], 0
    while i < len(text):
        if text[i] == "&" and text[i + 1:i + 2] == "&":
            out += "&"
            i += 2
        elif text[i] == "&":
            underlined += text[i + 1:i + 2]
            i += 1
        else:
            out += text[i]
            i += 1
    return out, underlined


@unittest.skipUnless(HOST, "the Windows build only")
class WineDesktop(AppTestCase):
    def setUp(self):
        super().setUp()
        shutil.copy2(HOST, self.app.dir)
        self.host = os.path.join(self.app.dir, os.path.basename(HOST))
        self.report = self.app.path("menus.jsonl")
        self.video = make_video(self.app.path("Tom&Jerry.mp4"), seconds=1)
        self.app.write_config({"video_path": windows_path(self.video)})

    def reports(self):
        try:
            with open(self.report, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def menus(self):
        return [r["menu"] for r in self.reports() if "menu" in r]

    def exit_status(self):
        return next((r["exit"] for r in self.reports() if "exit" in r), None)

    def click_entry(self, menu, shown_text):
        """Clicks the entry of `menu` that shows `shown_text`."""
        entry = next(e for e in menu if shown(e["text"])[0] == shown_text)
        left, top, right, bottom = entry["rect"]
        click((left + right) // 2, (top + bottom) // 2, 1)

    def start_desktop(self, program=None, **env):
        """Wine's desktop of a name of its own, with a taskbar, running the program (the menu
        host, or `program`, a Windows path)."""
        name = self.desktop_name = f"fw-{uuid.uuid4().hex[:8]}"
        # Wine shows a taskbar on a desktop named "shell", or on one marked so.
        key = rf"HKCU\Software\Wine\Explorer\Desktops\{name}"
        subprocess.run([*LAUNCHER, "reg", "add", key, "/v", "EnableShell", "/t", "REG_DWORD",
                        "/d", "1", "/f"], capture_output=True, check=True, timeout=60)
        env = dict(os.environ, FW_MENU_REPORT=windows_path(self.report), **env)
        desktop = subprocess.Popen(
            [*LAUNCHER, "explorer", f"/desktop={name},{WIDTH}x{HEIGHT}",
             program or windows_path(self.host)],
            cwd=self.app.dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if self.exit_status() is None:
                subprocess.run([*LAUNCHER, "taskkill", "/f", "/im", os.path.basename(HOST)],
                               capture_output=True, timeout=60)
            # The desktop outlives its last program: its explorer is ended by its own name.
            for pid in pids():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if f"/desktop={name},".encode() in f.read():
                            os.kill(pid, signal.SIGKILL)
                except (FileNotFoundError, ProcessLookupError, PermissionError):
                    pass
            desktop.wait(timeout=60)
            subprocess.run([*LAUNCHER, "reg", "delete", key, "/f"], capture_output=True,
                           timeout=60)

        self.addCleanup(stop)

    def open_menu(self, icon, button):
        """Clicks the icon; returns the menu that came up."""
        before = len(self.menus())
        click(*icon, button)
        self.assertTrue(wait_for(lambda: len(self.menus()) > before, timeout=30),
                        "no menu came up")
        return self.menus()[before]

    def open_submenu(self, icon, label, first):
        """Opens the menu and, by pointing at `label`, its submenu, whose first entry is
        `first`; returns the submenu."""
        top = self.open_menu(icon, 3)
        entry = next(e for e in top if e["text"] == label)
        before = len(self.menus())
        left, top_y, right, bottom = entry["rect"]
        subprocess.run(["xdotool", "mousemove", str((left + right) // 2),
                        str((top_y + bottom) // 2)], check=True, timeout=30)
        self.assertTrue(wait_for(lambda: any(m and m[0]["text"] == first
                                             for m in self.menus()[before:]), timeout=30),
                        self.menus()[before:])
        return next(m for m in self.menus()[before:] if m[0]["text"] == first)

    def quit_from(self, menu):
        """Chooses Quit in `menu`: the icon goes, the program ends with 0; returns its log."""
        self.click_entry(menu, "退出")
        self.assertTrue(wait_for(lambda: find_icon() is None, timeout=60, interval=0.5),
                        "the icon stayed after Quit")
        wait_for(lambda: self.exit_status() is not None, timeout=60)
        self.assertEqual(self.exit_status(), 0)
        lines = self.app.log_lines()
        self.assertIn("[INFO] 用户退出程序", lines)
        return lines

    def test_menu_shows_every_label_as_written_and_quit_takes_the_icon_away(self):
        self.start_desktop()
        icon = wait_for(find_icon, timeout=90, interval=0.5)
        self.assertTrue(icon, "no icon in the notification area")
        # The shell shows the icon at the size it was made, pixel for pixel: the drawing shrunk
        # by area averaging, not by the shell's own sampling.
        shot = screen()
        self.assertLessEqual(icon_difference(shot, lens_corner(shot)), 4)
        self.assertTrue(wait_for(lambda: "[INFO] 程序已启动，常驻后台运行" in self.app.log_lines(),
                                 timeout=60))

        # A left click opens the same menu as a right click; a click elsewhere closes it.
        first = self.open_menu(icon, 1)
        click(WIDTH // 2, HEIGHT // 3, 1)
        menu = self.open_menu(icon, 3)
        self.assertEqual([e["text"] for e in first], [e["text"] for e in menu])
        entries = [("-" if e["separator"] else shown(e["text"])[0], e["grey"]) for e in menu]
        self.assertEqual(entries, [
            ("未检测到直播伴侣 | 虚拟摄像头已停止", True),
            ("视频: " + windows_path(self.video), True),
            ("-", entries[2][1]),
            ("选择视频: Tom&Jerry.mp4", False),
            ("摄像头画面", False),
            ("视频声音", False),
            ("手动启动虚拟摄像头", False),
            ("-", entries[7][1]),
            ("开机自动运行", False),
            ("打开日志目录", False),
            ("-", entries[10][1]),
            ("退出", False),
        ])
        self.assertEqual([e["text"] for e in menu if e["submenu"]], ["摄像头画面", "视频声音"])
        self.assertEqual([shown(e["text"])[1] for e in menu], [[]] * len(menu),
                         "no letter is underlined")
        self.assertFalse(any(e["checked"] for e in menu))
        # The two status lines are two entries, one above the other.
        self.assertLessEqual(menu[0]["rect"][3], menu[1]["rect"][1])

        lines = self.quit_from(menu)
        self.assertFalse([line for line in lines if line.startswith("[ERROR]")], lines)

    def test_the_camera_shape_submenu_opens_marks_the_current_choice_and_takes_another(self):
        # The OBS camera, its filter registered: a program that opens it while no feed runs is
        # offered what obs-virtualcam.txt says.
        key = r"HKLM\Software\Classes\CLSID\{A3FCE0F5-3493-419F-958A-ABA1250EC20B}"
        subprocess.run([*LAUNCHER, "reg", "add", key + r"\InprocServer32", "/ve", "/d",
                        r"C:\obs.dll", "/f"], capture_output=True, check=True, timeout=60)
        self.addCleanup(subprocess.run, [*LAUNCHER, "reg", "delete", key, "/f"],
                        capture_output=True, timeout=60)
        self.app.write_config({"video_path": windows_path(self.video), "backend": "obs",
                               "output_width": 1000, "output_height": 500})
        self.start_desktop()
        icon = wait_for(find_icon, timeout=90, interval=0.5)
        self.assertTrue(icon, "no icon in the notification area")
        self.assertTrue(wait_for(lambda: "[INFO] 程序已启动，常驻后台运行" in self.app.log_lines(),
                                 timeout=60))

        def open_submenu():
            return self.open_submenu(icon, "摄像头画面", "横屏 1280×720")

        sub = open_submenu()
        self.assertEqual([("-",) if e["separator"] else
                          (e["text"], e["radio"], e["checked"], e["grey"]) for e in sub], [
            ("横屏 1280×720", True, False, False),
            ("横屏 1920×1080", True, False, False),
            ("竖屏 720×1280", True, False, False),
            ("竖屏 1080×1920", True, False, False),
            ("与视频相同", True, False, False),
            ("自定义 1000×500", True, True, True),
            ("-",),
            ("完整显示（加黑边）", True, True, False),
            ("铺满画面（裁掉多余部分）", True, False, False),
            ("拉伸填满", True, False, False),
        ])
        self.click_entry(sub, "竖屏 720×1280")
        self.assertTrue(wait_for(lambda: "[INFO] 摄像头画面大小已改为 竖屏 720×1280"
                                 in self.app.log_lines(), timeout=60), self.app.log_lines())
        with open(self.app.config_path, "rb") as f:
            saved = json.loads(f.read().decode("utf-8"))
        self.assertEqual((saved["output_width"], saved["output_height"]), (720, 1280))
        # No feed runs: the camera offers the new size to whoever opens it next.
        with open(obs_format_file(), "rb") as f:
            self.assertEqual(f.read(), b"720x1280x333333")

        sub = open_submenu()
        self.assertEqual([e["text"] for e in sub if e["checked"]],
                         ["竖屏 720×1280", "完整显示（加黑边）"])
        self.assertNotIn("自定义 1000×500", [e["text"] for e in sub])
        self.click_entry(sub, "拉伸填满")
        self.assertTrue(wait_for(lambda: "[INFO] 摄像头画面显示方式已改为 拉伸填满"
                                 in self.app.log_lines(), timeout=60), self.app.log_lines())
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(json.loads(f.read().decode("utf-8"))["fit"], "stretch")
        self.assertFalse([l for l in self.app.log_lines() if l.startswith("[ERROR]")],
                         self.app.log_lines())

    def test_the_sound_submenu_lists_the_outputs_wine_finds_and_saves_a_choice(self):
        # Wine's pulse driver plays into a private server, with a virtual cable among its sinks.
        cable = "CABLE Input (VB-Audio Virtual Cable)"
        server = soundserver.SoundServer(
            "pulseaudio", (("out", "Null Output"), ("studio", "Studio Speakers (USB)"),
                           ("cable", cable)))
        server.start()
        self.addCleanup(server.close)
        self.start_desktop(PULSE_SERVER="unix:" + server.socket,
                           XDG_RUNTIME_DIR=server.runtime_dir)
        icon = wait_for(find_icon, timeout=90, interval=0.5)
        self.assertTrue(icon, "no icon in the notification area")
        self.assertTrue(wait_for(lambda: "[INFO] 程序已启动，常驻后台运行" in self.app.log_lines(),
                                 timeout=60))

        def radios(sub):
            return [(e["text"], e["checked"], e["grey"]) for e in sub if e["radio"]]

        sub = radios(self.open_submenu(icon, "视频声音", "关闭"))
        self.assertEqual(sub[:3], [("关闭", True, False), ("系统默认输出", False, False),
                                   ("虚拟麦克风", False, False)])
        outputs = [text for text, _, _ in sub[3:]]
        for description in ("Null Output", "Studio Speakers (USB)", cable):
            self.assertIn(description, outputs)
        self.assertFalse(any(checked or grey for _, checked, grey in sub[3:]), sub)
        click(WIDTH // 2, HEIGHT // 3, 1)  # the menu closes

        steps = [
            # (item, what config.json then holds, the log line of it)
            ("Studio Speakers (USB)", None, []),
            ("虚拟麦克风", "virtual",
             ["[INFO] 虚拟麦克风已就绪: CABLE Output (VB-Audio Virtual Cable)"]),
        ]
        for item, saved, lines in steps:
            with self.subTest(item):
                sub = self.open_submenu(icon, "视频声音", "关闭")
                self.click_entry(sub, item)
                changed = "[INFO] 视频声音已改为 " + item
                self.assertTrue(wait_for(lambda: changed in self.app.log_lines(), timeout=60),
                                self.app.log_lines()[-5:])
                with open(self.app.config_path, "rb") as f:
                    value = json.loads(f.read().decode("utf-8"))["audio_output"]
                if saved:
                    self.assertEqual(value, saved)
                else:
                    # An output is saved by its own name, the endpoint's identifier.
                    self.assertTrue(isinstance(value, str) and value not in ("default", "virtual"),
                                    value)
                for line in lines:
                    self.assertIn(line, self.app.log_lines())
                marked = [text for text, checked, _ in radios(
                    self.open_submenu(icon, "视频声音", "关闭")) if checked]
                self.assertEqual(marked, [item])
                # The menu closes when the pointer clicks elsewhere.
                click(WIDTH // 2, HEIGHT // 3, 1)
        self.assertFalse([l for l in self.app.log_lines() if l.startswith("[ERROR]")],
                         self.app.log_lines())

    def test_a_failure_the_user_can_mend_comes_as_the_icons_balloon(self):
        # Wine's own explorer runs this desktop: as the partner it is always there, and with no
        # video chosen every streamer ends at once.
        self.app.write_config({"video_path": "", "check_interval": 0.5,
                               "target_processes": ["explorer.exe"]})
        self.start_desktop()
        self.assertTrue(wait_for(find_icon, timeout=90, interval=0.5),
                        "no icon in the notification area")
        notice = "[WARNING] 提示用户: 还没有选择视频"
        self.assertTrue(wait_for(lambda: any(l.startswith(notice) for l in self.app.log_lines()),
                                 timeout=60), self.app.log())

        def balloon_shown():
            # The balloon is a white box over the blue desktop, above the notification area.
            width, _, data = screen()
            white = 0
            for y in range(HEIGHT - 260, HEIGHT - 30):
                row = data[(y * width + WIDTH - 520) * 3:(y * width + WIDTH) * 3]
                white += sum(row[i:i + 3] == b"\xff\xff\xff" for i in range(0, len(row), 3))
            return white > 10000

        self.assertTrue(wait_for(balloon_shown, timeout=30, interval=0.5),
                        "no balloon came from the icon")
        # Tried again and again with the same cause: told once.
        self.assertTrue(wait_for(lambda: self.app.log().count("推流进程已退出") >= 3, timeout=60))
        self.assertEqual(sum(l.startswith(notice) for l in self.app.log_lines()), 1)

    def test_quit_while_a_stop_waits_for_the_streamer_is_carried_out(self):
        # The streamer here never sees its stop flag, so a stop waits its full 5 s and then
        # ends it by force; the partner is never detected and the ticks leave it alone.
        shutil.copy2(self.host, self.app.exe)
        self.app.write_config({"video_path": windows_path(self.video),
                               "stop_streaming_when_partner_gone": False})
        self.start_desktop(FW_FROZEN_STREAMER="1")
        icon = wait_for(find_icon, timeout=90, interval=0.5)
        self.assertTrue(icon, "no icon in the notification area")

        self.click_entry(self.open_menu(icon, 3), "手动启动虚拟摄像头")
        self.assertTrue(wait_for(lambda: "[INFO] 检测到直播伴侣运行，启动虚拟摄像头推流"
                                 in self.app.log_lines(), timeout=60))
        self.click_entry(self.open_menu(icon, 3), "停止虚拟摄像头")
        self.assertTrue(wait_for(lambda: "[INFO] 直播伴侣已退出，关停虚拟摄像头推流"
                                 in self.app.log_lines(), timeout=60))

        menu = self.open_menu(icon, 3)
        forced = "[WARNING] 推流器未在 5 秒内退出，强制结束"
        busy = [e["grey"] for e in menu if not e["separator"]] == [True] * 8 + [False]
        if not busy:
            # Only a machine too slow to open a menu within 5 s gets here.
            self.assertIn(forced, self.app.log_lines(), menu)
            self.skipTest("the stop had ended before the menu came up")
        # The stop goes on to its end, and then the program ends as Quit asked.
        lines = self.quit_from(menu)
        self.assertIn(forced, lines)
        # The menu came up inside the stop's wait, which holds still while a menu is open: so
        # Quit ran before the stop went on to end the streamer.
        self.assertLess(lines.index("[INFO] 用户退出程序"), lines.index(forced), lines)
        self.assertEqual(lines.count("[INFO] 直播伴侣已退出，关停虚拟摄像头推流"), 1, lines)
        self.assertFalse(os.path.exists(self.app.path(".stop_streamer")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
