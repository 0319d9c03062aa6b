// The C interface of qzn-kvt-742q-sdk over the capture sources.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AudioPairing.h"
#include "AudioPath.h"
#include "PatternSource.h"
#include "QZN_KVT_Frames.h"
#include "QZN_KVT_Modes.h"
#include "QZN_KVT_Simulation.h"
#include "SimClock.h"
#include "V4l2Source.h"

namespace qzn::capture {
namespace {

constexpr const char* PATTERN_NAME = "KVT-742Q-R10";
constexpr int LIBRARY_VERSION[4] = {2026, 12, 17, 1};
// The pattern device's test tone: 1 kHz at -12 dBFS on both channels.
constexpr double TONE_HZ = 1000.0;
// Full scale is 1.0, so 0.25 gives 20 * log10(0.25), about -12.04 dBFS, the level stated above.
constexpr double TONE_AMPLITUDE = 0.25;

struct Entry {
    std::string name;
    bool pattern = false;
    // Compared with the current generation on open: a replug since the listing makes them differ,
    // and the caller is told to initialize again.
    uint64_t generation = 0;  // pattern device: plug generation when listed
    V4l2Entry v4l2;
};

// The sound callback; the sound thread calls it under the mutex, so a
// change waits for a call in progress. Shared with the sound thread, which
// may outlive the device (see AudioPlayer::Stop).
struct AudioTapSlot {
    std::mutex mutex;
    QZN_KVT_AudioCallback callback = nullptr;
    void* context = nullptr;
};

// One open device, owned jointly by the library's map and by the calls working on it, so a call
// that has found it keeps it alive while another thread closes it. The stream thread reads the
// plain members without the control mutex; those it uses may change only while no stream runs. The
// atomics are the ones that may change in mid-stream.
struct Device {
    int handle = 0;
    int position = 0;
    // A V4L2 device: its loss and its reset are reported through the hotplug
    // callback (the pattern device reports its own).
    bool v4l2 = false;
    V4l2Entry v4l2Entry;
    std::unique_ptr<CaptureSource> source;
    QZN_KVT_RenderTarget* target = nullptr;
    // Serialises the control calls on this device (Run, Stop, Close...).
    std::mutex control;
    QZN_KVT_FrameCallback callback = nullptr;
    // The same with the caller's context (replaces callback while set).
    QZN_KVT_FrameContextCallback contextCallback = nullptr;
    void* callbackContext = nullptr;
    // Where frames are converted (the caller's buffers); set while stopped.
    QZN_KVT_FrameBufferCallback frameBuffer = nullptr;
    void* frameBufferContext = nullptr;
    std::atomic<int> frameSkip{0};
    std::atomic<int> pollMs{100};
    unsigned char bypass = 0;
    bool running = false;
    std::atomic<bool> stop{false};
    // Set by the stream thread as it ends on a lost device. running stays true until StopLocked
    // has joined the thread, so a lost device must be stopped before it can run again.
    std::atomic<bool> gone{false};
    std::vector<uint8_t> frame;  // one converted frame (rows bottom-up), reused
    std::thread thread;
    // Sound: the ALSA capture device paired with a V4L2 device (empty: none)
    // and the rate it gives; played while the switch is on and the stream runs.
    std::string audioDevice;
    int audioRate = 0;
    bool sound = false;   // under control
    bool tapped = false;  // under control: a sound callback is set
    std::shared_ptr<AudioTapSlot> tap = std::make_shared<AudioTapSlot>();
    AudioPlayer audio;  // under control
};

// What to do with the frames of one list position; output 1 presents them in the window given at
// open, inside rect.
struct RenderSetting {
    int output = 0;
    QZN_KVT_Rect rect{0, 0, 0, 0};
};

// Process-wide state. Where a call needs both this mutex and a device's control mutex, it releases
// this one first: a stop holds control while it joins the stream thread, and that thread takes
// this mutex in RenderFor for each frame, so nesting the two could deadlock.
struct Library {
    // Protects every member below; never held while a stream thread is joined
    // or a callback runs.
    std::mutex mutex;
    bool initialized = false;
    bool scriptStarted = false;
    std::vector<Entry> entries;
    std::map<int, std::shared_ptr<Device>> devices;
    std::map<int, RenderSetting> render;  // by position
    // V4L2 devices reset since the last enumeration: left out of the next one,
    // as a device that re-enumerates after its firmware reset.
    std::set<std::string> resetting;
    int nextHandle = 1;
    int soundEnable = 0;
};

// Never destroyed: a stream may still run while the process exits.
Library& Lib() {
    static Library* lib = new Library;
    return *lib;
}

// Also carries the hotplug callback, so it is used for V4L2 devices too, even when nothing is
// simulated.
SimulationState& Sim() {
    static SimulationState* sim = new SimulationState;
    return *sim;
}

// Any non-empty value turns the simulation on, "0" included.
bool Simulating() {
    const char* v = std::getenv("QZN_SIMULATE");
    return v && *v;
}

constexpr int MAX_PATTERN_DEVICES = 4;

// QZN_SIM_PATTERN_DEVICES: how many pattern devices are listed (1 when unset);
// 0 when the text is not a count from 1 to MAX_PATTERN_DEVICES.
int PatternDeviceCount() {
    const char* v = std::getenv("QZN_SIM_PATTERN_DEVICES");
    if (!v || !*v) return 1;
    // With the maximum of 4, "3" gives 3, while "5", "0" and "12" give 0. Reading v[1] is in
    // bounds because the empty text has already returned.
    if (v[1] != '\0' || v[0] < '1' || v[0] > '0' + MAX_PATTERN_DEVICES) return 0;
    return v[0] - '0';
}

// The path alone could name another device plugged in later, so the bus position is part of the
// identity.
std::string Key(const V4l2Entry& v) {
    return v.path + '\n' + v.busInfo;
}

// Rebuilds the list; caller holds the library mutex. True when a device left
// out after its reset is back (the caller reports that, unlocked).
bool Enumerate(Library& lib) {
    lib.entries.clear();
    const bool returned = !lib.resetting.empty();
    std::set<std::string> resetting;
    // Takes the set and leaves it empty, so a reset device is left out of exactly one enumeration.
    // The true returned here makes the caller send a hotplug notice, and the enumeration that
    // follows lists the device again.
    resetting.swap(lib.resetting);
    for (auto& v : EnumerateV4l2()) {
        if (resetting.count(Key(v))) continue;
        Entry e;
        e.name = v.card;
        // The name is copied before this line because the move takes the strings out of v.
        e.v4l2 = std::move(v);
        lib.entries.push_back(std::move(e));
    }
    if (Simulating()) {
        const uint64_t generation = Sim().Generation();
        // Further ones share the first one's signal and plug: two sessions
        // side by side in one process.
        const int count = std::max(PatternDeviceCount(), 1);
        // Generation 0 lists no pattern device. An unreadable count still lists one, as
        // QZN_SIM_CheckEnvironment is what reports it. A count of 3 gives the plain name, then the
        // name with " #2" and with " #3".
        for (int i = 0; generation && i < count; ++i) {
            Entry e;
            e.name = PATTERN_NAME;
            if (i > 0) e.name += " #" + std::to_string(i + 1);
            e.pattern = true;
            e.generation = generation;
            lib.entries.push_back(std::move(e));
        }
    }
    return returned;
}

// The frame the callback on this thread is given (QZN_KVT_GetFrameArrival).
struct CurrentFrame {
    // 0 means no frame: handles start at 1, so no open device matches it.
    int handle = 0;
    int64_t arrivalNs = 0;
};
thread_local CurrentFrame t_frame;
// The same for the sound callback (QZN_KVT_GetSoundArrival).
thread_local CurrentFrame t_sound;

// Returns a shared pointer, so the device outlives the library lock. A device closed meanwhile is
// still a valid object for the caller.
std::shared_ptr<Device> Find(int handle) {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    auto it = lib.devices.find(handle);
    return it == lib.devices.end() ? nullptr : it->second;
}

RenderSetting RenderFor(int position) {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    auto it = lib.render.find(position);
    return it == lib.render.end() ? RenderSetting{} : it->second;
}

// Body of the stream thread, from Run_QZN_KVT until stop is set or the source is gone. Each pass
// picks the destination, waits for a frame, applies the frame skip, calls the caller's callback
// and then presents the frame. All of that runs on this one thread, so a slow callback delays the
// next frame and also a stop.
void StreamLoop(Device* d) {
    pthread_setname_np(pthread_self(), "qzn-video");  // tells it apart in top and perf
    int sequence = 0;
    int skipped = 0;
    const int width = d->source->FrameWidth();
    const int height = d->source->FrameHeight();
    const int rowBytes = 4 * width;
    const int length = int(d->frame.size());
    // The library's own buffer is bottom-up, so the top row lies last and the stride is negative.
    // For 1920x1080 a row has 7680 bytes, the top row starts at 1079 * 7680 = 8286720 and the
    // bottom row at 0. The pointer holds for the whole loop because frame is not resized while the
    // stream runs.
    uint8_t* const ownTop = d->frame.data() + size_t(height - 1) * size_t(rowBytes);
    // NextFrame waits at most pollMs, which bounds how long a stop goes unnoticed when no frames
    // arrive.
    while (!d->stop.load()) {
        // One copy per pass, so the choice of buffer and the later presenting agree even if the
        // setting changes in between; a change applies from the next pass.
        const RenderSetting setting = RenderFor(d->position);
        // Straight into the caller's buffer, unless this frame is rendered
        // here too (the render target takes the library's own, bottom-up).
        uint8_t* target = nullptr;
        // The caller is asked before the wait, so it also gets requests for passes that time out
        // or whose frame is then skipped. If it returns null, the frame goes to the library's own
        // buffer. Its buffer is filled top row first with no padding between rows, unlike the
        // library's bottom-up one.
        if (d->frameBuffer && setting.output != 1)
            target = d->frameBuffer(d->frameBufferContext, d->handle, width, height);
        const FrameResult r = target ? d->source->NextFrame(target, rowBytes, d->pollMs.load())
                                     : d->source->NextFrame(ownTop, -rowBytes, d->pollMs.load());
        if (r == FrameResult::Gone) {
            d->gone = true;
            // A node that stays in /dev after its device went (a disconnect
            // the driver reports only to open files) raises no udev event.
            if (d->v4l2) Sim().NotifyHotplug(false);
            return;
        }
        // A timeout leads back to the stop check and counts neither as a skipped frame nor in the
        // sequence.
        if (r != FrameResult::Frame) continue;
        // Drops frameSkip frames before each one delivered. With 2, frames 1 and 2 are dropped and
        // 3 is delivered, then 4 and 5 are dropped, so 60 frames a second become 20. Dropped
        // frames don't advance the sequence number.
        if (skipped < d->frameSkip.load()) {
            ++skipped;
            continue;
        }
        skipped = 0;
        if (d->contextCallback || d->callback) {
            // Set only for the length of the callback, so that QZN_KVT_GetFrameArrival answers on
            // this thread, for this handle, and is refused once the callback has returned.
            t_frame = {d->handle, d->source->ArrivalNs()};
            unsigned char* data = target ? target : d->frame.data();
            if (d->contextCallback)
                d->contextCallback(d->callbackContext, d->handle, sequence, data, length);
            else
                d->callback(d->handle, sequence, data, length);
            t_frame = {};
        }
        // Wraps to 0 before the increment could overflow. The number advances for each frame not
        // skipped, also when no callback is set.
        sequence = sequence == INT32_MAX ? 0 : sequence + 1;
        // Comes after the callback and uses the same buffer, so changes the callback made to the
        // pixels are shown. With output 1 the caller's buffer was not asked for, so d->frame holds
        // this picture.
        if (setting.output == 1 && !target && d->target && d->target->Present)
            d->target->Present(d->target->context, d->frame.data(), width, height, setting.rect);
    }
}

// The device's sound, from the audio thread: played while the switch is on,
// handed to the sound callback while one is set. Caller holds d.control.
void StartSound(Device& d) {
    // Neither playback nor a callback wants the sound, so the input isn't kept open for nothing.
    if (!d.sound && !d.tapped) {
        d.audio.Stop();
        return;
    }
    AudioPlayer::Tap tap;
    // The tap captures the slot and the handle by value and not the Device, because the sound
    // thread may outlive it.
    if (d.tapped)
        tap = [slot = d.tap, handle = d.handle](const int16_t* samples, int frames, int channels,
                                                int rate, int64_t arrivalNs) {
            std::lock_guard lock(slot->mutex);
            // The callback may have been cleared since the sound started; CloseDevice does this
            // for a thread that is left over.
            if (!slot->callback) return;
            t_sound = {handle, arrivalNs};
            slot->callback(slot->context, handle, samples, frames, channels, rate);
            t_sound = {};
        };
    if (!d.v4l2) {
        const int rate = d.source->Signal().audio48k ? 48000 : 44100;
        // Captured so that the tone belongs to this plug-in: after an unplug and replug the
        // generation differs and the check below turns false, even though a device is plugged
        // again.
        const uint64_t generation = Sim().Generation();
        // The tone's clock as the environment sets it (checked at start-up).
        SimTiming timing;
        ReadSimTiming(timing);
        d.audio.Start(
            [rate, generation, timing] {
                return std::make_unique<ToneInput>(
                    rate, 2, TONE_HZ, TONE_AMPLITUDE,
                    [generation] { return Sim().Plugged() && Sim().Generation() == generation; },
                    timing.audioPpm, timing.jitterMs);
            },
            d.sound, std::move(tap));
    } else if (!d.audioDevice.empty() && d.audioRate > 0) {
        // Through the plug layer: the samples the device gives, converted to
        // 16 bits, at the device's own rate.
        std::string name = d.audioDevice;
        // "hw:1,0" becomes "plughw:1,0"; a name with another prefix, such as one forced by
        // QZN_AUDIO_DEVICE, is used unchanged.
        if (name.rfind("hw:", 0) == 0) name = "plug" + name;
        d.audio.Start([name, rate = d.audioRate] { return OpenAlsaInput(name, rate); }, d.sound,
                      std::move(tap));
    }
}

// Caller holds d->control.
int StopLocked(Device& d) {
    // Done before the running check, so sound is stopped on an idle device as well.
    d.audio.Stop();
    if (!d.running) return QZN_ERR_NOT_RUNNING;
    d.stop = true;
    // The thread has to be gone before StopStream, as it may still be inside NextFrame on the same
    // source. Because of this join, the function must not be reached from the frame callback,
    // which runs on the thread being joined.
    if (d.thread.joinable()) d.thread.join();
    d.source->StopStream();
    d.running = false;
    // A stream that ended by itself is cleaned up like any other, and this is where the caller
    // learns that the device was lost.
    return d.gone.load() ? QZN_ERR_DEVICE_GONE : QZN_OK;
}

// Called once the device is out of the library's map, so no new call can find it, and without the
// library mutex, which the stream thread needs in order to finish.
void CloseDevice(const std::shared_ptr<Device>& d) {
    std::lock_guard lock(d->control);
    StopLocked(*d);
    // A sound thread left running alone (see AudioPlayer::Stop) must not
    // call the caller's callback after the device went.
    std::lock_guard tapLock(d->tap->mutex);
    // Taking the mutex waited for a callback in progress, so none is running when this returns and
    // none starts later.
    d->tap->callback = nullptr;
}

}  // namespace
}  // namespace qzn::capture

