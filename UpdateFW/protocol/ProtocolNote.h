// What a protocol operation reports to its caller as it goes, as values: the
// caller's edge turns them into its own words (service/ProtocolTexts.h).
#pragma once

namespace qzn {

// A status log line.
enum class ProtocolNote {
    // Writing the flash.
    BitImageRefused,  // the bitstream failed its check (a refusal was shown)
    FlashModeOnForWriteFailed,
    ImageNotRead,
    ImageEmpty,
    ImageTooLargeForFlash,
    CancelledBeforeErase,  // the user cancelled before the first erase
    ErasingFlash,          // the vendor road's erase starts
    SectorEraseFailed,
    ProgrammingFlash,  // the vendor road's programming starts
    PageWriteFailed,
    SizeRecordWriteFailed,
    StoppedPartWay,  // the user stopped a write: the flash holds part of the image
    WriteIncomplete,
    FlashModeOffAfterWriteFailed,
    ResetFailed,
    // Reading the FPGA region back.
    FlashModeOnForReadFailed,
    ReadBackFileNotOpen,
    SizeRecordRequestFailed,
    SizeRecordReadFailed,
    SizeRecordInvalid,
    NoCompleteDesign,
    ReadStopped,  // the user stopped a read-back
    PageRequestFailed,
    PageReadFailed,
    ReadBackFileWriteFailed,
    ReadIncomplete,
    FlashModeOffAfterReadFailed,
    // The requests' own steps around the flash operations.
    DownloadingFirmware,
    DownloadingBootProgrammer,
    BootProgrammerMissing,
    BootProgrammerRefused,  // a sample of the simulated device, with real devices
    WaitingForReenumeration,
    FirmwareImageRefused,  // the image to write is no whole firmware image
    VendorEntryCannotUpdate,
    UploadingFpgaDesign,
    // Reading a firmware write back.
    VerifyingFirmware,
    VerifyMatched,
    VerifyMismatch,  // the flash holds other bytes than the image: no reset
    VerifyReadFailed,
};

// What the progress counts.
enum class ProgressPhase { Erasing, Writing, Verifying, Reading };

}  // namespace qzn
