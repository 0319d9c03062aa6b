// Scripted fake of the capture library for the viewer's tests: the same C
// functions, answering from a script and recording every call. While running
// it delivers frames from a thread of its own; Stop_QZN_KVT joins that thread,
// so no callback runs after it returns, whatever code it answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QZN_KVT_Frames.h"
#include "QZN_KVT_Modes.h"
#include "QZN_KVT_SDK.h"

namespace qzn::test {

struct FakeSignal {
    int width = 1920;
    int height = 1080;
    int rate = 60;
    int interlaced = 0;
    int audio48k = 1;
};

struct FakeScript {
    std::vector<std::string> names{"KVT-742Q-R10"};
    int deviceNumResult = 1;
    std::deque<int> openResults;  // consumed one per open; then openResult
    int openResult = 1;
    int callbackResult = 1;
    std::map<int, int> paramResults;  // Get_ parameter number -> result (default 1)
    int bytesPerPixel = 4;
    int setParamResult = 1;
    int parameterDataResult = 1;
    FakeSignal signal;
    int fwResult = 1;
    std::string firmware = "FW1234";
    int fpgaResult = 1;
    uint8_t fpga[2] = {0x02, 0x1F};
    unsigned char bypass = 0;
    int setBypassResult = 1;
    int resetResult = 1;
    int runResult = 1;
    int stopResult = 1;
    bool deliverFrames = true;  // while running
    int frameLength = -1;       // -1: the signal's frame size
    uint8_t fill = 0;           // every byte of a frame but byte 0 (the sequence)
    // Frames written into the buffers the viewer's frame buffer callback
    // gives (rows top-down), as the library does; else into the fake's own
    // (rows bottom-up), as a library without that does.
    bool useFrameBuffer = true;
    // Every byte of picture row y is y * 7 (mod 256), in either layout,
    // instead of fill and the sequence.
    bool rowPattern = false;
    // Video modes offered, and the current one (SetVideoMode changes it).
    std::vector<QZN_KVT_VideoMode> modes;
    QZN_KVT_VideoMode mode{};
    int setModeResult = 1;
};

class FakeCapture {
  public:
    static FakeCapture& Get();
    // New script, call log cleared; stops a stream left running.
    void Reset(const FakeScript& script = FakeScript());
    FakeScript& Script() { return m_script; }  // change between calls, under Lock()
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_mutex); }

    std::vector<std::string> Calls();
    int Count(const std::string& name);
    // Index of the first call of name at or after from; -1 when none.
    int Find(const std::string& name, int from = 0);
    void Log(const std::string& name);
    int FramesDelivered() const { return m_delivered.load(); }
    // Turns of the delivery thread that delivered nothing (deliverFrames off):
    // once it grows after a switch-off, no frame is in flight any more.
    int IdleTurns() const { return m_idleTurns.load(); }
    // Of those, frames written into a buffer the viewer gave, and the last
    // such buffer.
    int FramesIntoViewerBuffers() const { return m_intoViewer.load(); }
    const unsigned char* LastViewerBuffer() const { return m_lastGiven.load(); }
    // True when the fake wrote a frame into buffer, one the viewer gave it.
    bool WroteIntoViewerBuffer(const unsigned char* buffer) {
        std::lock_guard lock(m_givenMutex);
        for (const unsigned char* b : m_givenBuffers)
            if (b == buffer) return true;
        return false;
    }
    // Frames delivered from this thread carry this arrival (0: none).
    static void SetArrivalForThisThread(long long ns);
    // During a callback from the fake's thread: when that frame "arrived".
    static long long CurrentArrivalNs();
    bool Running() const { return m_running.load(); }
    // Calls the frame callback the viewer set, as the library's thread would.
    int CallFrameCallback(int handle, int sequence, unsigned char* data, int length);

    // Used by the fake's C functions.
    std::mutex m_mutex;  // protects m_script, m_calls and the callback
    FakeScript m_script;
    std::vector<std::string> m_calls;
    QZN_KVT_FrameCallback m_callback = nullptr;
    // The context variant; either one is set ("Callback" in the log).
    QZN_KVT_FrameContextCallback m_contextCallback = nullptr;
    void* m_callbackContext = nullptr;
    QZN_KVT_FrameBufferCallback m_frameBuffer = nullptr;
    void* m_frameBufferContext = nullptr;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_delivered{0};
    std::atomic<int> m_idleTurns{0};
    std::atomic<int> m_intoViewer{0};
    std::atomic<const unsigned char*> m_lastGiven{nullptr};
    std::mutex m_givenMutex;
    std::vector<const unsigned char*> m_givenBuffers;  // every one written into
    void StartThread();
    void StopThread();

  private:
    std::thread m_thread;
};

}  // namespace qzn::test
