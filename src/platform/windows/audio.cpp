// The sound device on Windows: WASAPI in shared mode, event-driven. The engine's buffer is kept
// full from a queue of our own, so what was written and not yet handed to the engine can still be
// replaced; the clock is the stream's IAudioClock position with its performance-counter time.
// The wave formats (mmreg.h) need GDI's bitmap types.
#undef NOGDI
#include "platform/windows/win32.h"
// After <windows.h>, which they need. <initguid.h> first: the property keys and format GUIDs
// they declare are in no import library, so this file defines them.
#include <initguid.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/audio.h"
#include "platform/common/audio_cables.h"

using Microsoft::WRL::ComPtr;

namespace platform {

namespace {

// The engine's buffer: a few of its periods (Wine's is 10 ms, Windows' 10 ms too), so that a
// late wake-up of the writing thread does not starve it, and short enough that a stop is heard
// soon.
constexpr REFERENCE_TIME ENGINE_BUFFER = 50 * 10'000;  // 100 ns units
// What may wait in our own queue on top of the engine's buffer, which the caller fills a period
// at a time. Only the engine's buffer guards against a late caller: the queue moves on only while
// the caller is in one of these calls.
constexpr int QUEUE_MS = 60;
// The longest single wait for the engine's event: it comes every period while the stream plays.
constexpr DWORD EVENT_WAIT_MS = 100;

// The names of the sound system's errors, which FormatMessage does not know.
const char* audio_error_name(HRESULT result) {
    switch (result) {
        case AUDCLNT_E_NOT_INITIALIZED:
            return "AUDCLNT_E_NOT_INITIALIZED";
        case AUDCLNT_E_ALREADY_INITIALIZED:
            return "AUDCLNT_E_ALREADY_INITIALIZED";
        case AUDCLNT_E_WRONG_ENDPOINT_TYPE:
            return "AUDCLNT_E_WRONG_ENDPOINT_TYPE";
        case AUDCLNT_E_DEVICE_INVALIDATED:
            return "AUDCLNT_E_DEVICE_INVALIDATED";
        case AUDCLNT_E_NOT_STOPPED:
            return "AUDCLNT_E_NOT_STOPPED";
        case AUDCLNT_E_BUFFER_TOO_LARGE:
            return "AUDCLNT_E_BUFFER_TOO_LARGE";
        case AUDCLNT_E_OUT_OF_ORDER:
            return "AUDCLNT_E_OUT_OF_ORDER";
        case AUDCLNT_E_UNSUPPORTED_FORMAT:
            return "AUDCLNT_E_UNSUPPORTED_FORMAT";
        case AUDCLNT_E_INVALID_SIZE:
            return "AUDCLNT_E_INVALID_SIZE";
        case AUDCLNT_E_DEVICE_IN_USE:
            return "AUDCLNT_E_DEVICE_IN_USE";
        case AUDCLNT_E_BUFFER_OPERATION_PENDING:
            return "AUDCLNT_E_BUFFER_OPERATION_PENDING";
        case AUDCLNT_E_THREAD_NOT_REGISTERED:
            return "AUDCLNT_E_THREAD_NOT_REGISTERED";
        case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
            return "AUDCLNT_E_ENDPOINT_CREATE_FAILED";
        case AUDCLNT_E_SERVICE_NOT_RUNNING:
            return "AUDCLNT_E_SERVICE_NOT_RUNNING";
        case AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED:
            return "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED";
        case AUDCLNT_E_EVENTHANDLE_NOT_SET:
            return "AUDCLNT_E_EVENTHANDLE_NOT_SET";
        case AUDCLNT_E_INCORRECT_BUFFER_SIZE:
            return "AUDCLNT_E_INCORRECT_BUFFER_SIZE";
        case AUDCLNT_E_BUFFER_SIZE_ERROR:
            return "AUDCLNT_E_BUFFER_SIZE_ERROR";
        case AUDCLNT_E_CPUUSAGE_EXCEEDED:
            return "AUDCLNT_E_CPUUSAGE_EXCEEDED";
        case AUDCLNT_E_BUFFER_ERROR:
            return "AUDCLNT_E_BUFFER_ERROR";
        case AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED:
            return "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED";
        case AUDCLNT_E_INVALID_DEVICE_PERIOD:
            return "AUDCLNT_E_INVALID_DEVICE_PERIOD";
        default:
            return nullptr;
    }
}

std::string result_text(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    if (const char* name = audio_error_name(result)) return std::string(name) + " (" + code + ")";
    return win32::error_message(static_cast<DWORD>(result)) + " (" + code + ")";
}

std::string failure(const char* what, HRESULT result) {
    return std::string(what) + ": " + result_text(result);
}

void check(HRESULT result, const char* what) {
    if (FAILED(result)) throw std::runtime_error(failure(what, result));
}

class PropertyValue {
  public:
    PropertyValue() { ::PropVariantInit(&_value); }
    ~PropertyValue() { ::PropVariantClear(&_value); }
    PropertyValue(const PropertyValue&) = delete;
    PropertyValue& operator=(const PropertyValue&) = delete;
    PROPVARIANT* get() { return &_value; }
    // The text it holds; empty when it holds none.
    std::string text() const {
        return _value.vt == VT_LPWSTR && _value.pwszVal ? win32::narrow(_value.pwszVal) : "";
    }

