"""The tray ended while it saves config.json, at its first start (which writes the defaults),
stopped just before the save renames its temporary file: a SIGTERM then waits until the tray
can end in order, the save whole and no temporary file left; a tray killed outright leaves its
temporary file, which the next start removes, and only it: never a file of another name, nor
the temporary file of a process that still runs. The same for the other file the tray saves, the
logon entry, in a folder it shares with other programs' entries."""

import os
import signal
import subprocess
import unittest

import fwtest
from faultsuite import record
from fwtest import preload, wait_for
from test_tray import DEFAULT_CONFIG_TEXT, TrayTestCase

PAUSE_AT_SAVE = os.path.join(os.path.dirname(os.path.realpath(fwtest.EXE)), "fw_pause_at_save.so")
REMOVED = "[INFO] 已删除中断的保存留下的临时文件: {}"


def state(pid):
    """The process's state letter ('S', 'T', 'Z'...), None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class InterruptedSave(TrayTestCase):

    def paused_env(self, marker="/config.json.tmp"):
        """The session with the helper preloaded, pausing at the save whose temporary file's
        path holds `marker`."""
        return dict(self.session.env, LD_PRELOAD=preload(PAUSE_AT_SAVE), FW_PAUSE_AT_SAVE=marker)

    def start_stopped_in_save(self):
        """The tray on a fresh folder, stopped by the preloaded helper with its first save's
        temporary file written and not yet renamed; returns (process, temporary file)."""
        stderr = open(os.path.join(self.app.root, "stderr.txt"), "ab")
        self.addCleanup(stderr.close)
        proc = self.app.spawn(env=self.paused_env(), stderr=stderr)
        self.addCleanup(self._reap, proc)
        self.assertTrue(wait_for(lambda: state(proc.pid) == "T", timeout=60), self.app.log())
        temporary = self.app.path(f"config.json.tmp{proc.pid}")
        with open(temporary, "rb") as f:
            self.assertEqual(f.read(), DEFAULT_CONFIG_TEXT)
        self.assertFalse(os.path.exists(self.app.config_path))
        return proc, temporary

    def leftovers(self):
        return sorted(set(os.listdir(self.app.dir)) -
                      {*fwtest.APP_FILE_NAMES, "config.json", "logs"})

    def test_sigterm_during_the_first_save_ends_the_tray_in_order(self):
        proc, temporary = self.start_stopped_in_save()
        proc.send_signal(signal.SIGTERM)
        # Held back, not fatal: the stopped process is still there.
        self.assertEqual(state(proc.pid), "T")
        proc.send_signal(signal.SIGCONT)
        self.assertEqual(proc.wait(60), 0, self.app.log())
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), DEFAULT_CONFIG_TEXT)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.count("[INFO] 收到结束信号，程序退出"), 1, self.app.log())
        self.assertEqual([l for l in self.app.log_lines() if l.startswith(("[ERROR]", "[WARN"))],
                         [])
        record("tray sent SIGTERM during its first save of config.json (stopped before the "
               "rename)",
               "the signal waits until the tray can take it; the save completes, then one INFO "
               "\"收到结束信号，程序退出\" and the tray ends with 0",
               "config.json the defaults, whole; no temporary file left")

    def test_a_tray_killed_during_its_first_save_leaves_nothing_after_its_next_start(self):
        proc, temporary = self.start_stopped_in_save()
        proc.kill()
        proc.wait(30)
        self.assertTrue(os.path.exists(temporary))
        # Files the program must not touch: other names, and a save of a process still running.
        running = subprocess.Popen(["sleep", "120"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        kept = [f"config.json.tmp{running.pid}", "config.json.tmp", "config.json.tmpx",
                f"config.json.tmp0{proc.pid}", f"config.json.tmp{proc.pid}.bak",
                f"notes.txt.tmp{proc.pid}"]
        for name in kept:
            with open(self.app.path(name), "w") as f:
                f.write("{")

        proc, menu = self.start()
        self.assertTrue(self.wait_log("[INFO] 程序已启动，常驻后台运行"), self.app.log())
        self.assertFalse(os.path.exists(temporary))
        self.assertEqual(self.leftovers(), sorted(kept))
        self.assertEqual(self.count(REMOVED.format(temporary)), 1, self.app.log())
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), DEFAULT_CONFIG_TEXT)
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        record("tray killed (SIGKILL) during its first save of config.json, then started again",
               f"the next start removes the temporary file with one INFO "
               f"\"{REMOVED.format(temporary)[7:]}\" and writes the defaults",
               "files of other names and the temporary file of a running process untouched; "
               "config.json whole")

    def test_a_tray_killed_while_it_saves_the_logon_entry_leaves_nothing_after_its_next_start(self):
        written = {"target_processes": ["no-partner-" + self.id()]}
        self.app.write_config(written)
        proc, menu = self.start(env=self.paused_env("/Framewarden.desktop.tmp"))
        self.assertTrue(self.wait_log("[INFO] 程序已启动，常驻后台运行"), self.app.log())
        # The tray may stop before its answer to the click has left.
        click = menu.click_unanswered("开机自动运行")
        self.addCleanup(click.wait)
        self.addCleanup(click.kill)
        self.assertTrue(wait_for(lambda: state(proc.pid) == "T", timeout=60), self.app.log())
        entry = self.session.autostart_entry
        folder = os.path.dirname(entry)
        temporary = f"{entry}.tmp{proc.pid}"
        with open(temporary, encoding="utf-8") as f:
            self.assertIn(f"Exec={self.app.exe} --background", f.read().splitlines())
        proc.kill()
        proc.wait(30)
        self.assertFalse(os.path.exists(entry))
        # The folder is every program's: their entries and their own temporary files stay, as
        # do names like the program's that it never writes and a save of a process running.
        running = subprocess.Popen(["sleep", "120"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        kept = ["Framewarden.desktop.tmp", "Framewarden.desktop.tmpx", "other.desktop",
                f"Framewarden.desktop.tmp{running.pid}", f"Framewarden.desktop.tmp0{proc.pid}",
                f"other.desktop.tmp{proc.pid}", f"config.json.tmp{proc.pid}"]
        for name in kept:
            with open(os.path.join(folder, name), "w") as f:
                f.write("[Desktop Entry]\n")

        proc, menu = self.start()
        self.assertTrue(self.wait_log("[INFO] 程序已启动，常驻后台运行"), self.app.log())
        self.assertEqual(self.count(REMOVED.format(temporary)), 1, self.app.log())
        self.assertEqual(sorted(os.listdir(folder)), sorted(kept))
        self.assertEqual(menu.item("开机自动运行")["toggle_state"], 0)
        self.assertEqual(self.app.config(), written)
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        record("tray killed (SIGKILL) while it saves the logon entry (auto-start chosen), then "
               "started again",
               f"no entry made; the next start removes the entry's temporary file with one INFO "
               f"\"{REMOVED.format('~/.config/autostart/Framewarden.desktop.tmpPID')[7:]}\"; "
               "auto-start "
               "shown off",
               "the autostart folder's other entries and files, names like the program's it "
               "never writes and the temporary file of a running process untouched")


if __name__ == "__main__":
    unittest.main(verbosity=2)
