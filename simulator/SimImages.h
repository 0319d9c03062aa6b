// Images the simulated device understands: boot images (the "CY" format the
// boot loader's RAM download and the SPI flash use), the program header that
// tells the simulator what a started image is, and FPGA bitstreams. Pure
// functions over bytes; the sample generator and the tests build on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzn::sim {

// A started program is recognised by a 16-byte header at its entry address:
// one of the two markers below; an application's header is followed by its
// 12-byte firmware version text. A program without either header hangs the
// device (it leaves the bus and stays away until it is power-cycled).
inline constexpr std::string_view BOOT_PROGRAMMER_MARKER = "QZN-SIM:BOOTPROG";
inline constexpr std::string_view APPLICATION_MARKER = "QZN-SIM:APPFIRMW";
inline constexpr size_t MARKER_LENGTH = 16;
inline constexpr size_t VERSION_LENGTH = 12;

// Version of the firmware on a factory-fresh simulated device, and of the
// generated Update.img, so that an update shows in the version report.
inline constexpr std::string_view FACTORY_FIRMWARE_VERSION = "V1.02.0003";
inline constexpr std::string_view UPDATE_FIRMWARE_VERSION = "V1.03.0001";

// Where the generated images load: the controller's system RAM.
inline constexpr uint32_t PROGRAM_ENTRY = 0x40003000;

enum class ProgramKind { None, BootProgrammer, Application };

struct ImageSection {
    uint32_t address = 0;
    std::vector<uint8_t> data;  // padded with zeros to whole 32-bit words when built
};

struct BootImage {
    std::vector<ImageSection> sections;
    uint32_t entry = 0;
};

// "CY", two header bytes, the sections (word count, load address, data) and the
// closing section of length 0 carrying the entry address. Little-endian.
std::vector<uint8_t> BuildBootImage(const BootImage& image);
// Reads a boot image the way the boot loader's RAM download does; nothing when
// the signature is missing or a section reaches past the end.
std::optional<BootImage> ParseBootImage(const uint8_t* data, size_t size);

// The program header for a given kind (version used for applications only).
std::vector<uint8_t> ProgramHeader(ProgramKind kind, std::string_view version = {});
ProgramKind IdentifyProgram(const uint8_t* header, size_t size);
// The version text of an application header (12 bytes, zero padded).
std::string ProgramVersion(const uint8_t* header, size_t size);

// Sample images. Their contents are deterministic.
std::vector<uint8_t> BuildBootProgrammerImage();
std::vector<uint8_t> BuildApplicationImage(std::string_view version);
// A bitstream of length bytes (or the shortest valid one, if length is less):
// start marker 0xFF 0x00, a text header that declares the data's length, the
// preamble FF FF FF FF BD B3, then pseudo-random data.
std::vector<uint8_t> BuildBitstream(size_t length, uint32_t seed);

// The eight-byte size record of the FPGA region: n and its complement.
std::vector<uint8_t> SizeRecord(uint32_t n);

// Pseudo-random filler (a fixed LCG), so that a corrupted byte is visible.
std::vector<uint8_t> Filler(size_t length, uint32_t seed);

}  // namespace qzn::sim
