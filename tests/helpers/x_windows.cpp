// A tiny X client for tests: creates the top-level windows its arguments describe, writes
// READY_FILE once the server has them, and stays until it is killed.
//
//   x_windows READY_FILE [--client-list INDEX,...] KIND:TITLE...
//
// KIND is one of
//   visible   mapped, _NET_WM_NAME (UTF-8) and WM_NAME
//   hidden    never mapped, both names set
//   untitled  mapped, no name at all
//   ctext     mapped, only WM_NAME, as COMPOUND_TEXT made by libX11 from the UTF-8 title
//   latin1    mapped, only WM_NAME, as STRING (the UTF-8 title converted to Latin-1)
//   iconic    unmapped with WM_STATE IconicState, as a window manager leaves a minimised window
// --client-list sets _NET_CLIENT_LIST on the root to the windows of the given (0-based)
// indices, as a window manager would.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8_to_latin1(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += s[i];
        } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
            out += static_cast<char>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
            ++i;
        }
    }
    return out;
}

void set_text(Display* d, Window w, const char* name, const char* type, const std::string& v) {
    XChangeProperty(d, w, XInternAtom(d, name, False), XInternAtom(d, type, False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                    static_cast<int>(v.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x_windows READY_FILE [--client-list I,..] KIND:TITLE...\n");
        return 2;
    }
    std::setlocale(LC_ALL, "C.UTF-8");
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x_windows: cannot open display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(d);
    std::vector<Window> windows;
    std::vector<long> client_list;
    bool client_list_given = false;

    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--client-list" && i + 1 < argc) {
            client_list_given = true;
            std::stringstream indices(argv[++i]);
            for (std::string index; std::getline(indices, index, ',');)
                client_list.push_back(static_cast<long>(std::stoul(index)));
            continue;
        }
        const auto colon = arg.find(':');
        const std::string kind = arg.substr(0, colon);
        const std::string title = colon == std::string::npos ? "" : arg.substr(colon + 1);
        const Window w = XCreateSimpleWindow(d, root, 0, 0, 40, 30, 0, 0, 0);
        if (kind == "visible" || kind == "hidden" || kind == "iconic") {
            set_text(d, w, "_NET_WM_NAME", "UTF8_STRING", title);
            set_text(d, w, "WM_NAME", "STRING", utf8_to_latin1(title));
        } else if (kind == "ctext") {
            char* list[] = {const_cast<char*>(title.c_str())};
            XTextProperty prop;
            if (Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &prop) != Success) {
                std::fprintf(stderr, "x_windows: cannot convert %s\n", title.c_str());
                return 1;
            }
            XSetWMName(d, w, &prop);
            XFree(prop.value);
        } else if (kind == "latin1") {
            set_text(d, w, "WM_NAME", "STRING", utf8_to_latin1(title));
        } else if (kind != "untitled") {
            std::fprintf(stderr, "x_windows: unknown kind %s\n", kind.c_str());
            return 2;
        }
        if (kind == "iconic") {
            const long state[2] = {IconicState, None};
            const Atom wm_state = XInternAtom(d, "WM_STATE", False);
            XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(state), 2);
        } else if (kind != "hidden") {
            XMapWindow(d, w);
        }
        windows.push_back(w);
    }
    if (client_list_given) {
        std::vector<long> ids;
        for (long index : client_list) ids.push_back(static_cast<long>(windows.at(index)));
        XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()),
                        static_cast<int>(ids.size()));
    }
    XSync(d, False);

    if (FILE* ready = std::fopen(argv[1], "w")) std::fclose(ready);
    for (;;) pause();
}
