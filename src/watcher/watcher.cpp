#include "watcher/watcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "platform/camera_mode.h"
#include "platform/type_name.h"
#include "streamer/settings.h"
#include "utils/app_files.h"
#include "utils/detection.h"
#include "utils/watched_streamer.h"
#include "watcher/tick_rule.h"

// How the monitoring thread and the tray thread share the child.
//
// One mutex, _mutex, serialises every decision about the child: start_streamer, the first half
// of stop_streamer, and a tick's choice of branch together with that branch's change of `_child`
// (test and change under one hold, so a child started from the menu can never slip in between
// the test that the partner is gone and the clearing of `_child` that stops it). The mutex is never
// held while waiting: not over the detection, which runs before the branches, and not over the wait
// of up to STOP_GRACE + TERMINATE_GRACE that a stop spends on the child. A stop takes the child out
// of `_child` under the lock, sets _child_stopping, and waits with the lock released; until it has
// finished, any other start or stop returns at once (the child still counts as streaming, so there
// is never a second child and never one stopped twice), and a tick runs none of its branches. So
// the tray thread waits on the mutex only for a spawn or a file write at most, and waits for
// seconds only inside a stop it asked for itself; the one wait for another thread's stop is the
// final stop of run(), on the monitoring thread.

namespace watcher {

namespace {

constexpr double STOP_GRACE = 5.0;
constexpr double TERMINATE_GRACE = 3.0;
constexpr double MIN_TICK_INTERVAL = 0.5;
constexpr double MIN_HEARTBEAT_TIMEOUT = 10.0;

// Runs one step of a tick; an error leaving it carries where it arose, for the loop's trace.
template <typename F>
auto step(const char* where, F&& f) {
    try {
        return f();
    } catch (...) {
        std::throw_with_nested(std::runtime_error(where));
    }
}

// The error's own message for the first line, then one line per step it passed through, outer
// first, and its type on the last line. Lines end in CR LF like every entry of the log.
void log_loop_error(const std::exception_ptr& error) {
    std::vector<std::string> places;
    std::string message = "未知错误", type = "unknown exception";
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            if (nested && nested->nested_ptr()) {
                places.emplace_back(e.what());
                current = nested->nested_ptr();
                continue;
            }
            message = e.what();
            type = platform::type_name(typeid(e));
        } catch (...) {
        }
        break;
    }
    std::string trace;
    for (const std::string& place : places) trace += "\r\n  在 " + place;
    trace += "\r\n  " + type + ": " + message;
    spdlog::error("监控循环出错: {}{}", message, trace);
}

}  // namespace

Watcher::Watcher(utils::SharedConfig& cfg, StateCallback on_state_change, NoticeCallback on_notice)
    : _cfg(cfg), _on_state_change(std::move(on_state_change)), _on_notice(std::move(on_notice)) {}

// A child still running is killed and reaped by its handle.
Watcher::~Watcher() = default;

std::vector<std::string> Watcher::streamer_command() const {
    return {utils::EXE_PATH, "--streamer"};
}

double Watcher::_check_interval() {
    const utils::Json value = _cfg.get("check_interval");
    if (const std::optional<double> seconds = utils::number_as_double(value);
        seconds && std::isfinite(*seconds))
        return *seconds;
    if (!_interval_warned.exchange(true))
        spdlog::warn("check_interval 的值 {} 不是数字，使用默认值 {}", utils::to_json_line(value),
                     utils::DEFAULT_CHECK_INTERVAL);
    return utils::DEFAULT_CHECK_INTERVAL;
}

double Watcher::_heartbeat_timeout() {
    return std::max(MIN_HEARTBEAT_TIMEOUT, 3 * _check_interval());
}

bool Watcher::_running_locked() const {
    return _child && !platform::child_exit_code(*_child).has_value();
}

bool Watcher::streaming() const {
    std::lock_guard lock(_mutex);
    return _child_stopping || _running_locked();
}

bool Watcher::partner_active() const {
    return _partner_active.load();
}

