#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/common/tray_marks.h"
#include "platform/linux/tray_linux.h"

namespace platform {

namespace tray_linux {

namespace {

// The menu takes "_" as the mnemonic marker; dbusmenu exports labels inconsistently unless every
// label goes through the mnemonic path with underscores doubled.
std::string mnemonic_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

void set_label(Entry& entry, const std::string& label) {
    if (entry.label == label) return;
    entry.label = label;
    gtk_menu_item_set_label(GTK_MENU_ITEM(entry.widget), mnemonic_escaped(label).c_str());
}

// set_active emits "activate" when the state changes, which would run the action again.
void show_mark(Entry& entry, bool checked) {
    auto* check = GTK_CHECK_MENU_ITEM(entry.widget);
    if (gtk_check_menu_item_get_active(check) == (checked ? TRUE : FALSE)) return;
    g_signal_handler_block(entry.widget, entry.activate_handler);
    gtk_check_menu_item_set_active(check, checked ? TRUE : FALSE);
    g_signal_handler_unblock(entry.widget, entry.activate_handler);
}

// The marks of one menu's check and radio items, then those of its submenus.
void sync_marks(Entries& entries) {
    tray_marks::MarkShown mark_shown;
    for (auto& entry : entries) {
        const bool shown = mark_shown(entry->item);
        if (entry->item.kind == TrayItem::Kind::submenu) sync_marks(entry->children);
        if (entry->item.kind == TrayItem::Kind::check || entry->item.kind == TrayItem::Kind::radio)
            show_mark(*entry, shown);
    }
}

std::unique_ptr<Entry> make_entry(Tray& tray, TrayItem item);

bool same_kinds(const Entries& entries, const std::vector<TrayItem>& items) {
    return std::equal(
        entries.begin(), entries.end(), items.begin(), items.end(),
        [](const auto& entry, const TrayItem& item) { return entry->item.kind == item.kind; });
}

void update_entries(Entries& entries);

// A submenu's items asked again: the same kinds in the same order keep their widgets (a host
// that shows the menu sees new labels and marks), any other list replaces them (the host sees a
// new layout). Never while an action runs: the entry of the running action must stay.
void update_submenu(Entry& entry) {
    Tray& tray = *entry.tray;
    if (tray.busy || !entry.item.items) return;
    std::vector<TrayItem> items = entry.item.items();
    if (same_kinds(entry.children, items)) {
        for (size_t i = 0; i < items.size(); ++i) entry.children[i]->item = std::move(items[i]);
    } else {
        // Destroying a widget takes it out of the menu and of the exported layout.
        for (auto& child : entry.children) gtk_widget_destroy(child->widget);
        entry.children.clear();
        for (TrayItem& item : items) {
            entry.children.push_back(make_entry(tray, std::move(item)));
            gtk_menu_shell_append(GTK_MENU_SHELL(entry.submenu), entry.children.back()->widget);
        }
    }
    update_entries(entry.children);
}

void update_entries(Entries& entries) {
    for (auto& entry : entries) {
        if (entry->item.kind == TrayItem::Kind::separator) continue;
        if (entry->item.text) {
            if (auto text = entry->item.text()) set_label(*entry, *text);
        }
        if (entry->item.kind == TrayItem::Kind::submenu) update_submenu(*entry);
    }
    sync_marks(entries);
}

// While an action runs, only the items that may cut in are offered, and the submenus that hold
// one. True when one of `entries` is offered.
bool offer_items(Tray& tray, Entries& entries) {
    bool any = false;
    for (auto& entry : entries) {
        const TrayItem& item = entry->item;
        if (item.kind == TrayItem::Kind::separator) continue;
        const bool offered = item.kind == TrayItem::Kind::submenu
                                 ? offer_items(tray, entry->children)
                                 : item.action && (!tray.busy || item.while_busy);
        gtk_widget_set_sensitive(entry->widget, offered ? TRUE : FALSE);
        any = any || offered;
    }
    return any;
}

void on_activate(GtkMenuItem*, gpointer data) {
    Entry& entry = *static_cast<Entry*>(data);
    Tray& tray = *entry.tray;
    // A submenu is activated as it opens (a host's AboutToShow comes as that too): its items
    // are asked again then.
    if (entry.item.kind == TrayItem::Kind::submenu) {
        if (!tray.end_requested) {
            if (!tray.busy && entry.item.opened) entry.item.opened();
            update_submenu(entry);
            offer_items(tray, tray.entries);
        }
        return;
    }
    // Nested loops (a dialog, a wait for the streamer) still deliver clicks; actions run one at
    // a time, except those that are meant to cut in. The action is a copy: the entry's item
    // may be replaced while it runs nested.
    if (!tray.end_requested && entry.item.action) {
        const std::function<void()> action = entry.item.action;
        if (!tray.busy) {
            tray.busy = true;
            offer_items(tray, tray.entries);
            action();
            tray.busy = false;
            offer_items(tray, tray.entries);
        } else if (entry.item.while_busy) {
            action();
        }
    }
    // Activation toggled the mark by itself; every mark shows the real state again, that of
    // the other items of a radio group with it.
    sync_marks(tray.entries);
}

gboolean on_refresh(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    {
        std::lock_guard lock(tray.refresh_mutex);
        tray.pending_refresh = 0;
    }
    update_entries(tray.entries);
    offer_items(tray, tray.entries);
    return G_SOURCE_REMOVE;
}

std::unique_ptr<Entry> make_entry(Tray& tray, TrayItem item) {
    auto entry = std::make_unique<Entry>();
    entry->tray = &tray;
    entry->item = std::move(item);
    switch (entry->item.kind) {
        case TrayItem::Kind::separator:
            entry->widget = gtk_separator_menu_item_new();
            break;
        case TrayItem::Kind::check:
        case TrayItem::Kind::radio:
            entry->widget = gtk_check_menu_item_new_with_mnemonic("");
            // Before the item is in a menu: dbusmenu reads the toggle type once, as it comes.
            gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry->widget),
                                                  entry->item.kind == TrayItem::Kind::radio);
            break;
        case TrayItem::Kind::normal:
        case TrayItem::Kind::submenu:
            entry->widget = gtk_menu_item_new_with_mnemonic("");
            break;
    }
    if (entry->item.kind == TrayItem::Kind::submenu) {
        entry->submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry->widget), entry->submenu);
    }
    if (entry->item.kind != TrayItem::Kind::separator) {
        gtk_widget_set_sensitive(entry->widget, entry->item.action ? TRUE : FALSE);
        entry->activate_handler =
            g_signal_connect(entry->widget, "activate", G_CALLBACK(on_activate), entry.get());
    }
    // Shown before it is in a menu, as dbusmenu exports what it sees then.
    gtk_widget_show(entry->widget);
    return entry;
}

}  // namespace

void build_menu(Tray& tray) {
    tray.menu = gtk_menu_new();
    g_object_ref_sink(tray.menu);
    for (const TrayItem& item : tray.spec.items) {
        tray.entries.push_back(make_entry(tray, item));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), tray.entries.back()->widget);
    }
    update_entries(tray.entries);
    offer_items(tray, tray.entries);
    gtk_widget_show_all(tray.menu);
}

}  // namespace tray_linux

void refresh_tray(Tray& tray) {
    std::lock_guard lock(tray.refresh_mutex);
    if (!tray.accepting_refresh || tray.pending_refresh) return;
    tray.pending_refresh = g_idle_add(tray_linux::on_refresh, &tray);
}

}  // namespace platform
