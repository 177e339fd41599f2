"""Runs the WASAPI backend's unit tests (unit_tests.exe, Audio.*) under Wine against a
private PulseAudio server that Wine's winepulse reaches through the environment, with two null
sinks: the default "Null Output" and a stand-in for VB-Audio's cable; then AudioWithoutServer.*
where no server answers. The cable's monitor is recorded meanwhile: the test that plays into the
cable by its name must be heard there.

usage: sound_units.py UNIT_TESTS_EXE"""

import os
import subprocess
import sys

import soundserver

LAUNCHER = os.environ.get("FRAMEWARDEN_LAUNCHER", "").split()
CABLE = "CABLE Input (VB-Audio Virtual Cable)"


def run(exe, test_filter, env):
    result = subprocess.run([*LAUNCHER, exe, "--gtest_brief=1", "--gtest_filter=" + test_filter],
                            env=env, timeout=600)
    return result.returncode


def main():
    exe = sys.argv[1]
    if not soundserver.available("pulseaudio"):
        print("PulseAudio is not installed (scripts/install-deps.sh --windows)")
        return 1
    status = 0
    with soundserver.SoundServer(sinks=(("out", "Null Output"), ("cable", CABLE))) as server:
        recording = server.record("cable.monitor")
        status |= run(exe, "Audio.*", server.env())
        recording.stop()
        if not recording.onsets(threshold=3000):
            print("FAILED: nothing was heard on the cable's monitor")
            status |= 1
        # The server gone: the same environment finds nobody at the socket.
        server.stop()
        status |= run(exe, "AudioWithoutServer.*", server.env())
    return status


if __name__ == "__main__":
    sys.exit(main())