using namespace qzn::capture;

extern "C" {

int Initialize_QZN_KVT(void) {
    Library& lib = Lib();
    bool startScript = false;
    {
        std::lock_guard lock(lib.mutex);
        // The flag is tested and set under the lock, so the signal and script are started once per
        // process, even when two threads initialize together or the library is initialized again
        // later.
        if (Simulating() && !lib.scriptStarted) {
            lib.scriptStarted = true;
            startScript = true;
        }
    }
    if (startScript) {
        if (const char* s = std::getenv("QZN_SIM_SIGNAL")) {
            // The starting signal is set before the script runs, so that the script's steps act on
            // top of it. Text that can't be parsed leaves the signal as it was.
            if (auto signal = ParseSignal(s)) Sim().SetSignal(*signal);
        }
        if (const char* s = std::getenv("QZN_SIM_SCRIPT"); s && *s) Sim().RunScript(s);
    }
    if (Simulating()) {
        SimTiming timing;
        if (ReadSimTiming(timing).empty()) SetSimSpeed(timing.speed);
    }
    bool returned = false;
    {
        std::lock_guard lock(lib.mutex);
        lib.initialized = true;
        returned = Enumerate(lib);
    }
    // Sent with the mutex released, since the hotplug callback may call back into the library, for
    // example to count the devices again.
    if (returned) Sim().NotifyHotplug(true);
    return QZN_OK;
}

int UnInitialize_QZN_KVT(void) {
    Library& lib = Lib();
    std::map<int, std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(lib.mutex);
        // The devices are moved out under the lock and closed after it is released: closing joins
        // stream threads, and those take this mutex for every frame.
        devices.swap(lib.devices);
        lib.entries.clear();
        lib.initialized = false;
    }
    for (auto& [h, d] : devices) CloseDevice(d);
    return QZN_OK;
}

