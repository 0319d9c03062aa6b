// The words of what the protocol layer reports as values: its status log
// notes, progress phases, refused bitstreams and damaged firmware images.
#pragma once

#include <string>

#include "protocol/BitFile.h"
#include "protocol/BootImage.h"
#include "protocol/HidReports.h"
#include "protocol/ProtocolNote.h"

namespace qzn {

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
// What is wrong with a firmware image, in words (empty for an image without fault).
std::string DescribeImageFault(const ImageCheck& check);

}  // namespace qzn
