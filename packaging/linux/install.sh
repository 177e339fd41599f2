#!/bin/sh
# Installs this Framewarden for the current user, from the folder it was unpacked to: the
# program into an application folder of its own under the user's data folder (config.json and
# logs/ will live there too), a launcher in the desktop's menu and the icon in the hicolor theme.
# No root needed.
#
#   ./install.sh                      install, or update an earlier install (settings and logs stay)
#   ./install.sh --uninstall          end a running copy, remove the program, launcher, icon and
#                                     the logon start if it starts this copy; settings and logs stay
#   ./install.sh --uninstall --purge  the same, and settings and logs go too
set -eu

here=$(cd "$(dirname "$0")" && pwd)
action=install
purge=0
for arg in "$@"; do
    case $arg in
        --uninstall) action=uninstall ;;
        --purge) purge=1 ;;
        -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "install.sh: unknown argument: $arg (try --help)" >&2; exit 2 ;;
    esac
done
[ $purge = 0 ] || [ $action = uninstall ] || { echo "install.sh: --purge goes with --uninstall" >&2; exit 2; }

# The XDG base directory spec ignores a relative or empty path.
data=${XDG_DATA_HOME:-}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
config=${XDG_CONFIG_HOME:-}
case $config in /*) ;; *) config=$HOME/.config ;; esac

app_dir=$data/framewarden
exe=$app_dir/Framewarden
launcher=$data/applications/framewarden.desktop
icon=$data/icons/hicolor/64x64/apps/framewarden.png
program_files="Framewarden framewarden-streamer.so framewarden-sound framewarden.png install.sh"

# A Desktop Entry Exec argument, quoted, then with the key file's own escapes. A "%" would be
# taken as a field code, and control characters have no spelling there: such a folder cannot be
# launched, so it is refused before anything is written.
exec_value() {
    case $1 in
        *%* | *[[:cntrl:]]*)
            echo "install.sh: a launcher cannot start a program under \"$1\" (it holds % or a control character); set XDG_DATA_HOME to another folder" >&2
            exit 1 ;;
    esac
    printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g')" | sed 's/\\/\\\\/g'
}

# Running copies of this install, by their executable.
running_pids() {
    for proc in /proc/[0-9]*; do
        runs_this "${proc#/proc/}" && echo "${proc#/proc/}"
    done
    return 0
}

# Whether the process `pid` still runs this install's executable (its id may be taken by another
# once it has gone).
runs_this() {
    [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$exe" ]
}

# Asks every running copy to quit as its menu's Quit does (SIGTERM), so its feed is stopped
# cleanly; waits up to 30 s by the clock (a busy machine slows the checks as much as the copies
# ending). Only the copies asked are watched: reading the whole process list at every check
# costs more than the wait itself there.
end_running() {
    pids=$(running_pids)
    [ -n "$pids" ] || return 0
    echo "Ending the running Framewarden ($pids)"
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    deadline=$(($(date +%s) + 30))
    while :; do
        left=
        for pid in $pids; do
            if runs_this "$pid"; then left="${left:+$left }$pid"; fi
        done
        pids=$left
        [ -n "$pids" ] || return 0
        if [ "$(date +%s)" -ge $deadline ]; then
            echo "install.sh: Framewarden ($pids) did not end within 30 s; quit it from its menu and run this again" >&2
            exit 1
        fi
        sleep 0.2
    done
}

refresh_menu() {
    if command -v update-desktop-database >/dev/null 2>&1; then
        update-desktop-database "$data/applications" ||
            echo "install.sh: update-desktop-database failed; the menu may show the change after the next login" >&2
    fi
}

install_files() {
    for f in $program_files; do
        [ -f "$here/$f" ] || { echo "install.sh: $here/$f is missing: unpack the whole archive first" >&2; exit 1; }
    done
    exec_line=$(exec_value "$exe")
    mkdir -p "$app_dir" "$(dirname "$launcher")" "$(dirname "$icon")"
    if [ "$here" != "$app_dir" ]; then
        # Each file is replaced by a rename, so a copy that is running keeps the one it has.
        for f in $program_files; do
            cp "$here/$f" "$app_dir/.$f.new"
            mv -f "$app_dir/.$f.new" "$app_dir/$f"
        done
    fi
    cp "$here/framewarden.png" "$icon.new"
    mv -f "$icon.new" "$icon"
    cat >"$launcher.new" <<ENTRY
[Desktop Entry]
Type=Application
Name=Framewarden
Name[zh_CN]=直播伴侣虚拟摄像头
GenericName=Virtual camera feeder
GenericName[zh_CN]=虚拟摄像头自动推流
Comment=Plays a chosen video into a virtual camera while the live-streaming companion runs
Comment[zh_CN]=直播伴侣虚拟摄像头自动推流
Exec=$exec_line
Icon=framewarden
Terminal=false
Categories=AudioVideo;Video;
ENTRY
    mv -f "$launcher.new" "$launcher"
    refresh_menu
    echo "Framewarden is installed in $app_dir; start it from the desktop's menu."
}

# What saves cut short left beside the file $1/$2: the program's temporary files of it
# ("<name>.tmp<pid>", written only by the process <pid>, so one whose process still runs may be
# a save under way and stays); nothing else of that beginning.
remove_interrupted_saves() {
    for tmp in "$1/$2".tmp*; do
        pid=${tmp##*/"$2".tmp}
        case $pid in '' | 0* | *[!0-9]*) continue ;; esac
        if [ -f "$tmp" ] && [ ! -L "$tmp" ] && [ ! -d "/proc/$pid" ]; then rm -f "$tmp"; fi
    done
}

# What saves and installs cut short left: those of config.json and of the logon start, and
# this script's own ".<file>.new".
remove_leftovers() {
    remove_interrupted_saves "$app_dir" config.json
    remove_interrupted_saves "$config/autostart" Framewarden.desktop
    for f in $program_files; do rm -f "$app_dir/.$f.new"; done
}

uninstall_files() {
    end_running
    autostart=$config/autostart/Framewarden.desktop
    if [ -f "$autostart" ] && grep -qF "$exe" "$autostart"; then
        rm -f "$autostart"
    fi
    for f in $program_files; do rm -f "$app_dir/$f"; done
    remove_leftovers
    rm -f "$launcher" "$icon"
    if [ $purge = 1 ]; then
        rm -rf "$app_dir/logs"
        rm -f "$app_dir/config.json" "$app_dir/.stop_streamer"
    fi
    rmdir "$app_dir" 2>/dev/null || echo "Settings and logs are kept in $app_dir"
    refresh_menu
    echo "Framewarden is uninstalled."
}

if [ $action = install ]; then install_files; else uninstall_files; fi