// Scans again on each call, so the positions passed to the name and open functions refer to the
// list this call or the last initialization built.
int Get_QZN_KVT_DeviceNum(int* count) {
    if (!count) return QZN_ERR_BAD_ARGUMENT;
    Library& lib = Lib();
    bool returned = false;
    {
        std::lock_guard lock(lib.mutex);
        if (!lib.initialized) {
            *count = 0;
            return QZN_ERR_NOT_INITIALIZED;
        }
        returned = Enumerate(lib);
        *count = int(lib.entries.size());
    }
    if (returned) Sim().NotifyHotplug(true);
    return QZN_OK;
}

int Get_QZN_KVT_DeviceName(int position, char* buffer, int size) {
    if (!buffer || size <= 0) return QZN_ERR_BAD_ARGUMENT;
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    if (position < 0 || position >= int(lib.entries.size())) return QZN_ERR_BAD_ARGUMENT;
    const std::string& name = lib.entries[size_t(position)].name;
    // Leaves room for the terminator: "KVT-742Q-R10" in a buffer of 5 gives "KVT-".
    const size_t n = std::min(name.size(), size_t(size) - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    return QZN_OK;
}

// Works in three steps: check the position and build the source under the library lock, open it
// unlocked, then lock again to give it a handle. A source that fails to open is dropped before
// anything refers to it.
int Open_QZN_KVT_Device(int position, int* handle, QZN_KVT_WindowHandle* window) {
    if (!handle) return QZN_ERR_BAD_ARGUMENT;
    Library& lib = Lib();
    auto d = std::make_shared<Device>();
    {
        std::lock_guard lock(lib.mutex);
        if (!lib.initialized) return QZN_ERR_REINITIALIZE;
        if (position < 0 || position >= int(lib.entries.size())) return QZN_ERR_BAD_ARGUMENT;
        for (auto& [h, other] : lib.devices)
            if (other->position == position) return QZN_ERR_BUSY;
        const Entry& e = lib.entries[size_t(position)];
        if (e.pattern) {
            if (Sim().Generation() != e.generation) return QZN_ERR_REINITIALIZE;
            d->source = std::make_unique<PatternSource>(Sim());
        } else {
            d->source = std::make_unique<V4l2Source>(e.v4l2);
            d->v4l2 = true;
            d->v4l2Entry = e.v4l2;
        }
    }
    // Opening a V4L2 device may block: outside the library lock.
    const int r = d->source->Open();
    if (r != QZN_OK) return r;
    if (d->v4l2) {
        const char* forced = std::getenv("QZN_AUDIO_DEVICE");
        // A non-empty QZN_AUDIO_DEVICE overrides the pairing found from the video node's path. If
        // neither names a device, audioRate stays 0 and StartSound starts nothing.
        d->audioDevice = forced && *forced ? forced : FindAlsaCaptureFor(d->v4l2Entry.path);
        if (!d->audioDevice.empty()) d->audioRate = ProbeAlsaCaptureRate(d->audioDevice);
    }
    std::lock_guard lock(lib.mutex);
    d->handle = lib.nextHandle++;
    d->position = position;
    // Only the pointer is kept, so the render target must stay valid while the device streams.
    // Without one, frames are not presented.
    d->target = window ? *window : nullptr;
    lib.devices[d->handle] = d;
    *handle = d->handle;
    return QZN_OK;
}

int Close_QZN_KVT_Device(int handle) {
    Library& lib = Lib();
    std::shared_ptr<Device> d;
    {
        std::lock_guard lock(lib.mutex);
        auto it = lib.devices.find(handle);
        if (it == lib.devices.end()) return QZN_ERR_BAD_HANDLE;
        d = it->second;
        lib.devices.erase(it);
    }
    CloseDevice(d);
    return QZN_OK;
}

int Set_QZN_KVT_DeviceCallback(int handle, QZN_KVT_FrameCallback callback) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    if (d->running) return QZN_ERR_BUSY;  // the stream thread reads it unlocked
    // The two callback forms exclude each other: StreamLoop prefers the one with context, so it
    // has to be cleared for this one to be called.
    d->callback = callback;
    d->contextCallback = nullptr;
    d->callbackContext = nullptr;
    return QZN_OK;
}

