// The words of what the protocol layer and the bottom layer report as values:
// status log notes, progress phases, refused bitstreams, numbers and panel fields,
// damaged firmware images, result codes and the steps a flash operation failed at.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "core/FlashFailure.h"
#include "core/NumberEntry.h"
#include "core/ResultCode.h"
#include "files/FileBytes.h"
#include "protocol/BitFile.h"
#include "protocol/BootImage.h"
#include "protocol/HidReports.h"
#include "protocol/ProtocolNote.h"

namespace qzn {

// The text of a result code; anything outside 0-9 is "unknown error".
const char* TransferStatusText(int32_t code);
inline const char* TransferStatusText(ResultCode code) {
    return TransferStatusText(ToInt(code));
}
// "erasing", "writing", ... as a verdict names the step.
const char* FlashStepText(FlashStep step);

// "REGISTER \"0x101\" is too large: at most 0xff." and the like; field names
// what was typed where.
std::string NumberRefusal(const std::string& field, const std::string& text, NumberCheck check,
                          uint32_t max, bool hex);

// The status log line of a note, its line end included.
const char* NoteText(ProtocolNote note);
// "Erasing", "Writing".
const char* PhaseText(ProgressPhase phase);
// The message a refused header shows (empty for Ok); fileName, when given, is
// named in the messages that are not the reader's own fixed texts.
std::string BitHeaderRefusal(BitHeaderCheck check, const BitHeaderFacts& facts,
                             const std::string& fileName = {});
// The message a refused bitstream shows.
std::string BitRefusalText(const BitRefusal& refusal);
// Why the HID panel's fields cannot be sent (empty when they can).
std::string PanelFieldsRefusal(const PanelFieldsCheck& check);
// The version queries' log lines; the device's text is escaped, as it
// reaches the log, the terminal and JSON.
std::string FirmwareVersionLine(const std::string& version);
std::string FpgaVersionLine(uint8_t value);
// Why a read-back file cannot be written, in words.
std::string ReadBackErrorText(const ReadBackError& error);
// A file that could not be loaded: the box's first line, then the path and the
// system's reason ("/a/Update.img: No such file or directory."); limit is
// the size that was too large.
std::string LoadFailureText(const char* title, const std::string& path, int error,
                            uint64_t limit = INT32_MAX);
// How long the window waits for a pipe or FIFO chosen as an image to be written.
constexpr int IMAGE_WRITER_WAIT_S = 5;
// A pipe or FIFO that nothing wrote to in that time.
std::string NoWriterText(const std::string& path);
// What is wrong with a firmware image, in words (empty for an image without fault).
std::string DescribeImageFault(const ImageCheck& check);

}  // namespace qzn
