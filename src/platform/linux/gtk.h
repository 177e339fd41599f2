// GTK brought up for the tray and the file dialog (Linux only; used by tray.cpp and dialog.cpp).
#pragma once

namespace platform::gtk {

// Initialises GTK on its first call; later calls return at once. Throws std::runtime_error when
// no display can be opened. The tray's thread, which is the main thread.
void init();

}  // namespace platform::gtk
