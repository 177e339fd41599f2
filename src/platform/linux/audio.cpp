// The sound device on Linux: the sound server's own client library (libpulse), which PulseAudio
// and PipeWire's PulseAudio server both speak; the virtual microphone is a null sink and a source
// that records its monitor.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto CONNECT_TIMEOUT = 5s;
constexpr auto OPERATION_TIMEOUT = 5s;
// What the stream asks the server to hold: short, so a frame written now is heard soon and a
// stop drops little, yet long enough to ride over a busy machine's scheduling.
constexpr auto TARGET_LATENCY = 100ms;
// How much the server asks for at a time: each request wakes the program's two sound threads a
// few times, which costs more than decoding the sound, so it asks for a good part of the buffer.
constexpr auto REQUEST_SIZE = 40ms;

const char* const MIC_SINK = "framewarden_virtual_mic_sink";
const char* const MIC_SOURCE = "framewarden_virtual_mic";
const char* const MIC_DESCRIPTION = "Framewarden";
const char* const MIC_SINK_DESCRIPTION = "Framewarden (virtual microphone input)";

// A connection to the server with its own thread. Every wait is bounded: the waiter sleeps on a
// condition variable the callbacks signal, with the server's lock released.
class Connection {
  public:
    explicit Connection(const char* client_name) {
        _loop = pa_threaded_mainloop_new();
        if (!_loop) throw std::bad_alloc();
        _context = pa_context_new(pa_threaded_mainloop_get_api(_loop), client_name);
        if (!_context) {
            pa_threaded_mainloop_free(_loop);
            throw std::bad_alloc();
        }
        pa_context_set_state_callback(_context, &Connection::on_change, this);
        if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            const std::string error = pa_strerror(pa_context_errno(_context));
            pa_context_unref(_context);
            pa_threaded_mainloop_free(_loop);
            throw std::runtime_error("cannot connect to the sound server: " + error);
        }
        if (pa_threaded_mainloop_start(_loop) < 0) {
            pa_context_unref(_context);
            pa_threaded_mainloop_free(_loop);
            throw std::runtime_error("cannot start the sound server's client thread");
        }
        Lock lock(*this);
        const bool settled = wait(CONNECT_TIMEOUT, [this] {
            const pa_context_state_t state = pa_context_get_state(_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(_context) != PA_CONTEXT_READY) {
            const std::string error =
                settled ? pa_strerror(pa_context_errno(_context)) : std::string("no answer");
            lock.release();
            _shut_down();
            throw std::runtime_error("cannot connect to the sound server: " + error);
        }
    }

    ~Connection() { _shut_down(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() const { return _context; }
    pa_threaded_mainloop* loop() const { return _loop; }

    // Holds the server's lock: every call into the library but the loop's own is made under it.
    class Lock {
      public:
        explicit Lock(Connection& c) : _c(&c) { pa_threaded_mainloop_lock(c._loop); }
        ~Lock() { release(); }
        void release() {
            if (_c) pa_threaded_mainloop_unlock(_c->_loop);
            _c = nullptr;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        Connection* _c;
    };

    // With the lock held: waits until `done` holds or `timeout` passes; true when it holds.
    template <typename Predicate>
    bool wait(std::chrono::steady_clock::duration timeout, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            std::unique_lock signals(_signal_lock);
            const unsigned seen = _signals;
            pa_threaded_mainloop_unlock(_loop);
            const bool signalled =
                _signalled.wait_until(signals, deadline, [&] { return _signals != seen; });
            signals.unlock();
            pa_threaded_mainloop_lock(_loop);
            if (!signalled && !done()) return false;
        }
        return true;
    }

    // Called by callbacks on the loop's thread: wakes a waiter.
    void signal() {
        std::lock_guard signals(_signal_lock);
        ++_signals;
        _signalled.notify_all();
    }

    static void on_change(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

    bool good() const { return pa_context_get_state(_context) == PA_CONTEXT_READY; }

    std::string error() const { return pa_strerror(pa_context_errno(_context)); }

    // With the lock held: waits for an operation to finish, then drops it. False when it did not
    // in time (it is cancelled) or the connection failed.
    bool finish(pa_operation* operation) {
        if (!operation) return false;
        const bool done = wait(OPERATION_TIMEOUT, [&] {
            return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !good();
        });
        const bool ok = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return ok;
    }

  private:
    void _shut_down() {
        if (!_loop) return;
        pa_threaded_mainloop_lock(_loop);
        pa_context_set_state_callback(_context, nullptr, nullptr);
        pa_context_disconnect(_context);
        pa_context_unref(_context);
        pa_threaded_mainloop_unlock(_loop);
        pa_threaded_mainloop_stop(_loop);
        pa_threaded_mainloop_free(_loop);
        _loop = nullptr;
    }

    pa_threaded_mainloop* _loop = nullptr;
    pa_context* _context = nullptr;
    std::mutex _signal_lock;
    std::condition_variable _signalled;
    unsigned _signals = 0;
};

// A list operation's results, gathered by its callback.
template <typename Info>
struct Gathered {
    Connection* connection;
    std::function<void(const Info&)> take;
};

template <typename Info>
void gather(pa_context*, const Info* info, int eol, void* data) {
    auto* gathered = static_cast<Gathered<Info>*>(data);
    if (!eol && info) gathered->take(*info);
    gathered->connection->signal();
}

void on_success(pa_context*, int, void* data) {
    static_cast<Connection*>(data)->signal();
}

void on_success_stream(pa_stream*, int, void* data) {
    static_cast<Connection*>(data)->signal();
}

std::vector<AudioDevice> sinks(Connection& c) {
    std::vector<AudioDevice> found;
    Gathered<pa_sink_info> gathered{
        &c, [&](const pa_sink_info& info) {
            found.push_back({info.name ? info.name : "", info.description ? info.description : ""});
        }};
    if (!c.finish(pa_context_get_sink_info_list(c.context(), &gather<pa_sink_info>, &gathered)))
        throw std::runtime_error("cannot list the sound server's outputs: " + c.error());
    return found;
}

struct Module {
    std::uint32_t index;
    std::string name, argument;
};

std::vector<Module> modules(Connection& c) {
    std::vector<Module> found;
    Gathered<pa_module_info> gathered{&c, [&](const pa_module_info& info) {
                                          found.push_back({info.index, info.name ? info.name : "",
                                                           info.argument ? info.argument : ""});
                                      }};
    if (!c.finish(pa_context_get_module_info_list(c.context(), &gather<pa_module_info>, &gathered)))
        throw std::runtime_error("cannot list the sound server's modules: " + c.error());
    return found;
}

bool has_source(Connection& c, const char* name) {
    bool found = false;
    Gathered<pa_source_info> gathered{&c, [&](const pa_source_info&) { found = true; }};
    // An unknown name ends the operation with an error: not found.
    c.finish(
        pa_context_get_source_info_by_name(c.context(), name, &gather<pa_source_info>, &gathered));
    return found;
}

bool has_sink(Connection& c, const char* name) {
    bool found = false;
    Gathered<pa_sink_info> gathered{&c, [&](const pa_sink_info&) { found = true; }};
    c.finish(pa_context_get_sink_info_by_name(c.context(), name, &gather<pa_sink_info>, &gathered));
    return found;
}

struct Loaded {
    Connection* connection;
    bool answered = false;
};

void on_loaded(pa_context*, std::uint32_t, void* data) {
    auto* loaded = static_cast<Loaded*>(data);
    loaded->answered = true;
    loaded->connection->signal();
}

// Loads a module; a refusal is no error here, for the caller looks at what is there afterwards
// (another process may have made the same device at the same moment).
void load_module(Connection& c, const char* name, const std::string& argument) {
    Loaded loaded{&c};
    c.finish(pa_context_load_module(c.context(), name, argument.c_str(), &on_loaded, &loaded));
}

// Whether a module's argument names `key`=`value` as a whole word.
bool names(const std::string& argument, const std::string& key, const std::string& value) {
    const std::string wanted = key + "=" + value;
    for (std::size_t at = argument.find(wanted); at != std::string::npos;
         at = argument.find(wanted, at + 1)) {
        const std::size_t end = at + wanted.size();
        const bool starts = at == 0 || argument[at - 1] == ' ';
        const bool ends = end == argument.size() || argument[end] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

// ---- Playback ---------------------------------------------------------------------------------

struct AudioOutput {
    Connection connection{"Framewarden"};
    pa_stream* stream = nullptr;
    AudioFormat format;
    std::string device;
    std::size_t frame_bytes = 0;
    std::size_t request_frames = 0;  // what the server asks for at a time, as it granted
    // Where the next frame written goes on the stream's timeline, and the server's write index:
    // behind it after the device ran dry, by the silence it played. Every write says exactly
    // where it goes (a seek relative to the write index), so the two are always known: a seek
    // to the read index would land wherever the server's index had got to by then.
    std::int64_t written = 0;
    std::int64_t server_written = 0;
    // The timing request under way: asked for without waiting, so that a server slow to answer
    // (a busy machine's) never holds up the writes.
    pa_operation* timing_request = nullptr;

    ~AudioOutput() {
        if (!stream) return;
        Connection::Lock lock(connection);
        drop_timing_request();
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    // With the lock held.
    void check() const {
        if (!connection.good())
            throw std::runtime_error("the sound server went away: " + connection.error());
        if (pa_stream_get_state(stream) != PA_STREAM_READY)
            throw std::runtime_error("the sound stream failed: " + connection.error());
    }

    // With the lock held: the frame the device reads next (what it has taken so far).
    std::int64_t read_frame() const {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!timing) return 0;
        return timing->read_index / static_cast<std::int64_t>(frame_bytes);
    }

    // With the lock held: the device has taken everything up to its read index, silence where
    // it ran dry, so nothing goes before it.
    void follow_read_index() { written = std::max(written, read_frame()); }

    // With the lock held: appends at `written`, past the silence the device played when it ran
    // dry. What the device has passed meanwhile is dropped by the server (or taken back and
    // played, by one that rewinds): either way each frame is heard at its own place.
    void put(const void* data, std::size_t frames) {
        const std::size_t bytes = frames * frame_bytes;
        if (bytes == 0) return;
        const auto skip = static_cast<std::int64_t>(written - server_written) *
                          static_cast<std::int64_t>(frame_bytes);
        if (pa_stream_write(stream, data, bytes, nullptr, skip, PA_SEEK_RELATIVE) < 0)
            throw std::runtime_error("cannot write to the sound stream: " + connection.error());
        written += static_cast<std::int64_t>(frames);
        server_written = written;
    }

    // With the lock held: asks for fresh figures unless a request is under way.
    void request_timing() {
        if (timing_request) {
            if (pa_operation_get_state(timing_request) == PA_OPERATION_RUNNING) return;
            pa_operation_unref(timing_request);
        }
        timing_request = pa_stream_update_timing_info(stream, &on_timing, this);
        if (!timing_request)
            throw std::runtime_error("cannot read the sound device's clock: " + connection.error());
    }

    void drop_timing_request() {
        if (!timing_request) return;
        if (pa_operation_get_state(timing_request) == PA_OPERATION_RUNNING)
            pa_operation_cancel(timing_request);
        pa_operation_unref(timing_request);
        timing_request = nullptr;
    }

    static void on_change(pa_stream*, void* self) {
        static_cast<AudioOutput*>(self)->connection.signal();
    }
    static void on_writable(pa_stream*, std::size_t, void* self) {
        static_cast<AudioOutput*>(self)->connection.signal();
    }
    static void on_timing(pa_stream*, int, void* self) {
        static_cast<AudioOutput*>(self)->connection.signal();
    }
};

template <>
void Deleter<AudioOutput>::operator()(AudioOutput* output) const noexcept {
    delete output;
}

std::vector<AudioDevice> list_audio_outputs() {
    Connection c("Framewarden");
    Connection::Lock lock(c);
    return sinks(c);
}

AudioOutputPtr open_audio_output(const std::string& device, const AudioFormat& wanted,
                                 const std::string& stream_name) {
    AudioOutputPtr output(new AudioOutput);
    Connection& c = output->connection;
    Connection::Lock lock(c);

    // The device's own format, so that the server resamples nothing: ours follows its clock.
    pa_sample_spec device_spec{PA_SAMPLE_FLOAT32LE, 0, 0};
    std::string device_name;
    Gathered<pa_sink_info> gathered{&c, [&](const pa_sink_info& info) {
                                        device_spec = info.sample_spec;
                                        device_name = info.name ? info.name : "";
                                    }};
    const char* asked = device.empty() ? "@DEFAULT_SINK@" : device.c_str();
    c.finish(
        pa_context_get_sink_info_by_name(c.context(), asked, &gather<pa_sink_info>, &gathered));
    if (device_name.empty())
        throw std::runtime_error(device.empty() ? "the sound server has no output"
                                                : "no sound output named \"" + device + "\"");

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = device_spec.rate > 0 ? device_spec.rate : std::uint32_t(wanted.rate);
    spec.channels = device_spec.channels > 0 ? device_spec.channels
                                             : std::uint8_t(std::clamp(wanted.channels, 1, 8));
    if (spec.channels > 8) spec.channels = 8;
    // WAVEFORMATEXTENSIBLE's order is FFmpeg's native one.
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX))
        throw std::runtime_error("no channel layout for " + std::to_string(spec.channels) +
                                 " channels");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "video");
    output->stream =
        pa_stream_new_with_proplist(c.context(), stream_name.c_str(), &spec, &map, properties);
    pa_proplist_free(properties);
    if (!output->stream) throw std::runtime_error("cannot make a sound stream: " + c.error());
    pa_stream_set_state_callback(output->stream, &AudioOutput::on_change, output.get());
    pa_stream_set_write_callback(output->stream, &AudioOutput::on_writable, output.get());

    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    const auto bytes_for = [&](std::chrono::milliseconds duration) {
        return std::uint32_t(pa_usec_to_bytes(
            std::chrono::duration_cast<std::chrono::microseconds>(duration).count(), &spec));
    };
    attr.tlength = bytes_for(TARGET_LATENCY);
    // No prebuffering: the stream plays from the start and runs on through an underrun, so its
    // timeline is the device's clock.
    attr.prebuf = 0;
    attr.minreq = bytes_for(REQUEST_SIZE);
    attr.fragsize = std::uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC |
                                         PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(output->stream, device_name.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0)
        throw std::runtime_error("cannot play on \"" + device_name + "\": " + c.error());
    c.wait(CONNECT_TIMEOUT, [&] {
        const pa_stream_state_t state = pa_stream_get_state(output->stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !c.good();
    });
    if (pa_stream_get_state(output->stream) != PA_STREAM_READY)
        throw std::runtime_error("cannot play on \"" + device_name + "\": " + c.error());
    output->format = {int(spec.rate), int(spec.channels)};
    output->device = device_name;
    output->frame_bytes = pa_frame_size(&spec);
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(output->stream);
    output->request_frames =
        std::max<std::size_t>(granted ? granted->minreq / output->frame_bytes : 0, 1);
    // A first timing, so that positions are known from the start.
    c.finish(pa_stream_update_timing_info(output->stream, &on_success_stream, &c));
    return output;
}

AudioFormat audio_output_format(const AudioOutput& output) {
    return output.format;
}

std::string audio_output_device(const AudioOutput& output) {
    return output.device;
}

std::size_t audio_writable_frames(AudioOutput& output) {
    Connection::Lock lock(output.connection);
    output.check();
    const std::size_t bytes = pa_stream_writable_size(output.stream);
    if (bytes == std::size_t(-1))
        throw std::runtime_error("the sound stream failed: " + output.connection.error());
    return bytes / output.frame_bytes;
}

std::size_t audio_request_frames(const AudioOutput& output) {
    return output.request_frames;
}

void write_audio(AudioOutput& output, const float* samples, std::size_t frames) {
    Connection::Lock lock(output.connection);
    output.check();
    output.put(samples, frames);
}

AudioTiming audio_timing(AudioOutput& output) {
    Connection::Lock lock(output.connection);
    output.check();
    // The figures of the server's last answer, for the moment it gave them, and the next asked
    // for: between its own updates the library only interpolates, and it asks seldom once a
    // stream has run a while.
    const pa_timing_info* info = pa_stream_get_timing_info(output.stream);
    if (!info)
        throw std::runtime_error("cannot read the sound device's clock: " +
                                 output.connection.error());
    const auto age = std::chrono::microseconds(pa_timeval_age(&info->timestamp));
    const std::int64_t read = output.read_frame();
    const std::int64_t rate = output.format.rate;
    // What had reached the device's output: the read index less the device's own latency.
    const std::int64_t latency = static_cast<std::int64_t>(info->sink_usec) * rate / 1000000;
    output.follow_read_index();
    output.request_timing();
    AudioTiming timing;
    timing.read_at = std::chrono::steady_clock::now() -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    timing.committed = read;
    timing.played = std::clamp<std::int64_t>(read - latency, 0, read);
    timing.written = output.written;
    return timing;
}

void replace_audio(AudioOutput& output, std::int64_t from, const float* samples,
                   std::size_t frames) {
    Connection::Lock lock(output.connection);
    output.check();
    Connection& c = output.connection;
    output.follow_read_index();
    if (from < output.written) {
        // What is queued goes, to the device's read index (PipeWire's server takes no seek back
        // into what is queued, but both servers flush).
        if (!c.finish(pa_stream_flush(output.stream, &on_success_stream, &c)))
            throw std::runtime_error("cannot drop the queued sound: " + c.error());
        output.drop_timing_request();
        c.finish(pa_stream_update_timing_info(output.stream, &on_success_stream, &c));
        const pa_timing_info* info = pa_stream_get_timing_info(output.stream);
        const std::int64_t read = output.read_frame();
        // The flush put the server's write index where its read index then was.
        output.server_written = info && !info->write_index_corrupt
                                    ? info->write_index / std::int64_t(output.frame_bytes)
                                    : read;
        output.written = std::max(read, output.server_written);
        const std::int64_t skip =
            std::clamp<std::int64_t>(output.written - from, 0, std::int64_t(frames));
        output.put(samples + skip * output.format.channels, frames - std::size_t(skip));
        return;
    }
    if (from > output.written) {
        // Silence up to `from`, written: a seek ahead leaves PipeWire's server replaying what
        // its buffer held before.
        const std::vector<float> silence(std::size_t(from - output.written) *
                                         output.format.channels);
        output.put(silence.data(), std::size_t(from - output.written));
    }
    output.put(samples, frames);
}

bool wait_audio_writable(AudioOutput& output, std::size_t frames,
                         std::chrono::milliseconds timeout) {
    Connection::Lock lock(output.connection);
    Connection& c = output.connection;
    bool writable = false;
    c.wait(timeout, [&] {
        if (!c.good() || pa_stream_get_state(output.stream) != PA_STREAM_READY) return true;
        const std::size_t bytes = pa_stream_writable_size(output.stream);
        writable = bytes != std::size_t(-1) && bytes / output.frame_bytes >= frames;
        return writable;
    });
    return writable;
}

bool drain_audio(AudioOutput& output, std::chrono::milliseconds timeout) {
    Connection::Lock lock(output.connection);
    output.check();
    Connection& c = output.connection;
    pa_operation* operation = pa_stream_drain(output.stream, &on_success_stream, &c);
    if (!operation) throw std::runtime_error("cannot drain the sound stream: " + c.error());
    const bool done = c.wait(timeout, [&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !c.good();
    });
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done && c.good();
}

void close_audio_output(AudioOutputPtr output) {
    output.reset();
}

// ---- The virtual microphone -------------------------------------------------------------------

std::optional<VirtualMicrophone> ensure_virtual_microphone() {
    Connection c("Framewarden");
    Connection::Lock lock(c);
    if (!has_sink(c, MIC_SINK))
        load_module(c, "module-null-sink",
                    std::string("sink_name=") + MIC_SINK +
                        " sink_properties=\"device.description='" + MIC_SINK_DESCRIPTION + "'\"");
    if (!has_sink(c, MIC_SINK))
        throw std::runtime_error(
            "the sound server refused to make the virtual microphone's sink: " + c.error());
    if (!has_source(c, MIC_SOURCE))
        load_module(c, "module-remap-source",
                    std::string("source_name=") + MIC_SOURCE + " master=" + MIC_SINK +
                        ".monitor source_properties=\"device.description='" + MIC_DESCRIPTION +
                        "'\"");
    if (!has_source(c, MIC_SOURCE))
        throw std::runtime_error("the sound server refused to make the virtual microphone: " +
                                 c.error());
    return VirtualMicrophone{MIC_SINK, MIC_DESCRIPTION};
}

bool is_made_virtual_microphone(const AudioDevice& device) {
    return device.name == MIC_SINK;
}

void remove_virtual_microphone() {
    Connection c("Framewarden");
    Connection::Lock lock(c);
    std::vector<Module> ours;
    for (const Module& module : modules(c))
        if ((module.name == "module-remap-source" &&
             names(module.argument, "source_name", MIC_SOURCE)) ||
            (module.name == "module-null-sink" && names(module.argument, "sink_name", MIC_SINK)))
            ours.push_back(module);
    // The source first: it records the sink's monitor.
    std::stable_partition(ours.begin(), ours.end(),
                          [](const Module& m) { return m.name == "module-remap-source"; });
    for (const Module& module : ours)
        if (!c.finish(pa_context_unload_module(c.context(), module.index, &on_success, &c)))
            throw std::runtime_error("cannot remove the virtual microphone: " + c.error());
}

}  // namespace platform