int QZN_KVT_SetFrameCallbackContext(int handle, QZN_KVT_FrameContextCallback callback,
                                    void* context) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    if (d->running) return QZN_ERR_BUSY;  // the stream thread reads it unlocked
    d->callback = nullptr;
    d->contextCallback = callback;
    d->callbackContext = callback ? context : nullptr;
    return QZN_OK;
}

// Frame skip and poll time are atomics that the stream thread reads on each pass, so they can
// change during a stream without the control mutex. The pixel format renegotiates with the source
// and needs a stopped stream.
int Set_QZN_KVT_DeviceParam(int handle, int number, int value) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    switch (number) {
        case QZN_PARAM_FRAME_SKIP:
            if (value < 0) return QZN_ERR_BAD_ARGUMENT;
            d->frameSkip = value;
            return QZN_OK;
        case QZN_PARAM_POLL_MS:
            if (value < 1 || value > 1000) return QZN_ERR_BAD_ARGUMENT;
            d->pollMs = value;
            return QZN_OK;
        case QZN_PARAM_SOURCE_FOURCC: {
            std::lock_guard lock(d->control);
            if (d->running) return QZN_ERR_BUSY;
            return d->source->SelectFourcc(uint32_t(value));
        }
        default:
            return QZN_ERR_BAD_ARGUMENT;
    }
}

