#include "watcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "platform/camera_mode.h"
#include "streamer_settings.h"

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#endif

// How the monitoring thread and the tray thread share the child.
//
// One mutex, _mutex, serialises every decision about the child: start_streamer, the first half
// of stop_streamer, and a tick's choice of branch together with that branch's change of `proc`
// (test and change under one hold, so a child started from the menu can never slip in between
// branch 3's test and its clearing of `proc`). The mutex is never held while waiting: not over
// the detection, which runs before the branches, and not over the up to 8 s that a stop waits
// for the child. A stop takes the child out of `proc` under the lock, sets _stopping, and waits
// with the lock released; until it has finished, any other start or stop returns at once (the
// child still counts as streaming, so there is never a second child and never one stopped
// twice), and a tick runs none of its branches. So the tray thread waits on the mutex only for
// a spawn or a file write at most, and waits for seconds only inside a stop it asked for itself;
// the one wait for another thread's stop is the final stop of run(), on the monitoring thread.

namespace watcher {

namespace {

constexpr double STOP_GRACE = 5.0;
constexpr double TERMINATE_GRACE = 3.0;
constexpr double DEFAULT_CHECK_INTERVAL = 2.0;
constexpr double MIN_TICK_INTERVAL = 0.5;
constexpr double MIN_HEARTBEAT_TIMEOUT = 10.0;

std::string type_name(const std::type_info& type) {
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
#endif
    return type.name();
}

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
            type = type_name(typeid(e));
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
    : cfg(cfg), on_state_change(std::move(on_state_change)), on_notice(std::move(on_notice)) {}

// A child still running is killed and reaped by its handle.
Watcher::~Watcher() = default;

std::vector<std::string> Watcher::_streamer_cmd() const {
    return {utils::EXE_PATH, "--streamer"};
}

double Watcher::_check_interval() {
    const utils::Json value = cfg.get("check_interval");
    double seconds = std::nan("");
    if (const auto* i = value.get_if<std::int64_t>()) seconds = static_cast<double>(*i);
    if (const auto* u = value.get_if<std::uint64_t>()) seconds = static_cast<double>(*u);
    if (const auto* d = value.get_if<double>()) seconds = *d;
    if (std::isfinite(seconds)) return seconds;
    if (!_interval_warned.exchange(true))
        spdlog::warn("check_interval 的值 {} 不是数字，使用默认值 2", utils::to_json_line(value));
    return DEFAULT_CHECK_INTERVAL;
}

double Watcher::_heartbeat_timeout() {
    return std::max(MIN_HEARTBEAT_TIMEOUT, 3 * _check_interval());
}

bool Watcher::_running_locked() const {
    return proc && !platform::child_exit_code(*proc).has_value();
}

bool Watcher::streaming() const {
    std::lock_guard lock(_mutex);
    return _stopping || _running_locked();
}

bool Watcher::partner_active() const {
    return utils::target_active(cfg.snapshot());
}

void Watcher::_start_locked() {
    if (_stopping || _running_locked()) return;
    // The stop flag is ours from here until the child has gone: the child never removes it, so
    // a stop asked while it is still starting reaches it all the same.
    utils::clear_stop_flag();
    spdlog::info("检测到直播伴侣运行，启动虚拟摄像头推流");
    if (utils::stop_requested()) {
        spdlog::error("启动推流器失败: 无法删除停止信号 {}", utils::STOP_FLAG);
        proc.reset();
        return;
    }
    try {
        proc =
            platform::spawn_child(_streamer_cmd(), utils::APP_DIR, {utils::watched_streamer_env()});
        _started = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
        spdlog::error("启动推流器失败: {}", e.what());
        proc.reset();
    }
}

void Watcher::start_streamer() {
    // Once the loop is asked to end, no new child: its final stop may already be behind it.
    if (_stop_asked()) return;
    std::lock_guard lock(_mutex);
    _backoff.end_wait();
    _start_locked();
}

platform::ChildHandle Watcher::_begin_stop_locked() {
    if (_stopping || !proc) return nullptr;
    _stopping = true;
    return std::move(proc);
}

void Watcher::_finish_stop(platform::ChildHandle child) {
    struct Finish {
        Watcher& w;
        platform::ChildHandle& child;
        ~Finish() {
            child.reset();  // reaps it; kills it first if an error cut the sequence short
            std::lock_guard lock(w._mutex);
            utils::clear_stop_flag();
            w._stopping = false;
            w._stop_finished.notify_all();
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
    if (flag_written) spdlog::warn("推流器未在 5 秒内退出，强制结束");
    platform::terminate_child(*child);
    if (!platform::wait_child(*child, TERMINATE_GRACE)) platform::kill_child(*child);
}

void Watcher::stop_streamer() {
    std::unique_lock lock(_mutex);
    platform::ChildHandle child = _begin_stop_locked();
    lock.unlock();
    if (child) _finish_stop(std::move(child));
}

void Watcher::restart_streamer() {
    stop_streamer();
    start_streamer();
}

Watcher::Ended Watcher::_child_ended_locked() {
    const int code = platform::child_exit_code(*proc).value_or(-1);
    spdlog::warn("推流进程已退出，code={}", code);
    proc.reset();
    const double ran =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count();
    if (ran >= relaunch::HEALTHY_RUN_SECONDS) _noticed.clear();
    _backoff.child_ended(ran, std::max(MIN_TICK_INTERVAL, _check_interval()),
                         std::chrono::steady_clock::now());
    return {code, _backoff.quick_ends()};
}

bool Watcher::_camera_held(const utils::Config& cfg) {
    try {
        return platform::camera_held_elsewhere(streamer::_pick_backend(cfg),
                                               streamer::_device(cfg));
    } catch (const streamer::InvalidSetting&) {  // no camera was asked for
        return false;
    }
}

void Watcher::_tell(const relaunch::Notice& notice) {
    if (notice.cause == _noticed) return;
    _noticed = notice.cause;
    spdlog::warn("提示用户: {}", notice.text);
    if (!on_notice) return;
    try {
        on_notice(notice.text);
    } catch (const std::exception& e) {
        spdlog::error("显示通知失败: {}", e.what());
    }
}

void Watcher::tick() {
    const utils::Config now = cfg.snapshot();
    const bool active = step("Watcher::tick: partner_active (检测直播伴侣)",
                             [&] { return utils::target_active(now); });
    const bool auto_start = utils::flag_on(now, "auto_start_streaming_when_partner_detected");
    const bool auto_stop = utils::flag_on(now, "stop_streaming_when_partner_gone");
    const std::optional<utils::FileStamp> config_stamp = utils::file_stamp(utils::CONFIG_PATH);

    platform::ChildHandle to_stop;
    bool restart = false;
    std::optional<Ended> ended;
    {
        std::lock_guard lock(_mutex);
        // A child that ended by itself is taken in first, once, whatever the tick does next.
        if (!_stopping && proc && !_running_locked()) ended = _child_ended_locked();
        // What may mend a failure ends the wait for the next try: new settings, or the partner
        // application gone (its return is tried at once).
        if (config_stamp != _config_seen || !active) _backoff.end_wait();
        _config_seen = config_stamp;
        // While another thread stops the child, that stop decides; the next tick looks again.
        if (_stopping) {
        } else if (active && !_running_locked() && auto_start) {
            if (_backoff.may_launch(std::chrono::steady_clock::now()))
                step("Watcher::tick: 分支 1 (启动推流器)", [&] { _start_locked(); });
        } else if (!active && _running_locked() && auto_stop) {
            to_stop = _begin_stop_locked();
        } else if (_running_locked()) {
            // A new child is not judged by an older run's heartbeat: age counts from the later
            // of the heartbeat and the child's start. No heartbeat file never restarts.
            if (const auto heartbeat = utils::heartbeat_age()) {
                const double since_start =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - _started)
                        .count();
                const double age = std::min(*heartbeat, since_start);
                if (age > _heartbeat_timeout()) {
                    spdlog::warn("推流心跳超时({:.0f}s)，重启推流器", age);
                    to_stop = _begin_stop_locked();
                    restart = true;
                }
            }
        }
    }
    if (ended) {
        // Judged by the file the child read, which a hand edit may have changed.
        const utils::Config read = utils::config_on_disk().value_or(now);
        const bool held = ended->code == streamer::CAMERA_FAILED && _camera_held(read);
        if (const auto notice = relaunch::notice_for(ended->code, ended->quick_ends, read, held))
            _tell(*notice);
    }
    if (to_stop) step("Watcher::tick: 停止推流器", [&] { _finish_stop(std::move(to_stop)); });
    if (restart) step("Watcher::tick: 重启推流器", [&] { start_streamer(); });
    _notify();
}

void Watcher::_notify() {
    if (!on_state_change) return;
    // The tray's refresh is best effort; its failure must not disturb monitoring.
    try {
        on_state_change(streaming());
    } catch (const std::exception& e) {
        spdlog::error("菜单操作出错: {}", e.what());
    } catch (...) {
        spdlog::error("菜单操作出错: 未知错误");
    }
}

bool Watcher::_wait_stop_event(double seconds) {
    std::unique_lock lock(_event_mutex);
    return _event_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return _stop_event; });
}

void Watcher::run() {
    const double interval = std::max(MIN_TICK_INTERVAL, _check_interval());
    while (!_wait_stop_event(0)) {
        try {
            tick();
        } catch (...) {
            log_loop_error(std::current_exception());
        }
        if (_wait_stop_event(interval)) break;
    }
    try {
        step("Watcher::run: 退出前停止推流器", [&] {
            std::unique_lock lock(_mutex);
            _stop_finished.wait(lock, [&] { return !_stopping; });
            platform::ChildHandle child = _running_locked() ? _begin_stop_locked() : nullptr;
            lock.unlock();
            if (child) _finish_stop(std::move(child));
        });
    } catch (...) {
        log_loop_error(std::current_exception());
    }
}

bool Watcher::_stop_asked() {
    std::lock_guard lock(_event_mutex);
    return _stop_event;
}

void Watcher::stop() {
    {
        std::lock_guard lock(_event_mutex);
        _stop_event = true;
    }
    _event_cv.notify_all();
}

}  // namespace watcher
