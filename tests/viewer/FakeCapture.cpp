/*
 * Keeps one process-wide object behind the C functions: a test loads a script with Reset, the code
 * under test calls the C functions, and these log their names and answer from the script. A
 * successful Run starts a thread that copies script and callbacks under m_mutex each turn, builds
 * a frame and calls the viewer with no lock held. Stop, Close, UnInitialize and Reset join that
 * thread, which must happen without m_mutex held because the thread needs it to finish its turn.
 * Buffers handed out by the viewer are tracked under a second mutex, and a frame's arrival time
 * travels in a thread-local variable.
 */
#include "FakeCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace qzn::test {

namespace {
// Arrival of the frame the fake's thread is delivering; 0 outside a callback.
thread_local long long t_arrivalNs = 0;
}  // namespace

// Reads the calling thread's own value, so a thread that set none gets 0 even while the fake's
// thread is inside a callback.
long long FakeCapture::CurrentArrivalNs() {
    return t_arrivalNs;
}

// For a test thread that delivers frames itself through CallFrameCallback. The value stays until
// it is set again; only the delivery thread clears its own after each frame.
void FakeCapture::SetArrivalForThisThread(long long ns) {
    t_arrivalNs = ns;
}

// The C functions have no object argument, so they and the tests must meet at this one instance.
// Its state lasts from test to test until Reset.
FakeCapture& FakeCapture::Get() {
    static FakeCapture fake;
    return fake;
}

// Joins the thread before taking m_mutex: the thread locks it every turn, so a join under the lock
// could wait for ever.
void FakeCapture::Reset(const FakeScript& script) {
    StopThread();
    std::lock_guard lock(m_mutex);
    m_script = script;
    m_calls.clear();
    m_callback = nullptr;
    m_contextCallback = nullptr;
    m_callbackContext = nullptr;
    m_frameBuffer = nullptr;
    m_frameBufferContext = nullptr;
    m_delivered = 0;
    m_intoViewer = 0;
    m_lastGiven = nullptr;
    // Taken inside m_mutex. The delivery thread holds only one of the two at a time, so this order
    // cannot deadlock with it.
    std::lock_guard given(m_givenMutex);
    m_givenBuffers.clear();
}

std::vector<std::string> FakeCapture::Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Compares whole entries: "Open" counts every open, "Open:0" only those of position 0, since Open
// logs both forms.
int FakeCapture::Count(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return int(std::count(m_calls.begin(), m_calls.end(), name));
}

// To walk through repeated calls, pass the last result plus one; a negative from starts at 0.
int FakeCapture::Find(const std::string& name, int from) {
    std::lock_guard lock(m_mutex);
    for (int i = std::max(from, 0); i < int(m_calls.size()); ++i)
        if (m_calls[size_t(i)] == name) return i;
    return -1;
}

// Locks m_mutex, which is not recursive, so code already holding Lock() must push to m_calls
// directly.
void FakeCapture::Log(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(name);
}

