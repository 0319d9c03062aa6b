// The refusals every start shares: the device entry that does not open and the
// image that cannot be read. Each is worded here only.
#include <cstdint>

#include "protocol/BitFile.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

bool Configurator::Refuse(Refusal reason, const std::string& text, MsgIcon icon) {
    m_refusal = StartResult{false, reason, text, true};
    m_events.Notify({NoticeKind::Refusal, text, icon});
    return false;
}

bool Configurator::Refused(Refusal reason, const std::string& text) {
    m_refusal = StartResult{false, reason, text, false};
    return false;
}

StartResult Configurator::Attempt(const std::function<bool()>& start) {
    m_refusal = StartResult{};
    if (start()) return StartResult{true, Refusal::None, {}, false};
    return m_refusal;
}

bool Configurator::TellOpenFailed() {
    return Refuse(Refusal::OpenFailed, IDS_OPEN_FAILED, MsgIcon::Error);
}

bool Configurator::OpenOrRefuse(int index, uint32_t tag, NoBootLoaderTold told,
                                bool programmerAnswers) {
    switch (OpenDeviceEntry(index, tag, programmerAnswers)) {
        case EntryOpened:
            return true;
        case EntryOpenFailed:
            return TellOpenFailed();
        case EntryNoBootLoader:
            break;
    }
    switch (told) {
        case NoBootLoaderTold::Box:
            return Refuse(Refusal::NoBootLoader, IDS_NO_BOOTLOADER, MsgIcon::Error);
        case NoBootLoaderTold::LogWithAdvice:
            // The log line says it whole, with the advice: the user has been told.
            AppendLog(std::string(IDS_NO_BOOTLOADER) + "\n");
            m_refusal = StartResult{false, Refusal::NoBootLoader, IDS_NO_BOOTLOADER, true};
            return false;
        case NoBootLoaderTold::LogLine:
            AppendLog(std::string(LOG_NO_BOOTLOADER) + "\n");
            return Refused(Refusal::NoBootLoader, LOG_NO_BOOTLOADER);
    }
    return Refused(Refusal::NoBootLoader);
}

bool Configurator::ReadImageOrRefuse(const std::string& path, ImageBytes& image,
                                     const ImageReadWords& words) {
    // A stop signal ends the wait for a FIFO's writer (the caller reports it).
    bool gaveUp = false;
    switch (image.Read(path, INT32_MAX, ImageWaitStop(&gaveUp))) {
        case FileRead::Ok:
            return true;
        case FileRead::Stopped:
            // A stop signal without a wait given up: the caller reports the stop.
            if (!gaveUp) return Refused(Refusal::ImageUnreadable);
            return Refuse(Refusal::ImageUnreadable, NoWriterText(path), MsgIcon::Error);
        case FileRead::OpenFailed:
            return Refuse(Refusal::ImageUnreadable,
                          LoadFailureText(words.openFailed, path, image.ReadError()),
                          MsgIcon::None);
        case FileRead::TooLarge:
            if (words.tooLarge != nullptr)
                return Refuse(Refusal::ImageUnreadable, words.tooLarge, MsgIcon::Error);
            [[fallthrough]];
        case FileRead::ReadFailed:
            return Refuse(Refusal::ImageUnreadable,
                          LoadFailureText(words.readFailed, path, image.ReadError()),
                          MsgIcon::None);
    }
    return Refused(Refusal::ImageUnreadable);
}

}  // namespace qzn
