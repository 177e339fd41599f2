"""What the Windows fault tests share: the program on Wine's own desktop with its menus read
back (the desktop tests' fixture), and file_tool.exe doing what other Windows programs do to
its files and icon."""

import os
import shutil
import subprocess

import test_windows_desktop as desktop
from fwtest import LAUNCHER, AppTestCase, wait_for

TOOL = os.environ.get("FRAMEWARDEN_FILE_TOOL", "")
HOST = desktop.HOST
windows_path = desktop.windows_path
find_icon = desktop.find_icon
STARTED = "[INFO] 程序已启动，常驻后台运行"


def tool(*args):
    """file_tool.exe's answer: "ok" or "error N: message"."""
    return subprocess.run([*LAUNCHER, TOOL, *args], capture_output=True, text=True,
                          timeout=60).stdout.strip()


def system_message(code):
    """Windows' message for an error code, as the program words it ("error N" when the system
    has none: Wine has none for some)."""
    return tool("message", str(code))


def wine(*args, check=True):
    return subprocess.run([*LAUNCHER, *args], capture_output=True, timeout=60, check=check)


class Holder:
    """Another program holding a file open: an editor or sync client ("rw": no delete sharing)
    or one that takes it for itself ("none")."""

    def __init__(self, test, path, share):
        self.proc = subprocess.Popen([*LAUNCHER, TOOL, "hold", windows_path(path), share],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.release)
        line = self.proc.stdout.readline().strip()
        test.assertEqual(line, "held")

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        self.proc.stdout.close()


class DesktopFault(AppTestCase):
    """The menu host (the program with an observer of its menus) in a fresh application
    folder, on a Wine desktop of its own with a taskbar."""

    reports = desktop.WineDesktop.reports
    menus = desktop.WineDesktop.menus
    exit_status = desktop.WineDesktop.exit_status
    click_entry = desktop.WineDesktop.click_entry
    start_desktop = desktop.WineDesktop.start_desktop
    open_menu = desktop.WineDesktop.open_menu
    quit_from = desktop.WineDesktop.quit_from

    def install_host(self):
        shutil.copy2(HOST, self.app.dir)
        self.host = os.path.join(self.app.dir, os.path.basename(HOST))
        self.report = os.path.join(self.app.root, "menus.jsonl")

    def start(self, program=None):
        """Starts the program on its desktop; the icon's place once it is shown and running."""
        self.start_desktop(program)
        icon = wait_for(find_icon, timeout=90, interval=0.5)
        self.assertTrue(icon, "no icon in the notification area")
        self.assertTrue(wait_for(lambda: STARTED in self.app.log_lines(), timeout=60),
                        self.app.log())
        return icon

    def entry(self, menu, text):
        return next(e for e in menu if desktop.shown(e["text"])[0] == text)

    def close_menu(self):
        desktop.click(desktop.WIDTH // 2, desktop.HEIGHT // 3, 1)

    def errors(self):
        return [line for line in self.app.log_lines() if line.startswith("[ERROR]")]

    def wait_error(self, before):
        """The one ERROR line logged after the first `before`."""
        self.assertTrue(wait_for(lambda: len(self.errors()) > before, timeout=30),
                        self.app.log())
        errors = self.errors()
        self.assertEqual(len(errors), before + 1, errors)
        return errors[-1]