// Ends an earlier stream first: assigning to a std::thread that is still joinable would terminate
// the program. m_stop may be cleared only after that join, or the old thread could miss its order
// to stop.
void FakeCapture::StartThread() {
    StopThread();
    m_stop = false;
    m_running = true;
    m_thread = std::thread([this] {
        std::vector<unsigned char> frame;
        // Starts at 0 again with each Run, while the delivered count goes on until Reset.
        int sequence = 0;
        while (!m_stop.load()) {
            QZN_KVT_FrameCallback plainCallback;
            QZN_KVT_FrameContextCallback contextCallback;
            void* callbackContext;
            QZN_KVT_FrameBufferCallback frameBuffer = nullptr;
            void* frameBufferContext = nullptr;
            bool deliver;
            size_t length;
            uint8_t fill;
            bool rowPattern = false;
            int width = 0, height = 0;
            {
                // One consistent copy per turn: a callback or script changed under the lock takes
                // effect from the next turn, not in the frame already under way.
                std::lock_guard lock(m_mutex);
                plainCallback = m_callback;
                contextCallback = m_contextCallback;
                callbackContext = m_callbackContext;
                deliver = m_script.deliverFrames;
                fill = m_script.fill;
                rowPattern = m_script.rowPattern;
                const FakeSignal& s = m_script.signal;
                width = s.width;
                // An interlaced signal comes as single fields of half the height: 1080 gives 540
                // rows.
                height = s.interlaced ? s.height / 2 : s.height;
                // Only frames of the announced size go into the viewer's buffers.
                if (m_script.useFrameBuffer && m_script.frameLength < 0 &&
                    m_script.bytesPerPixel == 4) {
                    frameBuffer = m_frameBuffer;
                    frameBufferContext = m_frameBufferContext;
                }
                // A scripted length of 0 or more wins, to test odd sizes. Otherwise 1920x1080 at 4
                // bytes gives 8294400, and the same signal interlaced 4147200.
                length = m_script.frameLength >= 0
                             ? size_t(m_script.frameLength)
                             : size_t(s.width) * size_t(s.interlaced ? s.height / 2 : s.height) *
                                   size_t(m_script.bytesPerPixel);
            }
            // Uses the callbacks copied for this turn, the context variant first. The check for
            // neither being set comes before any call.
            auto callback = [&](int handle, int sequence, unsigned char* data, int length) {
                if (contextCallback)
                    contextCallback(callbackContext, handle, sequence, data, length);
                else
                    plainCallback(handle, sequence, data, length);
            };
            if (!deliver || (!plainCallback && !contextCallback)) {
                // Counted after the script was read and with no callback running, which is what
                // lets a test wait for this number to grow. The short sleep keeps an idle stream
                // from spinning.
                ++m_idleTurns;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            // Stamped before the viewer is asked for a buffer, so both of its callbacks see the
            // same arrival for this frame.
            t_arrivalNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
            unsigned char* given =
                frameBuffer ? frameBuffer(frameBufferContext, 7, width, height) : nullptr;
            // Picture row y of a frame in memory rows top-down or bottom-up.
            auto paintRows = [&](unsigned char* p, bool topDown) {
                // Rows are four bytes a pixel. Row 40 is filled with 280 mod 256 = 24; top-down it
                // is memory row 40, bottom-up at height 1080 it is memory row 1039.
                const size_t rowBytes = size_t(width) * 4;
                for (int y = 0; y < height && size_t(y + 1) * rowBytes <= length; ++y)
                    std::memset(p + size_t(topDown ? y : height - 1 - y) * rowBytes, uint8_t(y * 7),
                                rowBytes);
            };
            // When the viewer gives no buffer, or the frame is empty, the frame is still
            // delivered, from the fake's own memory.
            if (given && length > 0) {
                if (rowPattern) {
                    paintRows(given, true);
                } else {
                    // Byte 0 then carries the low byte of the sequence: frame 258 shows 2.
                    std::memset(given, fill, length);
                    given[0] = static_cast<unsigned char>(sequence);
                }
                // Noted before the callback runs, so a check made inside it already finds this
                // buffer.
                m_lastGiven = given;
                {
                    // Its own mutex, so WroteIntoViewerBuffer can be asked without touching
                    // m_mutex. The search keeps each pointer once, however often the viewer reuses
                    // it.
                    std::lock_guard lock(m_givenMutex);
                    if (std::find(m_givenBuffers.begin(), m_givenBuffers.end(), given) ==
                        m_givenBuffers.end())
                        m_givenBuffers.push_back(given);
                }
                // No lock is held here, so the viewer may call the fake's C functions from its
                // callback. The counters go up only after it returns and so count finished
                // callbacks.
                callback(1, sequence++, given, int(length));
                ++m_intoViewer;
            } else {
                // Allocated once per size change: the fake itself, not the viewer.
                if (frame.size() != length || (length > 1 && frame[1] != fill))
                    frame.assign(length, fill);
                if (rowPattern)
                    paintRows(frame.data(), false);
                else if (!frame.empty())
                    frame[0] = static_cast<unsigned char>(sequence);
                callback(1, sequence++, frame.data(), int(length));
            }
            // Back to 0, so that QZN_KVT_GetFrameArrival refuses outside a callback.
            t_arrivalNs = 0;
            ++m_delivered;
            // Nothing paces the frames: they come as fast as the viewer returns, and the script's
            // rate is only reported.
            std::this_thread::yield();
        }
    });
}

// Runs the callback on the caller's thread, after releasing the lock for the same reason as the
// delivery thread, and gives back its result, or 0 when none is set.
int FakeCapture::CallFrameCallback(int handle, int sequence, unsigned char* data, int length) {
    QZN_KVT_FrameCallback plain;
    QZN_KVT_FrameContextCallback withContext;
    void* context;
    {
        std::lock_guard lock(m_mutex);
        plain = m_callback;
        withContext = m_contextCallback;
        context = m_callbackContext;
    }
    if (withContext) return withContext(context, handle, sequence, data, length);
    return plain ? plain(handle, sequence, data, length) : 0;
}

// Waits for a callback in progress to return, so it must not be called from one. Calling it with
// no thread running does no harm, and m_running turns false only after the join.
void FakeCapture::StopThread() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_running = false;
}

}  // namespace qzn::test

