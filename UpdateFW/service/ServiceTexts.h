// The words of the configurator's service: the status log's lines, the boxes'
// texts and the outcome lines. The clients show them; the layers below the
// service report values and never include this table.
#pragma once

namespace qzn::texts {

constexpr const char* IDS_LOG_BANNER = "QZN Quellix\n";  // 150
constexpr const char* IDS_OPEN_FAILED =
    "Failed to open handle to device.\nTry turning it off, then on again.";  // 138
constexpr const char* IDS_NO_BOOTLOADER =
    "Bootloader on the device is not running.\nPlease download bootloader if necessary and "
    "reset the device.";                                                                   // 139
constexpr const char* IDS_SELECT_DEVICE = "Please select one of attached devices first.";  // 141
// The device list changed while a write's question was open.
constexpr const char* IDS_LIST_CHANGED_DURING_QUESTION =
    "The device list changed while the question was open: nothing was written. Choose the "
    "device and start again.";
constexpr const char* IDS_SELECT_INPUT = "Please select one of available device inputs.";  // 144
constexpr const char* IDS_SELECT_RESOLUTION =
    "Please select one of available device resolutions.";                                // 145
constexpr const char* IDS_NO_WRITE_DATA = "No data to write specified.";                 // 147
constexpr const char* IDS_READ_ONE_OR_MORE = "Please request to read 1 or more bytes.";  // 148
constexpr const char* IDS_READ_LESS = "Please request to read less bytes.";              // 149
constexpr const char* IDS_RESTART_DEVICE = "Please restart your device now.";
// The question before a firmware update; the device's running version and the
// image's facts follow it.
constexpr const char* IDS_CONFIRM_FIRMWARE_UPDATE = "Update the USB controller firmware?";
constexpr const char* VERIFY_OPTION_TEXT = "Read the firmware back and compare it once written";
constexpr const char* CONFIRM_KEEP_CONNECTED =
    "Keep the device connected until the update has ended.";
constexpr const char* BOOT_PROGRAMMER_FILE = "CyBootProgrammer.img";

constexpr const char* IDS_WRITE_LESS = "Please specify at most 32 bytes to write.";
constexpr const char* IDS_REQUEST_IN_PROGRESS =
    "A device request is in progress.\nPlease wait until it has finished.";
constexpr const char* IDS_HID_ENTRY_ONLY =
    "Registers can be reached only through the device's HID entry.\nPlease select that entry "
    "in the device list.";
constexpr const char* LOG_NO_BOOTLOADER = "Bootloader on the device is not running.";

constexpr const char* FIRMWARE_IMAGE_FILE = "Update.img";

// Firmware and FPGA update.
constexpr const char* IDS_BIT_READ_FAILED = "Failed to read bit file.";                    // 155
constexpr const char* IDS_BIT_OPEN_FAILED = "Failed to open bit file.";                    // 156
constexpr const char* IDS_BIT_BAD_HEADER = "Bad bit file header.";                         // 157
constexpr const char* IDS_BIT_BAD_MARKER = "Bad bit file start marker.";                   // 158
constexpr const char* IDS_BIT_TOO_SMALL = "File is too small to be meaningful bit file.";  // 159
// Both follow the bit file's name.
constexpr const char* IDS_BIT_LENGTH_MISMATCH =
    " is cut short or damaged: it does not hold the data its header declares.";
constexpr const char* IDS_BIT_BAD_DATA_LENGTH =
    " is damaged: the data length in its header is not a number. Nothing was written.";
constexpr const char* IDS_BIT_TOO_LARGE =
    "Bit file is too large: files of 2 GiB or more cannot be used.";
constexpr const char* IDS_BIT_TOO_LARGE_FOR_REGION =
    "The bit file is larger than the device's FPGA flash region (16,514,816 bytes).";
constexpr const char* IDS_CONFIRM_FPGA_DOWNLOAD = "Start download FPGA file?";
constexpr const char* IDS_LOAD_BIT_FAILED = "Load bit file failed.";
constexpr const char* IDS_READ_BIT_FAILED = "Read bit file failed.";
constexpr const char* IDS_LOAD_IMG_FAILED = "Load img file failed.";
constexpr const char* IDS_SIMULATOR_IMAGE =
    "Update.img is a sample image of the simulated device.\nIt is never written to a real device.";
constexpr const char* IDS_SIMULATOR_BOOT_PROGRAMMER =
    "CyBootProgrammer.img is a sample image of the simulated device; it is never sent to a real "
    "device.\n";
constexpr const char* IDS_READ_IMG_FAILED = "Read img file failed.";
// The boot programmer was looked for in these folders (one per line follows).
constexpr const char* IDS_NO_BOOT_PROGRAMMER =
    "CyBootProgrammer.img was not found. The boot loader needs it to reach the flash; it was "
    "looked for in:";
constexpr const char* IDS_NO_BOOT_PROGRAMMER_END =
    "Put the device maker's CyBootProgrammer.img into one of these folders. Nothing was written.";
constexpr const char* IDS_NOT_FIRMWARE_IMAGE =
    "Update.img is not a firmware image for this device: it does not begin with \"CY\", the "
    "signature of the USB controller's boot images.\nNothing was written.";
constexpr const char* LOG_NOT_FIRMWARE_IMAGE =
    "Update.img is not a whole firmware image: nothing was written.\n";
// Follows the image's file name; the fault's description follows it.
constexpr const char* IDS_DAMAGED_FIRMWARE_IMAGE = " is not a usable firmware image: ";
// The vendor interface of a device that runs its application firmware serves
// no firmware update; %s names the device's HID entry (or is empty).
constexpr const char* IDS_USE_HID_ENTRY =
    "The selected entry is the vendor interface of a device that runs its application "
    "firmware: its firmware is updated through its HID entry.\nPlease select the HID entry%s in "
    "the device list and press \"Update\" again. Nothing was written.";
constexpr const char* LOG_VENDOR_ENTRY_NO_UPDATE =
    "This entry cannot update the firmware: nothing was written.\n";
// A write the user stopped: before its first erase, or part-way.
constexpr const char* LOG_CANCELLED_BEFORE_ERASE = "Cancelled before anything was erased.\n";
constexpr const char* LOG_STOPPED_PART_WAY = "Stopped part-way: the flash holds a partial image.\n";
constexpr const char* LOG_READ_STOPPED = "Read stopped.\n";
// Followed by the path, ": " and the reason.
constexpr const char* IDS_CANNOT_WRITE_READ_BACK = "The FPGA design cannot be written to ";
// The FPGA region's size record is erased or does not match its complement:
// the last write did not end (or nothing was ever written).
constexpr const char* LOG_NO_COMPLETE_DESIGN =
    "No complete FPGA design is stored: the size record is erased or damaged (the last write "
    "did not finish). Write the design again.\n";
constexpr const char* PHASE_ERASING = "Erasing";
constexpr const char* PHASE_WRITING = "Writing";
constexpr const char* PHASE_VERIFYING = "Verifying";
constexpr const char* PHASE_READING = "Reading";
// The firmware read back is not the image written.
constexpr const char* LOG_VERIFY_MISMATCH = "Verify: the flash does not hold the image written.\n";
// %s names what is being written: "firmware" or "FPGA design".
constexpr const char* IDS_CLOSE_DURING_WRITE =
    "The device's flash is being written.\nClosing now stops the write part-way and leaves the "
    "device without a valid %s until it is written again.\n\nClose anyway?";
constexpr const char* LOG_BACK_IN_BOOT_LOADER =
    "The device came back in its boot loader, not in its application firmware: the firmware "
    "written does not start.\nUpdate it again on the boot loader entry with a firmware image "
    "from the device maker.\n";
constexpr const char* FIRMWARE_BACK_TEXT =
    "Firmware update: success. The device restarted with the new firmware.";
constexpr const char* FIRMWARE_NOT_BACK_ADVICE =
    "Reconnect it; if it then shows as a boot loader, update it again on that entry with the "
    "device maker's image.";
constexpr const char* FPGA_NOT_BACK_ADVICE = "Reconnect it, then read the design back to check it.";

}  // namespace qzn::texts
