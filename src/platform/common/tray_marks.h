// Which check and radio items of one menu show their mark, shared by the tray backends.
#pragma once

#include "platform/tray.h"

namespace platform::tray_marks {

// Asked for each item of one menu in order: whether its mark shows. A check item shows what it
// asks for; the radio items next to each other are a group, and only the first of a group that
// asks for its mark shows it.
class MarkShown {
  public:
    bool operator()(const TrayItem& item) {
        if (item.kind != TrayItem::Kind::radio) _group_marked = false;
        if (item.kind != TrayItem::Kind::check && item.kind != TrayItem::Kind::radio) return false;
        const bool asked = item.checked && item.checked();
        if (item.kind == TrayItem::Kind::check) return asked;
        const bool shown = asked && !_group_marked;
        _group_marked = _group_marked || shown;
        return shown;
    }

  private:
    bool _group_marked = false;
};

}  // namespace platform::tray_marks