void Watcher::_start_locked() {
    if (_child_stopping || _running_locked()) return;
    // The stop flag is ours from here until the child has gone: the child never removes it, so
    // a stop asked while it is still starting reaches it all the same.
    utils::clear_stop_flag();
    spdlog::info("检测到直播伴侣运行，启动虚拟摄像头推流");
    if (utils::stop_requested()) {
        spdlog::error("启动推流器失败: 无法删除停止信号 {}", utils::STOP_FLAG);
        _child.reset();
        return;
    }
    try {
        _child = platform::spawn_child(streamer_command(), utils::APP_DIR,
                                       {utils::watched_streamer_env()});
        _started = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
        spdlog::error("启动推流器失败: {}", e.what());
        _child.reset();
    }
}

void Watcher::start_streamer() {
    // Once the loop is asked to end, no new child: its final stop may already be behind it.
    if (_loop_end_asked()) return;
    std::lock_guard lock(_mutex);
    _backoff.end_wait();
    _start_locked();
}

platform::ChildHandle Watcher::_begin_child_stop_locked() {
    if (_child_stopping || !_child) return nullptr;
    _child_stopping = true;
    return std::move(_child);
}

void Watcher::_finish_child_stop(platform::ChildHandle child) {
    struct Finish {
        Watcher& w;
        platform::ChildHandle& child;
        ~Finish() {
            child.reset();  // reaps it; kills it first if an error cut the sequence short
            std::lock_guard lock(w._mutex);
            utils::clear_stop_flag();
            w._child_stopping = false;
            w._child_stopped.notify_all();
        }
    } finish{*this, child};

    spdlog::info("直播伴侣已退出，关停虚拟摄像头推流");
    bool flag_written = true;
    try {
        utils::request_stop_streamer();
    } catch (const std::exception& e) {
        // The camera must not go on streaming: end the child by force instead.
        spdlog::error("写入停止信号失败，强制结束推流器: {}", e.what());
        flag_written = false;
    }
    if (flag_written && platform::wait_child(*child, STOP_GRACE)) return;
    if (flag_written) spdlog::warn("推流器未在 {} 秒内退出，强制结束", STOP_GRACE);
    platform::terminate_child(*child);
    if (!platform::wait_child(*child, TERMINATE_GRACE)) platform::kill_child(*child);
}

void Watcher::stop_streamer() {
    std::unique_lock lock(_mutex);
    platform::ChildHandle child = _begin_child_stop_locked();
    lock.unlock();
    if (child) _finish_child_stop(std::move(child));
}

void Watcher::restart_streamer() {
    stop_streamer();
    start_streamer();
}

Watcher::Ended Watcher::_child_ended_locked() {
    const int code = platform::child_exit_code(*_child).value_or(-1);
    spdlog::warn("推流进程已退出，code={}", code);
    _child.reset();
    const double ran =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count();
    if (ran >= HEALTHY_RUN_SECONDS) _noticed.clear();
    _backoff.child_ended(ran, std::max(MIN_TICK_INTERVAL, _check_interval()),
                         std::chrono::steady_clock::now());
    return {code, _backoff.quick_ends()};
}

bool Watcher::_camera_held(const utils::Config& cfg) {
    try {
        const streamer::Settings settings = streamer::parse_settings(cfg);
        return platform::camera_held_elsewhere(settings.driver, settings.device);
    } catch (const streamer::InvalidSetting&) {  // no camera was asked for
        return false;
    }
}

void Watcher::_tell(const Notice& notice) {
    if (notice.cause == _noticed) return;
    _noticed = notice.cause;
    spdlog::warn("提示用户: {}", notice.text);
    if (!_on_notice) return;
    try {
        _on_notice(notice.text);
    } catch (const std::exception& e) {
        spdlog::error("显示通知失败: {}", e.what());
    }
}