int Get_QZN_KVT_DeviceParam(int handle, int number, int* value) {
    if (!value) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    switch (number) {
        case QZN_PARAM_SIGNAL_PRESENT:
            *value = d->source->SignalPresent() ? 1 : 0;
            return QZN_OK;
        case QZN_PARAM_SOURCE_FOURCC:
            *value = int(d->source->SourceFourcc());
            return QZN_OK;
        case QZN_PARAM_FRAME_BYTES: {
            // While streaming this is the real buffer size. Otherwise it is worked out from the
            // signal, where interlaced input is delivered as single fields: 1920x1080 interlaced
            // gives 1920 * 540 * 4 = 4147200 bytes, progressive 8294400.
            if (d->running) {
                *value = int(d->frame.size());
                return QZN_OK;
            }
            const SignalInfo s = d->source->Signal();
            *value = s.width * (s.interlaced ? s.height / 2 : s.height) * 4;
            return QZN_OK;
        }
        case QZN_PARAM_BYTES_PER_PIXEL:
            *value = 4;
            return QZN_OK;
        case QZN_PARAM_FRAME_SKIP:
            *value = d->frameSkip;
            return QZN_OK;
        case QZN_PARAM_POLL_MS:
            *value = d->pollMs;
            return QZN_OK;
        case QZN_PARAM_FRAMES_LOST:
            *value = int(std::min<uint64_t>(d->source->LostFrames(), INT32_MAX));
            return QZN_OK;
        case QZN_PARAM_AUDIO_RATE:
            if (!d->v4l2)
                *value = d->source->Signal().audio48k ? 48000 : 44100;
            else
                *value = d->audioDevice.empty() ? 0 : d->audioRate;
            return QZN_OK;
        default:
            return QZN_ERR_BAD_ARGUMENT;
    }
}