  private:
    PROPVARIANT _value;
};

ComPtr<IMMDeviceEnumerator> device_enumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    check(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                             IID_PPV_ARGS(&enumerator)),
          "CoCreateInstance(MMDeviceEnumerator)");
    return enumerator;
}

std::string device_id(IMMDevice& device) {
    LPWSTR id = nullptr;
    check(device.GetId(&id), "IMMDevice::GetId");
    const win32::TaskMemory<wchar_t> owned(id);
    return win32::narrow(id);
}

std::string friendly_name(IMMDevice& device) {
    ComPtr<IPropertyStore> properties;
    check(device.OpenPropertyStore(STGM_READ, &properties), "IMMDevice::OpenPropertyStore");
    PropertyValue name;
    check(properties->GetValue(PKEY_Device_FriendlyName, name.get()),
          "IPropertyStore::GetValue(PKEY_Device_FriendlyName)");
    return name.text();
}

// An output device by its id, or the default output for "".
ComPtr<IMMDevice> output_device(IMMDeviceEnumerator& enumerator, const std::string& name) {
    ComPtr<IMMDevice> device;
    if (name.empty()) {
        check(enumerator.GetDefaultAudioEndpoint(eRender, eConsole, &device),
              "IMMDeviceEnumerator::GetDefaultAudioEndpoint");
        return device;
    }
    check(enumerator.GetDevice(win32::widen(name).c_str(), &device),
          ("IMMDeviceEnumerator::GetDevice(" + name + ")").c_str());
    ComPtr<IMMEndpoint> endpoint;
    check(device.As(&endpoint), "IMMDevice as IMMEndpoint");
    EDataFlow flow = eRender;
    check(endpoint->GetDataFlow(&flow), "IMMEndpoint::GetDataFlow");
    if (flow != eRender) throw std::runtime_error(name + ": " + result_text(E_INVALIDARG));
    DWORD state = 0;
    check(device->GetState(&state), "IMMDevice::GetState");
    if (state != DEVICE_STATE_ACTIVE)
        throw std::runtime_error(name + ": " + result_text(AUDCLNT_E_DEVICE_INVALIDATED));
    return device;
}

// The engine's samples, which ours (float) are converted to.
enum class SampleType { float32, int16, int32 };

