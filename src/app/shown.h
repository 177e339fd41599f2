// What the tray's loop calls back, shielded from failures: the loop calls back from the toolkit,
// where an exception would end the process, so each callback logs what it could not do, as a
// menu action does, and returns normally. A menu text or check mark that fails keeps what it
// showed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace app {

// Runs `run`, logging whatever it throws.
void shielded(const std::function<void()>& run) noexcept;

// The failures of the menu's texts and check marks that are logged and not yet over. They are
// evaluated at every refresh, and a refresh follows every tick: a failure is logged once, even
// when several items meet it, until each of them has evaluated again.
using Failures = std::multiset<std::string>;

// Makes `now` the failure of one item that failed with `before` (empty: none), logging it when
// no other item has it.
void change_failure(Failures& failures, const std::string& before, const std::string& now);

// One menu text or check mark; while it fails the item keeps what it showed.
template <typename T>
class Shown {
  public:
    Shown(std::function<T()> evaluate, std::shared_ptr<Failures> failures)
        : _evaluate(std::move(evaluate)), _failures(std::move(failures)) {}

    T operator()() {
        try {
            _shown = _evaluate();
            _set_failure({});
        } catch (const std::exception& e) {
            _set_failure(e.what());
        } catch (...) {
            _set_failure("未知错误");
        }
        return _shown;
    }

  private:
    void _set_failure(const std::string& message) {
        change_failure(*_failures, _failure, message);
        _failure = message;
    }

    std::function<T()> _evaluate;
    std::shared_ptr<Failures> _failures;
    T _shown{};  // none keeps a label as it is
    std::string _failure;
};

// An item's text that never changes.
std::function<std::optional<std::string>()> fixed_text(std::string text);

// `evaluate` as a menu text or mark that keeps what it showed while it fails; see Shown.
template <typename T, typename F>
std::function<T()> shown(F evaluate, const std::shared_ptr<Failures>& failures) {
    auto item = std::make_shared<Shown<T>>(std::move(evaluate), failures);
    return [item] { return (*item)(); };
}

}  // namespace app