int Get_QZN_KVT_ParameterData(int handle, int* width, int* height, int* rate, int* interlaced,
                              int* audio48k) {
    if (!width || !height || !rate || !interlaced || !audio48k) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    // The height is that of the full frame even for interlaced input, so it isn't the row count of
    // a delivered frame; QZN_PARAM_FRAME_BYTES accounts for that.
    const SignalInfo s = d->source->Signal();
    *width = s.width;
    *height = s.height;
    *rate = s.rate;
    *interlaced = s.interlaced;
    *audio48k = s.audio48k;
    // The rate probed from the paired sound device takes precedence over what the source states.
    // The flag can only say 44.1 kHz or not, so 48000 and 96000 both give 1.
    if (d->v4l2 && d->audioRate > 0) *audio48k = d->audioRate == 44100 ? 0 : 1;
    return QZN_OK;
}

int Get_QZN_KVT_FWVersion(int handle, unsigned char* buffer24) {
    if (!buffer24) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::memset(buffer24, 0, 24);
    const std::string text = d->source->FirmwareText();
    // At most 23 bytes are copied into the zeroed 24, so the text stays terminated, cut short if
    // it is longer.
    std::memcpy(buffer24, text.data(), std::min<size_t>(text.size(), 23));
    return QZN_OK;
}

int Get_QZN_KVT_FPGAVersion(int handle, unsigned char* buffer24) {
    if (!buffer24) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    // The source fills only the first 4 bytes; the other 20 stay zero.
    std::memset(buffer24, 0, 24);
    d->source->FpgaVersion(buffer24);
    return QZN_OK;
}

int Get_QZN_KVT_BypassPortEnable(int handle, unsigned char* enabled) {
    if (!enabled) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    *enabled = d->bypass;
    return QZN_OK;
}

int Set_QZN_KVT_BypassPortEnable(int handle, int enable) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    d->bypass = enable ? 1 : 0;
    return QZN_OK;
}

// Stops the stream and resets the source, leaving the handle open but the stream stopped. A V4L2
// source with nothing to reset is made to look re-enumerated instead: it is reported gone and left
// out of the next enumeration.
int Set_QZN_KVT_FWReset(int handle) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    bool reenumerate = false;
    {
        std::lock_guard lock(d->control);
        StopLocked(*d);
        reenumerate = !d->source->Reset() && d->v4l2;
    }
    if (reenumerate) {
        {
            Library& lib = Lib();
            std::lock_guard lock(lib.mutex);
            // Recorded before the notice is sent, so that a callback that enumerates at once
            // already finds the device missing.
            lib.resetting.insert(Key(d->v4l2Entry));
        }
        Sim().NotifyHotplug(false);
    }
    return QZN_OK;
}