SampleType sample_type(const WAVEFORMATEX& format) {
    WORD tag = format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        if (IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
            tag = WAVE_FORMAT_IEEE_FLOAT;
        else if (IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            tag = WAVE_FORMAT_PCM;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && format.wBitsPerSample == 32) return SampleType::float32;
    if (tag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16) return SampleType::int16;
    if (tag == WAVE_FORMAT_PCM && format.wBitsPerSample == 32) return SampleType::int32;
    char text[96];
    std::snprintf(text, sizeof text,
                  "the engine's mix format (tag 0x%X, %u bits): ", format.wFormatTag,
                  format.wBitsPerSample);
    throw std::runtime_error(text + result_text(AUDCLNT_E_UNSUPPORTED_FORMAT));
}

void convert(SampleType type, const float* in, std::size_t samples, BYTE* out) {
    switch (type) {
        case SampleType::float32:
            std::memcpy(out, in, samples * sizeof(float));
            return;
        case SampleType::int16: {
            auto* to = reinterpret_cast<std::int16_t*>(out);
            for (std::size_t i = 0; i < samples; ++i)
                to[i] = static_cast<std::int16_t>(
                    std::lrint(std::clamp(in[i], -1.0f, 1.0f) * 32767.0f));
            return;
        }
        case SampleType::int32: {
            auto* to = reinterpret_cast<std::int32_t*>(out);
            for (std::size_t i = 0; i < samples; ++i)
                to[i] = static_cast<std::int32_t>(
                    std::llrint(std::clamp<double>(in[i], -1.0, 1.0) * 2147483647.0));
            return;
        }
    }
}

// A performance-counter time in 100 ns units (as IAudioClock gives it) on the steady clock,
// which counts the same performance counter.
std::chrono::steady_clock::time_point steady_time(UINT64 counter_100ns) {
    LARGE_INTEGER now{}, frequency{};
    ::QueryPerformanceCounter(&now);
    const auto steady_now = std::chrono::steady_clock::now();
    ::QueryPerformanceFrequency(&frequency);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    const std::uint64_t now_100ns =
        ticks / per_second * 10'000'000 + ticks % per_second * 10'000'000 / per_second;
    const auto age = std::chrono::nanoseconds(
        (static_cast<std::int64_t>(now_100ns) - static_cast<std::int64_t>(counter_100ns)) * 100);
    return steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

bool running_on_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

struct AudioOutput {
    // First, so that COM outlives every interface below.
    win32::ComUse com;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioClock> clock;
    win32::UniqueHandle event;
    std::string device;
    AudioFormat format;
    SampleType type = SampleType::float32;
    std::size_t sample_bytes = 4;
    UINT32 engine_frames = 0;
    UINT64 clock_frequency = 1;
    std::size_t queue_capacity = 0;  // frames
    // The engine's period: it asks for more, and its clock moves, once a period (frames).
    std::size_t period_frames = 0;
    // Written and not yet handed to the engine: the samples from `queue_start` on.
    std::vector<float> queue;
    std::size_t queue_start = 0;
    std::int64_t written = 0;
    // Handed to the engine: no longer ours to replace.
    std::int64_t handed = 0;
    // How far the clock's position and the engine's padding run behind the device (frames).
    std::int64_t position_lag = 0;
    bool started = false;
    // The first failure of the stream, thrown by every call after it.
    std::string failed;

    ~AudioOutput() {
        // Abandoned: stopped at once; a failure here has nowhere to go but the one already on
        // its way.
        if (client && started) client->Stop();
    }

    std::size_t queued_frames() const {
        return (queue.size() - queue_start) / static_cast<std::size_t>(format.channels);
    }

    void drop_handed(std::size_t frames) {
        queue_start += frames * static_cast<std::size_t>(format.channels);
        if (queue_start * 2 > queue.size()) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue_start));
            queue_start = 0;
        }
    }

    bool fail(const char* what, HRESULT result) {
        if (failed.empty()) failed = failure(what, result);
        return false;
    }

    // Hands what the engine's buffer has room for to it; false once the stream failed.
    bool feed() {
        if (!failed.empty()) return false;
        UINT32 padding = 0;
        HRESULT result = client->GetCurrentPadding(&padding);
        if (FAILED(result)) return fail("IAudioClient::GetCurrentPadding", result);
        const auto frames = static_cast<UINT32>(std::min<std::size_t>(
            engine_frames - std::min(padding, engine_frames), queued_frames()));
        if (frames > 0) {
            BYTE* data = nullptr;
            result = render->GetBuffer(frames, &data);
            if (FAILED(result)) return fail("IAudioRenderClient::GetBuffer", result);
            convert(type, queue.data() + queue_start,
                    std::size_t{frames} * static_cast<std::size_t>(format.channels), data);
            result = render->ReleaseBuffer(frames, 0);
            if (FAILED(result)) return fail("IAudioRenderClient::ReleaseBuffer", result);
            handed += frames;
            drop_handed(frames);
        }
        // Started with its buffer full, so that it does not run dry at once.
        if (!started && handed >= engine_frames) return start();
        return true;
    }

    bool start() {
        const HRESULT result = client->Start();
        if (FAILED(result)) return fail("IAudioClient::Start", result);
        started = true;
        return true;
    }

    void feed_or_throw() {
        if (!feed()) throw std::runtime_error(failed);
    }

    // The clock as it stood when the engine last woke us. Wine's moves a period at a time, just
    // before it wakes us, so a later reading of the same position holds for that moment, not
    // for the moment it was read. Windows' moves on between wake-ups, and its readings differ.
    UINT64 woke_position = 0;
    UINT64 woke_counter = 0;
    bool woke = false;

    // Waits up to `ms` for the engine to ask for more; it asks every period while it plays.
    void wait_for_engine(DWORD ms) {
        if (::WaitForSingleObject(event.get(), ms) != WAIT_OBJECT_0) return;
        // A failed reading is the next audio_timing's to report.
        woke = SUCCEEDED(clock->GetPosition(&woke_position, &woke_counter));
    }

    void append(const float* samples, std::size_t frames) {
        queue.insert(queue.end(), samples,
                     samples + frames * static_cast<std::size_t>(format.channels));
        written += static_cast<std::int64_t>(frames);
    }
};

