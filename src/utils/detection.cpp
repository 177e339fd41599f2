#include "utils/detection.h"

#include <stdexcept>

#include "base/text.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/text.h"
#include "utils/app_files.h"

namespace utils {

namespace {

// Lower case into a reused buffer; plain ASCII, by far the most common, skips the Unicode tables.
void lower_into(std::string& out, std::string_view s) {
    if (!base::is_ascii(s)) {
        out = platform::utf8_lower(s);
        return;
    }
    out.assign(s);
    base::ascii_lower_in_place(out);
}

// The keywords to look for: each entry's text without Unicode blanks at its ends ("　直播伴侣　"
// with ideographic spaces is the keyword 直播伴侣), lower-cased, empty ones dropped. A single text
// or number stands for a list of one; null for none.
std::vector<std::string> normalise_keywords(const Json& keywords) {
    std::vector<const Json*> entries;
    if (const auto* list = keywords.get_if<JsonArray>()) {
        for (const Json& entry : *list) entries.push_back(&entry);
    } else if (keywords.is<std::string>() || keywords.is_number()) {
        entries.push_back(&keywords);
    } else if (!keywords.is<std::nullptr_t>()) {
        throw std::runtime_error("target_processes 不是列表: " + to_json_line(keywords));
    }
    std::vector<std::string> out;
    std::string lowered;
    for (const Json* entry : entries) {
        const std::string text = to_text(*entry);
        lower_into(lowered, base::strip_unicode_space(text));
        if (!lowered.empty()) out.push_back(lowered);
    }
    return out;
}

bool contains_any(std::string_view text, const std::vector<std::string>& keywords) {
    for (const std::string& k : keywords)
        if (text.find(k) != std::string_view::npos) return true;
    return false;
}

// This program and the streamers it launches never count as the partner application, even
// when the application folder's path holds a keyword.
const std::vector<std::string>& own_executables() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p{platform::executable_path()};
        if (EXE_PATH != p.front()) p.push_back(EXE_PATH);
        return p;
    }();
    return paths;
}

}  // namespace

bool partner_running(const Json& keywords, const Enumerators& look) {
    return is_process_running(keywords, look) || window_title_matches(keywords, look);
}

bool is_process_running(const Json& keywords, const Enumerators& look) {
    const std::vector<std::string> wanted = normalise_keywords(keywords);
    if (wanted.empty()) return false;
    const std::vector<std::string>& own = own_executables();
    std::string name, path;
    return look.processes([&](const platform::ProcessInfo& p) {
        for (const std::string& exe : own)
            if (platform::same_path(p.path, exe)) return false;
        lower_into(name, p.name);
        if (contains_any(name, wanted)) return true;
        lower_into(path, p.path);
        return contains_any(path, wanted);
    });
}

bool window_title_matches(const Json& keywords, const Enumerators& look) {
    try {
        const std::vector<std::string> wanted = normalise_keywords(keywords);
        if (wanted.empty()) return false;
        std::string lowered;
        for (const std::string& title : look.window_titles()) {
            lower_into(lowered, title);
            if (contains_any(lowered, wanted)) return true;
        }
        return false;
    } catch (const std::exception&) {
        // A desktop that cannot be asked shows no partner window.
        return false;
    }
}

}  // namespace utils
