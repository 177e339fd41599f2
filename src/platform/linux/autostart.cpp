#include "platform/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/posix.h"

namespace platform {

namespace {

// Characters that make the Desktop Entry spec want an Exec argument quoted.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

std::string quoted_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(RESERVED) == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The key file's own escapes, which a reader undoes before it unquotes.
std::string string_escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Read afresh each time: GLib's g_get_user_config_dir() keeps the first answer for good.
std::string autostart_dir() {
    const char* config = g_getenv("XDG_CONFIG_HOME");
    // The XDG base directory spec ignores a relative or empty path.
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    return std::string(g_get_home_dir()) + "/.config/autostart";
}

}  // namespace

std::string autostart_command(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) throw std::invalid_argument("no program to start");
    std::string exec;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // GLib's own rule, which the key file it is read with holds it to.
        if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr))
            throw std::invalid_argument("not UTF-8 text: " + arg);
        for (unsigned char c : arg) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                throw std::invalid_argument("control character in: " + arg);
        }
        // GLib refuses an entry whose program holds "%%" and mangles a bare "%"; "%" in a
        // quoted argument is a field code, which quotes may not hold.
        if (arg.find('%') != std::string::npos)
            throw std::invalid_argument("\"%\" cannot be kept in an autostart entry: " + arg);
        if (i == 0 && arg.find('=') != std::string::npos)
            throw std::invalid_argument("\"=\" cannot be kept in an autostart program path: " +
                                        arg);
        if (i) exec += ' ';
        exec += quoted_argument(arg);
    }
    return string_escaped(exec);
}

std::string autostart_entry_path(const std::string& name) {
    return (std::filesystem::path(autostart_dir()) / (name + ".desktop")).string();
}

std::optional<std::string> autostart_entry_file(const std::string& name) {
    return autostart_entry_path(name);
}

bool autostart_enabled(const std::string& name) {
    // Like the Run key opened for writing: an entry the user cannot change reads as off.
    return ::access(autostart_entry_path(name).c_str(), F_OK) == 0 &&
           ::access(autostart_dir().c_str(), W_OK) == 0;
}

void enable_autostart(const std::string& name, const std::string& command) {
    const std::string dir = autostart_dir();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) posix::throw_errno(dir);
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.5\n"
        "Name=" +
        name +
        "\n"
        "Exec=" +
        command +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    write_file_atomically(autostart_entry_path(name), entry);
}

void disable_autostart(const std::string& name) {
    const std::string path = autostart_entry_path(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(path);
}

}  // namespace platform
