"""The desktop around the tray process in tests: a private D-Bus session bus with a
StatusNotifierWatcher, XDG folders inside the test folder, the menu read and clicked over
com.canonical.dbusmenu with gdbus, and the file dialog driven with xdotool."""

import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

from fwtest import pids, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, with python3-gi
MENU_PATH = "/org/ayatana/NotificationItem/Framewarden/Menu"
ITEM_PATH = "/org/ayatana/NotificationItem/Framewarden"


class Session:
    """A private session bus, optionally with a tray host, and the environment to run in it."""

    def __init__(self, root, tray_host=True):
        self._procs = []
        self.root = root
        dirs = {name: os.path.join(root, name) for name in
                ("config", "run", "data", "home", "none")}
        for path in dirs.values():
            os.makedirs(path, exist_ok=True)
        os.chmod(dirs["run"], 0o700)

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")

        env = dict(os.environ)
        env.pop("GTK_USE_PORTAL", None)
        env.update(
            DBUS_SESSION_BUS_ADDRESS=address,
            NO_AT_BRIDGE="1",
            HOME=dirs["home"],
            XDG_CONFIG_HOME=dirs["config"],
            XDG_RUNTIME_DIR=dirs["run"],
            XDG_DATA_HOME=dirs["data"],
            # The system's MIME database and icons stay (GTK needs them); no system autostart
            # entries or default handlers of the user's own interfere.
            XDG_DATA_DIRS="/usr/share",
            XDG_CONFIG_DIRS=dirs["none"],
        )
        self.env = env
        self.autostart_entry = os.path.join(dirs["config"], "autostart", "Framewarden.desktop")
        self.runtime_dir = dirs["run"]
        self.data_dir = dirs["data"]

        self._items = queue.Queue()
        if tray_host:
            host = subprocess.Popen([PYTHON, os.path.join(HERE, "sni_watcher.py")], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self._procs.append(host)
            ready = threading.Event()
            threading.Thread(target=self._read_host, args=(host, ready), daemon=True).start()
            if not ready.wait(10):
                raise RuntimeError("the tray host did not come up")

    def _read_host(self, host, ready):
        for line in host.stdout:
            words = line.decode().split()
            if words[:1] == ["READY"]:
                ready.set()
            elif words[:1] == ["ITEM"]:
                self._items.put(words[1])

    def registered_item(self, timeout=10):
        """The bus name of the next item registered with the tray host."""
        return self._items.get(timeout=timeout)

    def end_bus(self):
        """Ends the session bus, as a logout does."""
        self._procs[0].terminate()
        self._procs[0].wait(10)

    def close(self):
        for proc in reversed(self._procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            if proc.stdout:
                proc.stdout.close()

    def gdbus(self, *args, timeout=10):
        out = subprocess.run(["gdbus", *args], env=self.env, capture_output=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(out.stderr.decode())
        return GLib.Variant.parse(None, out.stdout.decode().strip(), None, None).unpack()

    def call(self, dest, path, method, *args):
        return self.gdbus("call", "--session", "--dest", dest, "--object-path", path,
                          "--method", method, "--", *args)

    def find_menu_owner(self, timeout=10):
        """The unique name that exports the tray menu, found without a tray host."""
        def search():
            names = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.ListNames")[0]
            for name in names:
                if not name.startswith(":"):
                    continue
                try:
                    self.call(name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1",
                              "[]")
                    return name
                except RuntimeError:
                    pass
            return None
        return wait_for(search, timeout=timeout, interval=0.2)


class Menu:
    """The tray's menu as a host sees it."""

    def __init__(self, session, owner):
        self.session = session
        self.owner = owner

    def items(self, submenu=None):
        """[{id, label, enabled, type, toggle_type, toggle_state, children_display, children}]
        in menu order: the top menu's, or those of the submenu whose label starts with
        `submenu`."""
        layout = self.session.call(self.owner, MENU_PATH, "com.canonical.dbusmenu.GetLayout",
                                   "0", "-1", "[]")
        items = [self._item(child) for child in layout[1][2]]
        if submenu is None:
            return items
        for item in items:
            if item["label"].startswith(submenu):
                return item["children"]
        raise LookupError(f"no submenu starts with {submenu!r}: {[i['label'] for i in items]}")

    @classmethod
    def _item(cls, node):
        item_id, props, children = node
        return {
            "id": item_id,
            # Labels carry GTK mnemonics, where "__" stands for "_".
            "label": props.get("label", "").replace("__", "_"),
            "raw_label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "type": props.get("type", "standard"),
            "toggle_type": props.get("toggle-type", ""),
            "toggle_state": props.get("toggle-state", -1),
            "children_display": props.get("children-display", ""),
            "children": [cls._item(child) for child in children],
        }

    def about_to_show(self, submenu):
        """Tells the menu that the submenu is opening, as a host does; returns needUpdate."""
        item = self.item(submenu)
        return self.session.call(self.owner, MENU_PATH, "com.canonical.dbusmenu.AboutToShow",
                                 str(item["id"]))[0]

    def revision(self):
        return self.session.call(self.owner, MENU_PATH, "com.canonical.dbusmenu.GetLayout",
                                 "0", "-1", "[]")[0]

    def labels(self):
        return [item["label"] for item in self.items() if item["type"] != "separator"]

    def item(self, prefix, submenu=None):
        for item in self.items(submenu):
            if item["label"].startswith(prefix):
                return item
        raise LookupError(f"no menu item starts with {prefix!r}: "
                          f"{[i['label'] for i in self.items(submenu)]}")

    def click(self, prefix, submenu=None):
        item = self.item(prefix, submenu)
        self.session.call(self.owner, MENU_PATH, "com.canonical.dbusmenu.Event",
                          str(item["id"]), "clicked", "<int32 0>", "0")

    def click_unanswered(self, prefix, submenu=None):
        """Clicks as click() does but returns at once with the running call: for a tray that
        stops while it handles the click, possibly before its bus thread has sent the answer."""
        item = self.item(prefix, submenu)
        return subprocess.Popen(
            ["gdbus", "call", "--session", "--dest", self.owner, "--object-path", MENU_PATH,
             "--method", "com.canonical.dbusmenu.Event", "--timeout", "120", "--",
             str(item["id"]), "clicked", "<int32 0>", "0"],
            env=self.session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_item(self, prefix, timeout=15, submenu=None):
        """Waits until an item's label starts with prefix; returns it or None."""
        def find():
            try:
                return self.item(prefix, submenu)
            except LookupError:
                return None
        return wait_for(find, timeout=timeout, interval=0.1)

    def status(self):
        return self.items()[0]["label"]


def dialog_window(title, timeout=15):
    """The X window id of a top-level window with this title, or None."""
    def search():
        out = subprocess.run(["xdotool", "search", "--name", "^" + title + "$"],
                             capture_output=True)
        ids = out.stdout.decode().split()
        return ids[-1] if ids else None
    return wait_for(search, timeout=timeout, interval=0.2)


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def focus(window, timeout=15):
    """Gives the window the input focus. A window just found by its name may not be mapped yet
    (X answers BadMatch): tried again until it is, within the time-out."""
    def focused():
        return subprocess.run(["xdotool", "windowfocus", "--sync", str(window)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=30).returncode == 0
    if not wait_for(focused, timeout=timeout, interval=0.2):
        xdotool("windowfocus", "--sync", window)  # fails with xdotool's own message


def window_exists(window):
    return subprocess.run(["xdotool", "getwindowname", str(window)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30).returncode == 0


def type_text(text):
    """Types text into the focused window. xdotool types a character that no key of the layout
    gives by mapping a spare key to it for that one press: a slow client (a sanitizer build)
    that reads the press after the key has been mapped again sees another character. Each such
    character goes on its own, with time for the client to read it."""
    for run in re.findall(r"[\x20-\x7e]+|[^\x20-\x7e]", text):
        xdotool("type", "--delay", "20", run)
        if not run.isascii():
            time.sleep(0.2)


def choose_in_dialog(window, path, then=("Return",), attempts=1):
    """Types a path into the GTK file chooser's location entry, then presses the keys `then`
    (accepting it). With more than one attempt, types it again while the dialog is still open
    a few seconds later: on a busy machine the first keys may reach the dialog before its
    location entry is there."""
    for attempt in range(attempts):
        focus(window)
        xdotool("key", "--window", window, "ctrl+l")
        time.sleep(0.5)
        # Whatever an earlier attempt left in the entry is replaced.
        xdotool("key", "ctrl+a")
        type_text(path)
        time.sleep(0.5)
        for key in then:
            xdotool("key", key)
        if attempt + 1 == attempts or wait_for(lambda: not window_exists(window), timeout=5):
            return


def cancel_dialog(window):
    focus(window)
    xdotool("key", "Escape")


def streamer_pids(app):
    """Pids of streamer processes run from app's folder."""
    found = []
    for pid in pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and argv[0].decode(errors="replace") == app.exe and argv[1] == b"--streamer":
            found.append(pid)
    return found


def stop(proc, sig=signal.SIGTERM, timeout=30):
    if proc.poll() is None:
        proc.send_signal(sig)
    return proc.wait(timeout)


def eprint(*args):
    print(*args, file=sys.stderr, flush=True)