template <>
void Deleter<AudioOutput>::operator()(AudioOutput* output) const noexcept {
    delete output;
}

std::vector<AudioDevice> list_audio_outputs() {
    win32::ComUse com;
    const ComPtr<IMMDeviceEnumerator> enumerator = device_enumerator();
    ComPtr<IMMDeviceCollection> collection;
    check(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection),
          "IMMDeviceEnumerator::EnumAudioEndpoints");
    UINT count = 0;
    check(collection->GetCount(&count), "IMMDeviceCollection::GetCount");
    std::vector<AudioDevice> outputs;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        check(collection->Item(i, &device), "IMMDeviceCollection::Item");
        outputs.push_back({device_id(*device.Get()), friendly_name(*device.Get())});
    }
    return outputs;
}

AudioOutputPtr open_audio_output(const std::string& device, const AudioFormat& wanted,
                                 const std::string& stream_name) {
    // Shared mode plays the engine's own mix format; the caller converts to it.
    static_cast<void>(wanted);
    AudioOutputPtr output(new AudioOutput);
    AudioOutput& o = *output;
    const ComPtr<IMMDeviceEnumerator> enumerator = device_enumerator();
    const ComPtr<IMMDevice> endpoint = output_device(*enumerator.Get(), device);
    o.device = device_id(*endpoint.Get());
    check(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &o.client),
          "IMMDevice::Activate(IAudioClient)");
    WAVEFORMATEX* mix_format = nullptr;
    check(o.client->GetMixFormat(&mix_format), "IAudioClient::GetMixFormat");
    const win32::TaskMemory<WAVEFORMATEX> mix(mix_format);
    o.type = sample_type(*mix);
    o.sample_bytes = mix->wBitsPerSample / 8;
    o.format = {static_cast<int>(mix->nSamplesPerSec), static_cast<int>(mix->nChannels)};
    check(o.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                               AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
                               ENGINE_BUFFER, 0, mix.get(), nullptr),
          "IAudioClient::Initialize");
    o.event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!o.event) win32::throw_last_error("CreateEventW");
    check(o.client->SetEventHandle(o.event.get()), "IAudioClient::SetEventHandle");
    check(o.client->GetBufferSize(&o.engine_frames), "IAudioClient::GetBufferSize");
    check(o.client->GetService(IID_PPV_ARGS(&o.render)),
          "IAudioClient::GetService(IAudioRenderClient)");
    check(o.client->GetService(IID_PPV_ARGS(&o.clock)), "IAudioClient::GetService(IAudioClock)");
    check(o.clock->GetFrequency(&o.clock_frequency), "IAudioClock::GetFrequency");
    if (o.clock_frequency == 0)
        throw std::runtime_error("IAudioClock::GetFrequency: " + result_text(E_UNEXPECTED));
    ComPtr<IAudioSessionControl> session;
    check(o.client->GetService(IID_PPV_ARGS(&session)),
          "IAudioClient::GetService(IAudioSessionControl)");
    // Wine's sessions take no names (E_NOTIMPL): its mixer shows the program's own.
    const HRESULT named = session->SetDisplayName(win32::widen(stream_name).c_str(), nullptr);
    if (named != E_NOTIMPL) check(named, "IAudioSessionControl::SetDisplayName");
    o.queue_capacity = static_cast<std::size_t>(o.format.rate) * QUEUE_MS / 1000;
    REFERENCE_TIME period = 0;
    check(o.client->GetDevicePeriod(&period, nullptr), "IAudioClient::GetDevicePeriod");
    const std::int64_t period_frames = period * o.format.rate / 10'000'000;
    o.period_frames = static_cast<std::size_t>(std::max<std::int64_t>(period_frames, 1));
    // Wine's driver (winepulse) holds its position and padding still for the first period after
    // the start, while the sound server already plays: both run a period behind.
    if (running_on_wine()) o.position_lag = period_frames;
    return output;
}

AudioFormat audio_output_format(const AudioOutput& output) {
    return output.format;
}

std::string audio_output_device(const AudioOutput& output) {
    return output.device;
}

std::size_t audio_writable_frames(AudioOutput& output) {
    output.feed_or_throw();
    return output.queue_capacity - std::min(output.queue_capacity, output.queued_frames());
}

