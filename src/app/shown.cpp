/*
 * Keeps tray callbacks from throwing into the toolkit, and tracks menu failures so each message is
 * logged once while any item still has it.
 */
#include "app/shown.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace app {

namespace {

constexpr const char* ACTION_FAILED = "菜单操作出错: {}";

}  // namespace

void shielded(const std::function<void()>& run) noexcept {
    try {
        run();
    } catch (const std::exception& e) {
        spdlog::error(ACTION_FAILED, e.what());
    } catch (...) {
        spdlog::error(ACTION_FAILED, "未知错误");
    }
}

void change_failure(Failures& failures, const std::string& before, const std::string& now) {
    if (now == before) return;
    // Erasing through find removes one copy only, because the multiset holds one entry for each
    // item that has this failure.
    if (!before.empty()) failures.erase(failures.find(before));
    if (now.empty()) return;
    // Logs only when no other item has this message already, so two items that fail alike log it
    // once.
    if (!failures.contains(now)) spdlog::error(ACTION_FAILED, now);
    failures.insert(now);
}

std::function<std::optional<std::string>()> fixed_text(std::string text) {
    // The text is moved into the lambda, which returns it on every call.
    return [text = std::move(text)]() -> std::optional<std::string> { return text; };
}

}  // namespace app
