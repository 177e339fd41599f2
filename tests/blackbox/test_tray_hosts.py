"""The tray icon with real StatusNotifierItem hosts from Debian: xfce4-panel with its status tray
plugin, and status-notifier-watcher with gtk-sni-tray-standalone. The icon must be in the host's
list with its whole menu after every start, when the host comes up after the program, and again
after the host restarts."""

import contextlib
import os
import subprocess
import unittest

import fwtest
from desktop import Menu, Session
from fwtest import AppDir, preload, wait_for

XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
# Built beside the executable: makes the indicator library learn its bus late (its start-up race).
LATE_BUS = os.path.join(os.path.dirname(os.path.realpath(fwtest.EXE)), "fw_late_bus.so")

WATCHER = "org.kde.StatusNotifierWatcher"
MENU = [
    "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: （未选择视频）", "",
    "选择视频: 未选择视频", "摄像头画面", "视频声音", "手动启动虚拟摄像头", "",
    "开机自动运行", "打开日志目录", "",
    "退出",
]
# The camera's shape submenu, the default size and fit marked.
SHAPE_MENU = [
    ("横屏 1280×720", 1), ("横屏 1920×1080", 0), ("竖屏 720×1280", 0), ("竖屏 1080×1920", 0),
    ("与视频相同", 0), ("", -1), ("完整显示（加黑边）", 1), ("铺满画面（裁掉多余部分）", 0),
    ("拉伸填满", 0),
]

# A panel at the bottom of the screen holding only the status tray (XEmbed and SNI items).
XFCE_PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=640;y=1000"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class Host:
    """A real tray host on the session's bus, started and stopped at will."""

    def __init__(self, kind, session, root):
        self.kind = kind
        self.session = session
        self.root = root
        self.procs = []
        self.starts = 0
        if kind == "xfce":
            folder = os.path.join(session.env["XDG_CONFIG_HOME"], "xfce4", "xfconf",
                                  "xfce-perchannel-xml")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
                f.write(XFCE_PANEL_CONFIG)
            # Ours, so that it reads the configuration above (one the bus activated would have
            # the bus daemon's environment instead).
            self.xfconfd = self._spawn([XFCONFD], "xfconfd")
            self.procs.remove(self.xfconfd)

    def _spawn(self, argv, name):
        log = open(os.path.join(self.root, f"{name}-{self.starts}.log"), "wb")
        proc = subprocess.Popen(argv, env=self.session.env, stdout=log, stderr=log)
        log.close()
        self.procs.append(proc)
        return proc

    def start(self):
        self.starts += 1
        if self.kind == "xfce":
            self._spawn(["xfce4-panel", "--disable-wm-check"], "panel")
        else:
            self._spawn(["status-notifier-watcher"], "watcher")
            if not wait_for(self.watcher_up, timeout=20):
                raise RuntimeError("status-notifier-watcher did not come up")
            self._spawn(["gtk-sni-tray-standalone", "--bottom", "--size", "32"], "tray")
        if not wait_for(self.watcher_up, timeout=20):
            raise RuntimeError(f"the {self.kind} host's watcher did not come up")

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = []
        if not wait_for(lambda: not self.watcher_up(), timeout=10):
            raise RuntimeError(f"the {self.kind} host's watcher outlived the host")

    def close(self):
        self.stop()
        if self.kind == "xfce":
            self.xfconfd.terminate()
            self.xfconfd.wait(10)

    def watcher_up(self):
        return self.session.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", WATCHER)[0]

    def items(self):
        """The bus names of the items the watcher lists (entries are "name" or "name/path")."""
        try:
            listed = self.session.call(WATCHER, "/StatusNotifierWatcher",
                                       "org.freedesktop.DBus.Properties.Get", WATCHER,
                                       "RegisteredStatusNotifierItems")[0]
        except RuntimeError:
            return []
        return [entry.split("/", 1)[0] for entry in listed]

    def item_of(self, pid):
        """The bus name of pid's item in the watcher's list, or None."""
        for name in self.items():
            try:
                owner = self.session.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                          name)[0]
            except RuntimeError:
                continue
            if owner == pid:
                return name
        return None