using qzn::test::FakeCapture;

namespace {
FakeCapture& F() {
    return FakeCapture::Get();
}

// Takes the lock through Log, so it suits only functions that do not hold Lock() themselves.
int Logged(const char* name, int result) {
    F().Log(name);
    return result;
}
}  // namespace

extern "C" {

int Initialize_QZN_KVT(void) {
    return Logged("Initialize", 1);
}
int UnInitialize_QZN_KVT(void) {
    F().StopThread();
    return Logged("UnInitialize", 1);
}
int Get_QZN_KVT_DeviceNum(int* count) {
    auto lock = F().Lock();
    F().m_calls.push_back("DeviceNum");
    *count = int(F().m_script.names.size());
    return F().m_script.deviceNumResult;
}
int Get_QZN_KVT_DeviceName(int position, char* buffer, int size) {
    auto lock = F().Lock();
    F().m_calls.push_back("DeviceName");
    const auto& names = F().m_script.names;
    if (position < 0 || position >= int(names.size()) || size <= 0) return 1004;
    std::strncpy(buffer, names[size_t(position)].c_str(), size_t(size) - 1);
    return 1;
}
int Open_QZN_KVT_Device(int position, int* handle, QZN_KVT_WindowHandle*) {
    auto lock = F().Lock();
    F().m_calls.push_back("Open:" + std::to_string(position));
    F().m_calls.push_back("Open");
    auto& s = F().m_script;
    int r = s.openResult;
    // With openResults {3, 1} the first open answers 3, the second 1, and later ones openResult.
    if (!s.openResults.empty()) {
        r = s.openResults.front();
        s.openResults.pop_front();
    }
    if (r == 1) *handle = 7;
    return r;
}
// The thread is joined before the entry is written, so "Close" in the log means no more frames
// from it.
int Close_QZN_KVT_Device(int) {
    F().StopThread();
    return Logged("Close", 1);
}
int Set_QZN_KVT_DeviceCallback(int, QZN_KVT_FrameCallback callback) {
    auto lock = F().Lock();
    F().m_calls.push_back("Callback");
    // Each setter clears the other's callback, so the last one set is the one used.
    F().m_callback = callback;
    F().m_contextCallback = nullptr;
    return F().m_script.callbackResult;
}
int QZN_KVT_SetFrameCallbackContext(int, QZN_KVT_FrameContextCallback callback, void* context) {
    auto lock = F().Lock();
    F().m_calls.push_back("Callback");
    F().m_callback = nullptr;
    F().m_contextCallback = callback;
    F().m_callbackContext = context;
    return F().m_script.callbackResult;
}
int Set_QZN_KVT_DeviceParam(int, int number, int value) {
    auto lock = F().Lock();
    // The value goes into the log only; reading the parameter back does not return it.
    F().m_calls.push_back("SetParam:" + std::to_string(number) + "=" + std::to_string(value));
    return F().m_script.setParamResult;
}
int Get_QZN_KVT_DeviceParam(int, int number, int* value) {
    auto lock = F().Lock();
    F().m_calls.push_back("GetParam:" + std::to_string(number));
    const auto& s = F().m_script;
    *value = number == 19 ? s.bytesPerPixel : 0;
    // Parameters the script does not name answer 1.
    auto it = s.paramResults.find(number);
    return it == s.paramResults.end() ? 1 : it->second;
}
int Get_QZN_KVT_ParameterData(int, int* width, int* height, int* rate, int* interlaced,
                              int* audio48k) {
    auto lock = F().Lock();
    F().m_calls.push_back("ParameterData");
    const auto& s = F().m_script;
    // A scripted failure leaves all five outputs as the caller had them.
    if (s.parameterDataResult != 1) return s.parameterDataResult;
    *width = s.signal.width;
    *height = s.signal.height;
    *rate = s.signal.rate;
    *interlaced = s.signal.interlaced;
    *audio48k = s.signal.audio48k;
    return 1;
}
int Get_QZN_KVT_FWVersion(int, unsigned char* buffer) {
    auto lock = F().Lock();
    F().m_calls.push_back("FWVersion");
    const auto& s = F().m_script;
    // Copies the characters alone, 24 at most: "FW1234" writes six bytes and no terminating zero.
    std::memcpy(buffer, s.firmware.data(), std::min<size_t>(s.firmware.size(), 24));
    return s.fwResult;
}
int Get_QZN_KVT_FPGAVersion(int, unsigned char* buffer) {
    auto lock = F().Lock();
    F().m_calls.push_back("FPGAVersion");
    buffer[0] = F().m_script.fpga[0];
    buffer[1] = F().m_script.fpga[1];
    return F().m_script.fpgaResult;
}
int Get_QZN_KVT_BypassPortEnable(int, unsigned char* enabled) {
    auto lock = F().Lock();
    F().m_calls.push_back("GetBypass");
    *enabled = F().m_script.bypass;
    return 1;
}
int Set_QZN_KVT_BypassPortEnable(int, int enable) {
    auto lock = F().Lock();
    F().m_calls.push_back("SetBypass:" + std::to_string(enable));
    return F().m_script.setBypassResult;
}
int Set_QZN_KVT_FWReset(int) {
    auto lock = F().Lock();
    F().m_calls.push_back("FWReset");
    return F().m_script.resetResult;
}
// The inner block releases the lock before StartThread, which may have to join an earlier thread
// that is waiting for it.
int Run_QZN_KVT(int) {
    int r;
    {
        auto lock = F().Lock();
        F().m_calls.push_back("Run");
        r = F().m_script.runResult;
    }
    if (r == 1) F().StartThread();
    return r;
}
int Stop_QZN_KVT(int) {
    // Joined before locking, and before "Stop" is logged; a scripted failure still ends the
    // stream.
    F().StopThread();
    auto lock = F().Lock();
    F().m_calls.push_back("Stop");
    return F().m_script.stopResult;
}
int Set_QZN_KVT_SoundRenderEnable(int, int enable) {
    return Logged(("Sound:" + std::to_string(enable)).c_str(), 1);
}
// The callback is not kept, only whether one was given.
int Set_QZN_KVT_AudioCallback(int, QZN_KVT_AudioCallback callback, void*) {
    return Logged(callback ? "AudioCallback:set" : "AudioCallback:none", 1);
}
int Set_QZN_Device_SetRendererStatus(int position, int output) {
    return Logged(("Renderer:" + std::to_string(position) + "=" + std::to_string(output)).c_str(),
                  1);
}
int Set_QZN_Device_WindowPosition(int position, QZN_KVT_Rect r) {
    return Logged(
        ("WindowPosition:" + std::to_string(position) + ":" + std::to_string(r.left) + "," +
         std::to_string(r.top) + "," + std::to_string(r.right) + "," + std::to_string(r.bottom))
            .c_str(),
        1);
}
int QZN_KVT_GetVideoModes(int, QZN_KVT_VideoMode* modes, int capacity, int* count) {
    auto lock = F().Lock();
    const auto& list = F().m_script.modes;
    *count = int(list.size());
    // count reports the whole list even when capacity is smaller: five modes with room for two
    // give count 5 and two entries.
    for (int i = 0; i < capacity && i < int(list.size()); ++i) modes[i] = list[size_t(i)];
    return 1;
}
int QZN_KVT_GetVideoMode(int, QZN_KVT_VideoMode* mode) {
    auto lock = F().Lock();
    *mode = F().m_script.mode;
    return 1;
}
int QZN_KVT_SetVideoMode(int, const QZN_KVT_VideoMode* mode) {
    auto lock = F().Lock();
    F().m_calls.push_back("SetVideoMode:" + std::to_string(mode->width) + "x" +
                          std::to_string(mode->height) + "/" +
                          std::to_string(mode->intervalDenominator));
    // An accepted mode is what QZN_KVT_GetVideoMode then returns. The script's signal stays, so
    // frames keep their size.
    if (F().m_script.setModeResult == 1) F().m_script.mode = *mode;
    return F().m_script.setModeResult;
}
int QZN_KVT_SetFrameBufferCallback(int, QZN_KVT_FrameBufferCallback callback, void* context) {
    // The buffer callback must be set before Run; a refused call changes nothing.
    if (F().Running()) return 1008;  // as the library: not while streaming
    auto lock = F().Lock();
    F().m_frameBuffer = callback;
    F().m_frameBufferContext = context;
    return 1;
}
int QZN_KVT_GetFrameArrival(int, long long* ns) {
    // Works only on the thread that carries an arrival, in practice inside a frame callback.
    const long long arrival = FakeCapture::CurrentArrivalNs();
    if (!ns || arrival == 0) return 1004;
    *ns = arrival;
    return 1;
}
int QZN_KVT_GetSoundArrival(int, long long*) {
    return 1004;  // the fake has no sound: the session stamps it itself
}
int GetLibraryVersion(int* a, int* b, int* c, int* d) {
    *a = 2026;
    *b = 1;
    *c = 2;
    *d = 3;
    return Logged("LibraryVersion", 1);
}

}  // extern "C"
