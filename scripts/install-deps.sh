#!/usr/bin/env bash
# Installs the Debian packages Framewarden needs to build, run and test.
# Packages already present are not fetched again, so a rerun costs a second. --list prints
# the packages of the groups asked for, one a line, to compare a machine with.
set -euo pipefail

build_packages=(
    cmake g++ make pkg-config
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
    # The video's sound: resampled by libswresample, played through the sound server's client
    # library.
    libswresample-dev libpulse-dev
    rapidjson-dev libspdlog-dev
    libgtk-3-dev libayatana-appindicator3-dev libglib2.0-dev libxcb1-dev libx11-dev
)
test_packages=(
    libgtest-dev googletest ffmpeg python3 python3-gi
    xvfb xauth dbus dbus-x11 xdotool x11-utils libglib2.0-bin
    clang libclang-rt-dev
    # The format check over the project's own sources.
    clang-format-14
    # A real notification server for the notices.
    dunst
    # The Linux package's launcher is checked with desktop-file-validate.
    desktop-file-utils
    # The camera against the real v4l2loopback module, in a QEMU guest of Debian's own kernel;
    # the test fetches that kernel's image and the module's source with apt-get download.
    qemu-system-x86 linux-headers-amd64 busybox-static v4l-utils kmod
    # GStreamer's v4l2src (gst-launch-1.0) reads the guest's camera as a second consumer.
    gstreamer1.0-tools gstreamer1.0-plugins-good
    # Real sound servers for the sound's tests: PulseAudio with pactl and parec (which record
    # the sinks' monitors), and PipeWire with its PulseAudio server and the session manager
    # that links streams to sinks (which needs the D-Bus session above).
    pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
    # Real tray hosts: xfce4-panel's status tray, and a standalone watcher with a GTK tray.
    xfce4-panel xfconf haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
)
# Cross-building Framewarden.exe from Debian's sources and testing it under Wine.
windows_packages=(
    mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    cmake ninja-build nasm make pkg-config dpkg-dev xz-utils rapidjson-dev libspdlog-dev libfmt-dev
    # dav1d, the AV1 decoder, builds with meson.
    meson
    googletest wine wine64 xvfb xauth ffmpeg python3
    # The tray on Wine's own desktop: its icon found on the screen and clicked.
    xdotool imagemagick
    # The Windows installer.
    nsis
    # The sound under Wine: a private PulseAudio server that winepulse plays into, recorded with
    # parec.
    pulseaudio pulseaudio-utils
    # The real camera filters, FFmpeg's dshow input and the probe that ../shared/tools/
    # win-cameras.sh builds for the Wine suite need nothing more than the packages above.
)
# Only for the benchmarks: bench/detect compares with psutil, bench/memory with a Python
# process that uses OpenCV (the reference the streamer is measured against, not a dependency).
bench_packages=(python3-psutil python3-opencv python3-numpy
    # bench/sound_sync --device-ppm: a sound server whose clock runs that far off the system's.
    libfaketime)

usage="usage: $0 [--list] [--test] [--bench] [--windows]"
list=0
packages=("${build_packages[@]}")
for arg in "$@"; do
    case "$arg" in
        --list) list=1 ;;
        --test) packages+=("${test_packages[@]}") ;;
        --bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
        --windows) packages+=("${windows_packages[@]}") ;;
        -h | --help) echo "$usage"; echo "  --list  print the packages of the groups asked for, one a line; install nothing"; exit 0 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done

if [ $list -eq 1 ]; then
    printf '%s\n' "${packages[@]}" | sort -u
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null; then
    sudo=(sudo)
else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run as root, or install them with: apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
