/*
 * Turns result codes, progress notes, check results and file faults into the English text for the
 * log and the message boxes. The functions keep no state: those with fixed wording return
 * constants the caller need not free, those that insert values build a std::string. For the
 * refusal functions an empty string means there is nothing to refuse, and OpenPanelDevice goes on
 * to open the device on exactly that answer. BitRefusalText hands header faults on to
 * BitHeaderRefusal, and PanelFieldsRefusal leaves the number faults to NumberRefusal.
 */
#include "service/ProtocolTexts.h"

#include <cstdio>
#include <cstring>

#include "core/DeviceText.h"
#include "service/ServiceTexts.h"

namespace qzn {

const char* TransferStatusText(int32_t code) {
    // The position in the table is the code, so entries must keep their order: code 0 gives
    // "success" and code 7 "SPI flash erase failed".
    static const char* const TEXTS[] = {
        "success",
        "failed",
        "invalid media type",
        "invalid firmware signature",
        "device create failed",
        "incorrect image length",
        "invalid file",
        "SPI flash erase failed",
        "corrupt firmware image file",
        "I2C E2PROM unknown I2C size",
    };
    // Codes arrive as plain integers, so both ends are checked before indexing. A longer table
    // needs the 9 raised with it, or its new entries would read as "unknown error".
    if (code < 0 || code > 9) return "unknown error";
    return TEXTS[code];
}

// The phrases are lower-case fragments without a full stop, so they can stand inside a longer
// sentence.
const char* FlashStepText(FlashStep step) {
    switch (step) {
        case FlashStep::FlashMode:
            return "switching the device's flash mode";
        case FlashStep::Erase:
            return "erasing";
        case FlashStep::Write:
            return "writing";
        case FlashStep::SizeRecord:
            return "writing the size record";
        case FlashStep::Read:
            return "reading";
        // A missing design shows up while the size record is being read, so the step is named
        // after that read.
        case FlashStep::NoDesign:
            return "reading the size record";
        case FlashStep::Reset:
            return "resetting the device";
        case FlashStep::File:
            return "writing the file";
        case FlashStep::Verify:
            return "verifying";
        case FlashStep::None:
            break;
    }
    // Reached for None, and for a value that matches no enumerator: the caller gets an empty
    // string, not a null pointer.
    return "";
}

// Builds the message for one typed number; field is its label, text what was typed and max the
// largest value accepted. hex selects both the notation of the limit and the advice on how to type
// the number, so it has to match the way the field was parsed. With field "Data byte", text "1FF",
// max 0xFF and hex set, TooLarge gives: Data byte "1FF" is too large: at most FF (hexadecimal).
std::string NumberRefusal(const std::string& field, const std::string& text, NumberCheck check,
                          uint32_t max, bool hex) {
    char limit[32];
    // Hexadecimal fields are typed without a prefix, so their limit is shown without one: 0xFF
    // becomes "FF", and "0xff" for the other fields. Even a full 32-bit value needs only 11
    // characters with its terminator.
    std::snprintf(limit, sizeof limit, hex ? "%X" : "0x%x", static_cast<unsigned>(max));
    switch (check) {
        case NumberCheck::Ok:
            return {};
        case NumberCheck::Empty:
            // The range is given for hexadecimal fields only; the others are just asked for a
            // number.
            return field + " is empty: enter a number" +
                   (hex ? std::string(" in hexadecimal (0 to ") + limit + ")." : ".");
        case NumberCheck::NotANumber:
            return field + " \"" + text + "\" is not a number" +
                   (hex ? std::string(": hexadecimal digits without a prefix, such as 1A.")
                        : std::string(": 0x1A hexadecimal, 032 octal or 26 decimal."));
        case NumberCheck::TooLarge:
            return field + " \"" + text + "\" is too large: at most " + limit +
                   (hex ? " (hexadecimal)." : ".");
    }
    return {};
}

// The callers append the result to the log as it stands, so a new text has to bring its own line
// end.
const char* NoteText(ProtocolNote note) {
    switch (note) {
        case ProtocolNote::BitImageRefused:
            return "Failed to parse BIT file.\n";
        case ProtocolNote::FlashModeOnForWriteFailed:
            return "Failed to put device into flash writing mode.\n";
        case ProtocolNote::ImageNotRead:
            return "Opening file failed.\n";
        case ProtocolNote::ImageEmpty:
            return "The file is empty.\n";
        case ProtocolNote::ImageTooLargeForFlash:
            return "The file does not fit into the device flash.\n";
        case ProtocolNote::CancelledBeforeErase:
            return texts::LOG_CANCELLED_BEFORE_ERASE;
        case ProtocolNote::ErasingFlash:
            return "Erasing flash memory...\n";
        case ProtocolNote::SectorEraseFailed:
            return "Flash sector erase failed.\n";
        case ProtocolNote::ProgrammingFlash:
            return "Programming flash memory...\n";
        case ProtocolNote::PageWriteFailed:
            return "Writing to device failed.\n";
        case ProtocolNote::SizeRecordWriteFailed:
            return "Writing BIT size to device failed.\n";
        case ProtocolNote::StoppedPartWay:
            return texts::LOG_STOPPED_PART_WAY;
        case ProtocolNote::WriteIncomplete:
            return "Failed to download entire file.\n";
        case ProtocolNote::FlashModeOffAfterWriteFailed:
            return "Failed to put device out of flash writing mode.\n";
        case ProtocolNote::ResetFailed:
            return "Failed to reset device after file transfer.\n";
        case ProtocolNote::FlashModeOnForReadFailed:
            return "Failed to put device into flash reading mode.\n";
        case ProtocolNote::ReadBackFileNotOpen:
            return "Opening file for writing failed.\n";
        case ProtocolNote::SizeRecordRequestFailed:
            return "Failed initializing flash page 0 read.\n";
        case ProtocolNote::SizeRecordReadFailed:
            return "Failed reading flash page 0.\n";
        case ProtocolNote::SizeRecordInvalid:
            return "Failed getting BIT file size.\n";
        case ProtocolNote::NoCompleteDesign:
            return texts::LOG_NO_COMPLETE_DESIGN;
        case ProtocolNote::ReadStopped:
            return texts::LOG_READ_STOPPED;
        case ProtocolNote::PageRequestFailed:
            return "Error initializing flash page upload.\n";
        case ProtocolNote::PageReadFailed:
            return "Error uploading page from flash.\n";
        case ProtocolNote::ReadBackFileWriteFailed:
            return "Writing to file failed.\n";
        case ProtocolNote::ReadIncomplete:
            return "Failed to upload entire file.\n";
        case ProtocolNote::FlashModeOffAfterReadFailed:
            return "Failed to put device out of flash reading mode.\n";
        case ProtocolNote::DownloadingFirmware:
            return "Downloading firmware...\n";
        case ProtocolNote::DownloadingBootProgrammer:
            return "Downloading boot programmer...\n";
        case ProtocolNote::BootProgrammerMissing:
            return "CyBootProgrammer.img file missing.\n";
        case ProtocolNote::BootProgrammerRefused:
            return texts::IDS_SIMULATOR_BOOT_PROGRAMMER;
        case ProtocolNote::WaitingForReenumeration:
            return "Waiting for device to reenumerate...\n";
        case ProtocolNote::FirmwareImageRefused:
            return texts::LOG_NOT_FIRMWARE_IMAGE;
        case ProtocolNote::VendorEntryCannotUpdate:
            return texts::LOG_VENDOR_ENTRY_NO_UPDATE;
        case ProtocolNote::UploadingFpgaDesign:
            return "Uploading FPGA design...\n";
        case ProtocolNote::VerifyingFirmware:
            return "Verifying the firmware written...\n";
        case ProtocolNote::VerifyMatched:
            return "Verify: the flash holds the image.\n";
        case ProtocolNote::VerifyMismatch:
            return texts::LOG_VERIFY_MISMATCH;
        case ProtocolNote::VerifyReadFailed:
            return "Verify: the flash could not be read back.\n";
    }
    return "";
}

// WorkerContext uses this text twice, to start the progress clock's phase and to label the phase
// on the window, so both carry the same wording.
const char* PhaseText(ProgressPhase phase) {
    switch (phase) {
        case ProgressPhase::Erasing:
            return texts::PHASE_ERASING;
        case ProgressPhase::Writing:
            return texts::PHASE_WRITING;
        case ProgressPhase::Verifying:
            return texts::PHASE_VERIFYING;
        case ProgressPhase::Reading:
            return texts::PHASE_READING;
    }
    return "";
}

// Explains why a bit file's header was refused, or returns an empty string for Ok. The file name
// is used only in the two length messages; the other faults have fixed texts.
std::string BitHeaderRefusal(BitHeaderCheck check, const BitHeaderFacts& facts,
                             const std::string& fileName) {
    const std::string named = fileName.empty() ? std::string("The bit file") : fileName;
    switch (check) {
        case BitHeaderCheck::TooSmall:
            return texts::IDS_BIT_TOO_SMALL;
        case BitHeaderCheck::BadStartMarker:
            return texts::IDS_BIT_BAD_MARKER;
        case BitHeaderCheck::BadHeader:
            return texts::IDS_BIT_BAD_HEADER;
        case BitHeaderCheck::LengthMismatch:
            // facts.declared is optional and is dereferenced just below, so a header that yielded
            // no length must leave here with its own message. With 1000 declared and 900 held, the
            // longer message names both numbers.
            if (!facts.declared) return named + texts::IDS_BIT_BAD_DATA_LENGTH;
            return named + texts::IDS_BIT_LENGTH_MISMATCH + " Its header declares " +
                   std::to_string(*facts.declared) +
                   " bytes of configuration data; the file holds " + std::to_string(facts.held) +
                   ". Nothing was written.";
        case BitHeaderCheck::Ok:
            break;
    }
    return {};
}

// A fault in opening or reading the file comes first, since the header check has something to say
// only about a file that was read. With no file fault the header result decides, and the text is
// empty if that is Ok too.
std::string BitRefusalText(const BitRefusal& refusal) {
    switch (refusal.file) {
        case BitFileFault::OpenFailed:
            return texts::IDS_BIT_OPEN_FAILED;
        case BitFileFault::ReadFailed:
            return texts::IDS_BIT_READ_FAILED;
        case BitFileFault::TooLarge:
            return texts::IDS_BIT_TOO_LARGE;
        case BitFileFault::None:
            break;
    }
    return BitHeaderRefusal(refusal.header, refusal.facts, refusal.fileName);
}

// Names the panel field at fault. The number faults pass 0xFF as the limit for single bytes and
// PANEL_BUFFER_SIZE for the length, all in hexadecimal because the panel's fields are typed that
// way.
std::string PanelFieldsRefusal(const PanelFieldsCheck& check) {
    switch (check.fault) {
        case PanelFault::None:
            break;
        case PanelFault::Value:
            return NumberRefusal("Value (the report ID)", check.text, check.number, 0xFF, true);
        case PanelFault::Length:
            return NumberRefusal("Length", check.text, check.number, PANEL_BUFFER_SIZE, true);
        case PanelFault::ZeroLength:
            // 100 in hexadecimal is 256, the figure the message for too many bytes gives in
            // decimal. Both are written out here, so a change of PANEL_BUFFER_SIZE has to be
            // carried into them by hand.
            return "Length is 0: enter 1 to 100 (hexadecimal).";
        case PanelFault::DataByte:
            return NumberRefusal("Data byte", check.text, check.number, 0xFF, true);
        case PanelFault::TooManyBytes:
            return "Data holds more than 256 bytes: a report carries at most 256.";
        case PanelFault::MoreThanLength:
            // For this fault check.text holds the number of data bytes, not the text typed into a
            // field.
            return "Data holds " + check.text +
                   " bytes, more than Length sends: give a larger Length or fewer bytes. "
                   "Nothing was sent.";
    }
    return {};
}

std::string FirmwareVersionLine(const std::string& version) {
    // The version is a string from the device, so it is escaped before it becomes part of a log
    // line.
    return "FW : ver " + EscapeDeviceText(version) + "\n";
}

std::string FpgaVersionLine(uint8_t value) {
    char line[32];
    // The 1 before the point is fixed; the device supplies only the part after it, printed in
    // hexadecimal without padding. A value of 0x1A reads "1.1A" and 0x05 reads "1.5".
    std::snprintf(line, sizeof line, "FPGA : ver %X.%X\n", 1u, static_cast<unsigned>(value));
    return line;
}

std::string LoadFailureText(const char* title, const std::string& path, int error, uint64_t limit) {
    const std::string text = std::string(title) + "\n" + PrintablePath(path);
    // Error 0 means there is no system reason to add, so the message ends after the path.
    // Otherwise the reason follows a colon, and limit is passed on for its wording.
    if (error == 0) return text + ".";
    return text + ": " + FileReadReason(error, limit) + ".";
}

std::string ReadBackErrorText(const ReadBackError& error) {
    return WriteErrorText(error);
}

// Describes what is wrong with a boot image as a fragment without capital or full stop, for the
// caller to put into a sentence. Each fault uses only the fields of check that belong to it, such
// as the section number and offset for a section past the end.
std::string DescribeImageFault(const ImageCheck& check) {
    // The buffer starts out unset, so a case that leaves the switch by break must have formatted
    // its text first. The two cases that need no numbers return directly.
    char text[256];
    switch (check.fault) {
        case ImageFault::None:
            return {};
        case ImageFault::NoSignature:
            return "it does not begin with \"CY\", the signature of the USB controller's boot "
                   "images";
        case ImageFault::SectionPastEnd:
            std::snprintf(
                text, sizeof text,
                "section %u (at offset %zu) reaches past the end of the file: the file is "
                "cut short",
                check.section, check.offset);
            break;
        case ImageFault::OutsideMemory:
            std::snprintf(text, sizeof text,
                          "section %u (at offset %zu) loads at 0x%08x, outside the controller's "
                          "memory",
                          check.section, check.offset, check.address);
            break;
        case ImageFault::NoClosingRecord:
            std::snprintf(text, sizeof text,
                          "the file ends at offset %zu without the closing record: it is cut short",
                          check.offset);
            break;
        case ImageFault::EntryOutsideMemory:
            std::snprintf(text, sizeof text,
                          "its entry address 0x%08x is outside the controller's memory",
                          check.address);
            break;
        case ImageFault::ChecksumMismatch:
            // found is the checksum the message attributes to the file, expected the one its
            // sections give; swapping them would turn the message round.
            std::snprintf(text, sizeof text,
                          "its checksum 0x%08x does not match its sections (0x%08x): the file is "
                          "damaged",
                          check.found, check.expected);
            break;
        case ImageFault::TrailingBytes:
            std::snprintf(text, sizeof text,
                          "unexpected bytes follow the closing record at offset %zu", check.offset);
            break;
    }
    return text;
}

// The text states that nothing was written, so it fits only where the wait for the image ends
// before any write to the device. The seconds come from IMAGE_WRITER_WAIT_S and follow a change of
// that constant.
std::string NoWriterText(const std::string& path) {
    return PrintablePath(path) + " is a pipe or FIFO that no program wrote to within " +
           std::to_string(IMAGE_WRITER_WAIT_S) + " seconds.\nNothing was written to the device.";
}

}  // namespace qzn