std::size_t audio_request_frames(const AudioOutput& output) {
    // The clock's readings hold for the moment the engine woke the writer: a writer that waited
    // for more than a period would read them late.
    return output.period_frames;
}

void write_audio(AudioOutput& output, const float* samples, std::size_t frames) {
    if (frames > audio_writable_frames(output))
        throw std::invalid_argument("write_audio: more frames than the stream can take now");
    output.append(samples, frames);
    output.feed_or_throw();
}

AudioTiming audio_timing(AudioOutput& output) {
    output.feed_or_throw();
    UINT64 position = 0, counter = 0;
    check(output.clock->GetPosition(&position, &counter), "IAudioClock::GetPosition");
    if (output.woke && position == output.woke_position) counter = output.woke_counter;
    UINT32 padding = 0;
    check(output.client->GetCurrentPadding(&padding), "IAudioClient::GetCurrentPadding");
    const UINT64 frequency = output.clock_frequency;
    const auto rate = static_cast<UINT64>(output.format.rate);
    const auto position_frames = static_cast<std::int64_t>(position / frequency * rate +
                                                           position % frequency * rate / frequency);
    // What the engine has read from its buffer, where a recording of the device (a loopback
    // capture, a cable's other end) gets it.
    const std::int64_t taken = output.handed - std::min<std::int64_t>(padding, output.handed);
    AudioTiming timing;
    timing.written = output.written;
    timing.committed = taken == 0 ? 0 : std::min(taken + output.position_lag, output.handed);
    timing.played = position_frames == 0
                        ? 0
                        : std::min(position_frames + output.position_lag, timing.committed);
    timing.read_at = steady_time(counter);
    return timing;
}

void replace_audio(AudioOutput& output, std::int64_t from, const float* samples,
                   std::size_t frames) {
    output.feed_or_throw();
    const auto channels = static_cast<std::size_t>(output.format.channels);
    if (from >= output.written) {
        output.queue.insert(output.queue.end(),
                            static_cast<std::size_t>(from - output.written) * channels, 0.0f);
        output.written = from;
    } else {
        const std::int64_t kept = std::max(from, output.handed);
        output.queue.resize(output.queue_start +
                            static_cast<std::size_t>(kept - output.handed) * channels);
        output.written = kept;
        const auto skipped = static_cast<std::size_t>(
            std::min<std::int64_t>(kept - from, static_cast<std::int64_t>(frames)));
        samples += skipped * channels;
        frames -= skipped;
    }
    output.append(samples, frames);
    output.feed_or_throw();
}

bool wait_audio_writable(AudioOutput& output, std::size_t frames,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!output.feed()) return false;
        if (output.queue_capacity - std::min(output.queue_capacity, output.queued_frames()) >=
            frames)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        output.wait_for_engine(
            static_cast<DWORD>(std::min<long long>(left.count(), EVENT_WAIT_MS)));
    }
}

bool drain_audio(AudioOutput& output, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        output.feed_or_throw();
        UINT32 padding = 0;
        check(output.client->GetCurrentPadding(&padding), "IAudioClient::GetCurrentPadding");
        if (output.queued_frames() == 0 && padding == 0) return true;
        // Less than a buffer was ever written: it plays now.
        if (!output.started && !output.start()) throw std::runtime_error(output.failed);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        output.wait_for_engine(
            static_cast<DWORD>(std::min<long long>(left.count(), EVENT_WAIT_MS)));
    }
}

void close_audio_output(AudioOutputPtr output) {
    if (!output) return;
    AudioOutput& o = *output;
    if (o.started) {
        o.started = false;
        const HRESULT stopped = o.client->Stop();
        // A device that went away has no stream left to stop.
        if (stopped != AUDCLNT_E_DEVICE_INVALIDATED) check(stopped, "IAudioClient::Stop");
        const HRESULT reset = o.client->Reset();
        if (reset != AUDCLNT_E_DEVICE_INVALIDATED) check(reset, "IAudioClient::Reset");
    }
}

std::optional<VirtualMicrophone> ensure_virtual_microphone() {
    const std::optional<AudioDevice> cable = audio_cables::first_cable(list_audio_outputs());
    if (!cable) return std::nullopt;
    return VirtualMicrophone{cable->name, audio_cables::cable_microphone(cable->description)};
}

bool is_made_virtual_microphone(const AudioDevice&) {
    return false;  // nothing is made: the cable is one of the system's outputs
}

void remove_virtual_microphone() {
    // The cable is the user's own installation: it stays.
}

}  // namespace platform