class TrayHostTestCase(unittest.TestCase):
    def setUp(self):
        self.app = AppDir()
        self.addCleanup(self.app.cleanup)
        self.session = Session(os.path.join(self.app.root, "session"), tray_host=False)
        self.addCleanup(self.session.close)

    def host(self, kind):
        host = Host(kind, self.session, self.app.root)
        self.addCleanup(host.close)
        return host

    @contextlib.contextmanager
    def running(self, late_bus=False):
        """The program in its default mode; killed on the way out if it still runs."""
        env = dict(self.session.env)
        if late_bus:
            env["LD_PRELOAD"] = preload(LATE_BUS)
        with open(os.path.join(self.app.root, "stderr.txt"), "ab") as stderr:
            proc = self.app.spawn(env=env, stderr=stderr)
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def assertIconWithItsMenu(self, host, proc, timeout=15):
        """Waits for proc's item in the host's list, checks its menu; returns the bus name."""
        name = wait_for(lambda: host.item_of(proc.pid), timeout=timeout, interval=0.1)
        self.assertTrue(name, f"no icon in the {host.kind} host's list: {host.items()}\n"
                              f"{self.app.log()}")
        menu = Menu(self.session, name)
        self.assertEqual([item["label"] for item in menu.items()], MENU)
        self.assertEqual(menu.item("摄像头画面")["children_display"], "submenu")
        self.assertEqual([(i["label"], i["toggle_state"]) for i in menu.items("摄像头画面")],
                         SHAPE_MENU)
        # Not opened yet: the fixed choices, none of the outputs read.
        self.assertEqual([(i["label"], i["toggle_state"]) for i in menu.items("视频声音")],
                         [("关闭", 1), ("系统默认输出", 0), ("虚拟麦克风", 0)])
        props = self.session.call(name, "/org/ayatana/NotificationItem/Framewarden",
                                  "org.freedesktop.DBus.Properties.GetAll",
                                  "org.kde.StatusNotifierItem")[0]
        self.assertEqual((props["Id"], props["Status"]), ("Framewarden", "Active"))
        return menu

    def quit(self, host, proc, menu):
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        self.assertTrue(wait_for(lambda: host.item_of(proc.pid) is None, timeout=10))


class EveryStart(TrayHostTestCase):

    def test_twenty_starts_against_xfce_each_show_the_icon_and_its_whole_menu(self):
        host = self.host("xfce")
        host.start()
        for n in range(20):
            with self.subTest(start=n):
                with self.running() as proc:
                    menu = self.assertIconWithItsMenu(host, proc)
                    self.quit(host, proc, menu)
        self.assertNotIn("[ERROR]", self.app.log())

    def test_the_icon_shows_when_the_library_learns_its_bus_after_the_host(self):
        for kind in ("xfce", "sni"):
            with self.subTest(host=kind):
                host = self.host(kind)
                host.start()
                with self.running(late_bus=True) as proc:
                    menu = self.assertIconWithItsMenu(host, proc)
                    self.quit(host, proc, menu)
                host.close()
        self.assertNotIn("[ERROR]", self.app.log())


class HostComesAndGoes(TrayHostTestCase):

    def test_a_host_started_later_or_restarted_gets_the_icon(self):
        up = "[INFO] 程序已启动，常驻后台运行"
        for kind in ("xfce", "sni"):
            with self.subTest(host=kind):
                host = self.host(kind)
                before = self.app.log_lines().count(up)
                with self.running() as proc:
                    # Serving its menu, with no host yet.
                    self.assertTrue(wait_for(lambda: self.app.log_lines().count(up) > before,
                                             timeout=15))
                    host.start()
                    self.assertIconWithItsMenu(host, proc)

                    host.stop()
                    host.start()
                    menu = self.assertIconWithItsMenu(host, proc)
                    self.quit(host, proc, menu)
                host.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