void Watcher::_tick() {
    const utils::Config now = _cfg.snapshot();
    TickFacts facts;
    facts.partner_active = step("Watcher::tick: partner_active (检测直播伴侣)",
                                [&] { return utils::target_active(now); });
    _partner_active.store(facts.partner_active);
    facts.auto_start = utils::flag_on(now, "auto_start_streaming_when_partner_detected");
    facts.auto_stop = utils::flag_on(now, "stop_streaming_when_partner_gone");
    facts.heartbeat_age = utils::heartbeat_age();
    facts.heartbeat_timeout = _heartbeat_timeout();
    const std::optional<utils::FileStamp> config_stamp = utils::file_stamp(utils::CONFIG_PATH);

    platform::ChildHandle to_stop;
    TickAction action = TickAction::none;
    std::optional<Ended> ended;
    {
        std::lock_guard lock(_mutex);
        const auto clock_now = std::chrono::steady_clock::now();
        // A child that ended by itself is taken in first, once, whatever the tick does next.
        if (!_child_stopping && _child && !_running_locked()) ended = _child_ended_locked();
        facts.stop_under_way = _child_stopping;
        facts.running = _running_locked();
        facts.launch_held_back = !_backoff.may_launch(clock_now);
        facts.config_changed = config_stamp != _config_seen;
        facts.running_for = std::chrono::duration<double>(clock_now - _started).count();
        _config_seen = config_stamp;

        const TickDecision decision = decide_tick(facts);
        if (decision.end_launch_wait) _backoff.end_wait();
        action = decision.action;
        switch (action) {
            case TickAction::none:
                break;
            case TickAction::start:
                step("Watcher::tick: 启动推流器", [&] { _start_locked(); });
                break;
            case TickAction::restart:
                spdlog::warn("推流心跳超时({:.0f}s)，重启推流器", child_silence(facts).value_or(0));
                to_stop = _begin_child_stop_locked();
                break;
            case TickAction::stop:
                to_stop = _begin_child_stop_locked();
                break;
        }
    }
    if (ended) {
        // Judged by the file the child read, which a hand edit may have changed.
        const utils::Config read = utils::config_on_disk().value_or(now);
        const bool held = ended->code == streamer::CAMERA_FAILED && _camera_held(read);
        if (const auto notice = notice_for(ended->code, ended->quick_ends, read, held))
            _tell(*notice);
    }
    // A streamer that goes on may have a word for the user all the same.
    if (const std::optional<std::string> text = utils::take_notice())
        _tell({"streamer: " + *text, *text});
    if (to_stop) step("Watcher::tick: 停止推流器", [&] { _finish_child_stop(std::move(to_stop)); });
    if (action == TickAction::restart) step("Watcher::tick: 重启推流器", [&] { start_streamer(); });
    _notify();
}

void Watcher::_notify() {
    if (!_on_state_change) return;
    // The tray's refresh is best effort; its failure must not disturb monitoring.
    try {
        _on_state_change();
    } catch (const std::exception& e) {
        spdlog::error("菜单操作出错: {}", e.what());
    } catch (...) {
        spdlog::error("菜单操作出错: 未知错误");
    }
}

bool Watcher::_wait_loop_end(double seconds) {
    std::unique_lock lock(_loop_mutex);
    return _loop_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return _loop_ending; });
}

void Watcher::run() {
    const double interval = std::max(MIN_TICK_INTERVAL, _check_interval());
    while (!_wait_loop_end(0)) {
        try {
            _tick();
        } catch (...) {
            log_loop_error(std::current_exception());
        }
        if (_wait_loop_end(interval)) break;
    }
    try {
        step("Watcher::run: 退出前停止推流器", [&] {
            std::unique_lock lock(_mutex);
            _child_stopped.wait(lock, [&] { return !_child_stopping; });
            platform::ChildHandle child = _running_locked() ? _begin_child_stop_locked() : nullptr;
            lock.unlock();
            if (child) _finish_child_stop(std::move(child));
        });
    } catch (...) {
        log_loop_error(std::current_exception());
    }
}

bool Watcher::_loop_end_asked() {
    std::lock_guard lock(_loop_mutex);
    return _loop_ending;
}

void Watcher::end_loop() {
    {
        std::lock_guard lock(_loop_mutex);
        _loop_ending = true;
    }
    _loop_cv.notify_all();
}

}  // namespace watcher