int Run_QZN_KVT(int handle) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    if (d->running) return QZN_ERR_BUSY;
    if (!d->source->SignalPresent()) return QZN_ERR_NO_SIGNAL;
    const int r = d->source->StartStream();
    if (r != QZN_OK) return r;
    // Sized after StartStream and before the thread starts, since StreamLoop takes its length and
    // a pointer into this buffer once, at its start.
    d->frame.assign(size_t(d->source->FrameWidth()) * size_t(d->source->FrameHeight()) * 4, 0);
    // The flags left over from the previous run are cleared before the thread exists; a stop still
    // set would end the new loop at once.
    d->stop = false;
    d->gone = false;
    d->running = true;
    // The raw pointer is enough because StopLocked joins this thread before CloseDevice lets the
    // device go.
    d->thread = std::thread(StreamLoop, d.get());
    StartSound(*d);
    return QZN_OK;
}

int Stop_QZN_KVT(int handle) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    return StopLocked(*d);
}

int Set_QZN_KVT_SoundRenderEnable(int /*reserved*/, int enable) {
    Library& lib = Lib();
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(lib.mutex);
        lib.soundEnable = enable ? 1 : 0;
        // The devices are copied so that each control mutex can be taken without holding the
        // library's.
        for (auto& [h, d] : lib.devices) devices.push_back(d);
    }
    for (auto& d : devices) {
        std::lock_guard lock(d->control);
        d->sound = enable != 0;
        // A stopped device only remembers the switch; Run_QZN_KVT starts its sound later.
        if (d->running) StartSound(*d);
    }
    return QZN_OK;
}

int Set_QZN_KVT_AudioCallback(int handle, QZN_KVT_AudioCallback callback, void* context) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    {
        // Waits for a sound callback in progress, so once this returns the old callback and
        // context are no longer in use. For the same reason it must not be called from within that
        // callback, whose thread already holds this mutex.
        std::lock_guard tapLock(d->tap->mutex);
        d->tap->callback = callback;
        d->tap->context = context;
    }
    const bool tapped = callback != nullptr;
    // Replacing one callback by another needs no restart, as the tap reads the slot for each
    // block. Only going from none to one, or back, changes what StartSound has to set up.
    if (tapped != d->tapped) {
        d->tapped = tapped;
        if (d->running) StartSound(*d);
    }
    return QZN_OK;
}

int QZN_SIM_GetAudioStatistics(long long* frames, long long* cpuNs, long long* dropped,
                               long long* xruns) {
    AudioStatistics& s = AudioStats();
    if (frames) *frames = s.frames.load();
    if (cpuNs) *cpuNs = s.cpuNs.load();
    if (dropped) *dropped = s.dropped.load();
    if (xruns) *xruns = s.xruns.load();
    return QZN_OK;
}

int Set_QZN_Device_SetRendererStatus(int position, int output) {
    if (position < 0 || (output != 0 && output != 1)) return QZN_ERR_BAD_ARGUMENT;
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    // Kept by position and not by handle, so it can be set before the device is opened and remains
    // after it is closed. A position not seen before starts from the defaults.
    lib.render[position].output = output;
    return QZN_OK;
}

int Set_QZN_Device_WindowPosition(int position, QZN_KVT_Rect rect) {
    if (position < 0) return QZN_ERR_BAD_ARGUMENT;
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    lib.render[position].rect = rect;
    return QZN_OK;
}

int GetLibraryVersion(int* year, int* month, int* day, int* build) {
    if (year) *year = LIBRARY_VERSION[0];
    if (month) *month = LIBRARY_VERSION[1];
    if (day) *day = LIBRARY_VERSION[2];
    if (build) *build = LIBRARY_VERSION[3];
    return QZN_OK;
}

int QZN_KVT_GetVideoModes(int handle, QZN_KVT_VideoMode* modes, int capacity, int* count) {
    if (!count || capacity < 0 || (capacity > 0 && !modes)) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    const std::vector<VideoMode> list = d->source->Modes();
    *count = int(list.size());
    // count gets the full number even when fewer fit: with 12 modes and a capacity of 5, 5 are
    // written and count is 12. A capacity of 0 with null modes just asks for the number.
    for (int i = 0; i < capacity && i < int(list.size()); ++i) {
        const VideoMode& m = list[size_t(i)];
        modes[i] = {m.fourcc, m.width, m.height, m.intervalNum, m.intervalDen};
    }
    return QZN_OK;
}

