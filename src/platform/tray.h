// The notification-area icon with its pop-up menu, and the loop that serves it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "platform/owned.h"

namespace platform {

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes per pixel, no padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The image resampled to width x height by area averaging: each pixel is the mean of the source
// area it covers, colours weighted by their alpha, so that transparent pixels lend no colour to
// an edge. For the exact icon sizes a desktop asks for. Throws std::invalid_argument for a size
// below 1 or an image whose pixels do not match its size. Any thread.
RgbaImage scale_image(const RgbaImage& image, int width, int height);

// One entry of the menu. Callbacks run on the tray thread and must not throw.
struct TrayItem {
    // radio: a check mark drawn as a choice of one; the radio items next to each other in one
    // menu are a group, and only the first of a group whose mark is asked for shows it.
    // submenu: an entry that opens `items`.
    enum class Kind { normal, check, radio, separator, submenu };
    Kind kind = Kind::normal;
    // The label, asked at creation and at every refresh; none keeps the label shown.
    std::function<std::optional<std::string>()> text;
    // Whether the mark shows (check and radio items), asked like the text.
    std::function<bool()> checked;
    // Runs when the item is chosen; an item without an action is shown disabled (a submenu is
    // offered while one of its items is).
    std::function<void()> action;
    // Chosen while another action is still running: true runs this action at once, nested in
    // the running one (so it must not wait for what that one holds); false drops the click.
    bool while_busy = false;
    // A submenu's items, asked when the menu is made, at every refresh and whenever the submenu
    // is opened, so that a list that changes (devices present now) is shown as it is then.
    // While an action runs the items shown stay as they are. Must be quick.
    std::function<std::vector<TrayItem>()> items = {};
    // A submenu's: runs as the submenu is opened (on Windows, as the menu is), before its items
    // are asked, and not at a refresh: where a list is read afresh that takes a moment to read
    // (the devices present). Never while an action runs. Must not throw.
    std::function<void()> opened = {};
};

// How long a desktop's tray host may take to accept the icon: long enough for a panel that
// starts beside the program at logon.
inline constexpr int NO_TRAY_HOST_GRACE_SECONDS = 5;

// What went away under the icon: the desktop's display, its session bus, or the terminal or
// session that the program hung from (SIGHUP).
enum class DesktopLoss { display, session_bus, hangup };

struct TrayIconSpec {
    std::string id;
    RgbaImage image;
    std::string title;  // what the desktop shows on hover
    std::vector<TrayItem> items;
    // Runs instead of a menu action when the session asks the program to end (SIGTERM, SIGINT,
    // logout); expected to end the loop.
    std::function<void()> on_terminate;
    // Runs instead of a menu action, once, when the desktop goes away under the icon (Linux);
    // expected to end the loop. The loop keeps serving until then.
    std::function<void(DesktopLoss)> on_desktop_gone;
    // Runs once when no tray host has taken the icon NO_TRAY_HOST_GRACE_SECONDS after the loop
    // started.
    std::function<void()> on_no_host;
};

struct Tray;
using TrayPtr = Owned<Tray>;

// Creates and shows the icon with its menu; the calling thread becomes the tray thread. The
// session's requests to end are taken first (on Linux those held back by
// hold_termination_requests too) and served by on_terminate once the loop runs. Throws
// std::runtime_error when there is no display or the icon cannot be made.
TrayPtr create_tray(TrayIconSpec spec);

// Serves the menu until end_tray_loop(). A click that comes while an action is still running
// (an action may run a nested loop, e.g. a dialog) is dropped unless its item runs while busy.
// Tray thread.
void run_tray_loop(Tray& tray);

// Makes run_tray_loop() return once the running action has returned. Tray thread.
void end_tray_loop(Tray& tray);

// Takes the icon off the desktop for good, at once (a restarted shell does not bring it back);
// the loop goes on serving until end_tray_loop(). Tray thread.
void hide_tray(Tray& tray);

// Asks for every text, check mark and submenu to be evaluated afresh on the tray thread. Never
// blocks, never throws; ignored once the loop has ended. Any thread, while the tray exists.
void refresh_tray(Tray& tray);

// Shows a short message from the icon in the desktop's own way (a notification bubble), without
// waiting for it; nothing when the desktop has no such service. Never blocks, never throws;
// ignored once the loop has ended. Any thread, while the tray exists.
void show_notice(Tray& tray, const std::string& title, const std::string& text);

// Brings up the tray toolkit (display, indicator library) without showing an icon. Throws
// std::runtime_error. Main thread.
void probe_tray();

}  // namespace platform