int QZN_KVT_GetVideoMode(int handle, QZN_KVT_VideoMode* mode) {
    if (!mode) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    const VideoMode m = d->source->CurrentMode();
    *mode = {m.fourcc, m.width, m.height, m.intervalNum, m.intervalDen};
    return QZN_OK;
}

int QZN_KVT_SetVideoMode(int handle, const QZN_KVT_VideoMode* mode) {
    if (!mode) return QZN_ERR_BAD_ARGUMENT;
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    if (d->running) return QZN_ERR_BUSY;
    return d->source->SelectMode({mode->fourcc, mode->width, mode->height, mode->intervalNumerator,
                                  mode->intervalDenominator});
}

int QZN_KVT_SetFrameBufferCallback(int handle, QZN_KVT_FrameBufferCallback callback,
                                   void* context) {
    auto d = Find(handle);
    if (!d) return QZN_ERR_BAD_HANDLE;
    std::lock_guard lock(d->control);
    if (d->running) return QZN_ERR_BUSY;  // the stream thread reads it unlocked
    // The buffers it returns must hold width * height * 4 bytes and stay valid until the frame
    // callback for that frame has returned.
    d->frameBuffer = callback;
    d->frameBufferContext = context;
    return QZN_OK;
}

int QZN_KVT_GetFrameArrival(int handle, long long* monotonicNs) {
    // t_frame is thread-local, so this succeeds only inside the frame callback, on its own thread
    // and for its own handle. The handle check keeps 0 from matching the idle state.
    if (!monotonicNs || handle <= 0 || t_frame.handle != handle) return QZN_ERR_BAD_ARGUMENT;
    *monotonicNs = t_frame.arrivalNs;
    return QZN_OK;
}

int QZN_KVT_GetSoundArrival(int handle, long long* monotonicNs) {
    if (!monotonicNs || handle <= 0 || t_sound.handle != handle) return QZN_ERR_BAD_ARGUMENT;
    *monotonicNs = t_sound.arrivalNs;
    return QZN_OK;
}

int QZN_SIM_SetSignal(const char* signal) {
    auto parsed = ParseSignal(signal ? signal : "");
    if (!parsed) return QZN_ERR_BAD_ARGUMENT;
    Sim().SetSignal(*parsed);
    return QZN_OK;
}

// Checks the simulation settings in turn and reports the first one that can't be read. Without
// simulation none is checked and the result is OK.
int QZN_SIM_CheckEnvironment(char* message, int size) {
    std::string error;
    const char* signal = std::getenv("QZN_SIM_SIGNAL");
    const char* script = std::getenv("QZN_SIM_SCRIPT");
    if (!Simulating()) {
        // Neither is read.
    } else if (signal != nullptr && !ParseSignal(signal)) {
        error = "QZN_SIM_SIGNAL: cannot read \"" + std::string(signal) +
                "\" (WIDTHxHEIGHT, p or i, RATE, optionally @44.1: e.g. 1920x1080p60, "
                "1920x1080i50@44.1, or none)";
    } else if (PatternDeviceCount() == 0) {
        error = "QZN_SIM_PATTERN_DEVICES: cannot read \"" +
                std::string(std::getenv("QZN_SIM_PATTERN_DEVICES")) + "\" (a count from 1 to " +
                std::to_string(MAX_PATTERN_DEVICES) + ")";
    } else if (script != nullptr && BadScriptStep(script)) {
        error = "QZN_SIM_SCRIPT: cannot read the step \"" + *BadScriptStep(script) +
                "\" (MS:ACTION, the action a signal, unplug or plug)";
    } else {
        SimTiming timing;
        error = ReadSimTiming(timing);
    }
    if (message != nullptr && size > 0)
        std::snprintf(message, static_cast<size_t>(size), "%s", error.c_str());
    // The result doesn't depend on the buffer: a null or short one loses the text or its end, not
    // the code.
    return error.empty() ? QZN_OK : QZN_ERR_BAD_ARGUMENT;
}

int QZN_SIM_SetPlugged(int plugged) {
    Sim().SetPlugged(plugged != 0);
    return QZN_OK;
}

int QZN_SIM_SetHotplugCallback(QZN_SIM_HotplugCallback callback, void* context) {
    // One callback serves the whole process: notices come from the stream thread on a lost V4L2
    // device, from a firmware reset and from the enumerating calls, so it must cope with different
    // threads.
    Sim().SetHotplug(callback, context);
    return QZN_OK;
}

int QZN_SIM_GetStatistics(long long* frames, long long* drawNs) {
    if (frames) *frames = Sim().Frames();
    if (drawNs) *drawNs = Sim().DrawNs();
    return QZN_OK;
}

}  // extern "C"
