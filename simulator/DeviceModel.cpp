/*
 * Simulates the device behind its USB requests: flash, RAM, register maps, and a mode that decides
 * which requests are answered. Reports work in application mode, and a register or page read takes
 * two steps: SetOutput prepares a reply and GetInput hands it out. Vendor requests reach RAM or
 * flash depending on the mode. Both roads share StartErase, ErasePoll and ProgramFlash, and with
 * them one busy counter that runs down by polls, not by time. BootFromFlash and RunProgram pick
 * the mode from the program found at the entry address. Flash content and register state can each
 * be kept in a file.
 */
#include "DeviceModel.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "SimImages.h"

namespace qzn::sim {

namespace {

// Answer lengths of the reports that are read (report ID byte included).
constexpr size_t PAGE_DATA_LENGTH = 257;
constexpr size_t ERASE_STATUS_LENGTH = 2;
constexpr size_t SELECT_LENGTH = 2;
constexpr size_t I2C_REPLY_LENGTH = 36;
constexpr size_t LMH_REPLY_LENGTH = 33;
constexpr size_t CAMERA_REPLY_LENGTH = 33;
constexpr size_t VIDEO_FORMAT_LENGTH = 6;
constexpr size_t VERSION_REPORT_LENGTH = 256;
constexpr size_t REGISTER_FIELD = 32;

// The highest codes accepted. SetFeature and the state file's reader use the same two limits, so a
// selection that was accepted and saved can be loaded again.
constexpr uint8_t INPUT_CODE_MAX = 3;
constexpr uint8_t RESOLUTION_CODE_MAX = 6;

// The factory content puts the size record at the start of this region and the bitstream one page
// later.
constexpr uint32_t FPGA_REGION = 0x40000;
constexpr size_t FACTORY_BITSTREAM_LENGTH = 20000;

// Joins two bytes with the high one first: 0x01, 0x02 gives 0x0102. Page numbers, page counts and
// camera registers in the reports are sent this way.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// ---- Flash ----

Flash::Flash(uint32_t size)
    : m_size(size),
      m_bytes(new uint8_t[size]),
      m_filled((size + SECTOR_SIZE - 1) / SECTOR_SIZE, false) {}

// The buffer is allocated without being set, and a sector gets its erased value 0xFF when it is
// first touched. Code that reads the buffer or changes part of a sector has to come through here
// first, or it meets undefined bytes. The caller must have checked the range.
uint8_t* Flash::Touch(uint64_t address, uint64_t length) const {
    if (length > 0) {
        // The last sector is found from the last byte, not from the end address, so a range that
        // ends on a sector boundary leaves the next sector alone. With a length of 0 there is no
        // last byte, hence the test above.
        for (uint64_t sector = address / SECTOR_SIZE;
             sector <= (address + length - 1) / SECTOR_SIZE; ++sector) {
            if (m_filled[sector]) continue;
            const uint64_t start = sector * SECTOR_SIZE;
            // The last sector may be shorter than SECTOR_SIZE when the flash size is not a
            // multiple of it; the minimum keeps the fill inside the buffer.
            std::fill_n(m_bytes.get() + start, std::min<uint64_t>(SECTOR_SIZE, m_size - start),
                        0xFF);
            m_filled[sector] = true;
        }
    }
    return m_bytes.get() + address;
}

// The pointer goes into the flash's own buffer, so later writes show through it, and it is no
// longer valid once AttachFile has swapped in a loaded buffer.
const uint8_t* Flash::Bytes(uint32_t address, size_t length) const {
    return Touch(address, length);
}

// An existing file must have exactly the flash's size, and its bytes then replace the content. A
// missing file is created from the present content, which returns true with loaded left false.
// After a failure the stream is closed, so Persist does nothing and the flash lives in memory
// alone.
bool Flash::AttachFile(const std::string& path, bool* loaded, std::string* error) {
    *loaded = false;
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (exists) {
        const auto fileSize = std::filesystem::file_size(path, ec);
        if (ec || fileSize != m_size) {
            *error = "flash file " + path + " has " +
                     (ec ? std::string("no readable") : std::to_string(fileSize)) +
                     " bytes, expected " + std::to_string(m_size) + "; the flash is not kept";
            return false;
        }
        // Read over a copy: a file that cannot be read leaves the flash as it was.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[m_size]);
        // Opened for reading and writing without truncation: the content has to survive the
        // opening, and the same stream stays open for Persist.
        m_file.open(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!m_file || !m_file.read(reinterpret_cast<char*>(bytes.get()),
                                    static_cast<std::streamsize>(m_size))) {
            m_file.close();
            *error = "cannot read flash file " + path + "; the flash is not kept";
            return false;
        }
        m_bytes = std::move(bytes);
        // Each sector now holds file data. Without these marks the next Touch would overwrite it
        // with 0xFF.
        m_filled.assign(m_filled.size(), true);
        *loaded = true;
        return true;
    }
    // Opening for both reading and writing does not create a missing file unless trunc is given.
    // Touch over the whole range fills the sectors not used so far, so that the file gets defined
    // bytes.
    m_file.open(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!m_file ||
        !m_file.write(reinterpret_cast<const char*>(Touch(0, m_size)),
                      static_cast<std::streamsize>(m_size)) ||
        !m_file.flush()) {
        m_file.close();
        *error = "cannot create flash file " + path + "; the flash is not kept";
        return false;
    }
    return true;
}

// Writes a changed range through to the attached file at the same offset. It takes the bytes
// straight from the buffer, so the caller must have filled or touched that range already.
void Flash::Persist(uint32_t address, size_t length) {
    if (!m_file.is_open()) return;
    m_file.seekp(address);
    m_file.write(reinterpret_cast<const char*>(m_bytes.get() + address),
                 static_cast<std::streamsize>(length));
    m_file.flush();
}

// Programming can clear bits but not set them, as in NOR flash: 0xF0 programmed over 0x3C leaves
// 0x30. Getting ones back takes an erase. A range outside the flash is ignored without a report,
// so ProgramFlash checks it first.
void Flash::Program(uint32_t address, const uint8_t* data, size_t length) {
    if (!InRange(address, length)) return;
    uint8_t* bytes = Touch(address, length);
    for (size_t i = 0; i < length; ++i) bytes[i] &= data[i];
    Persist(address, length);
}

void Flash::EraseSector(uint32_t sector) {
    // Widened before the multiplication, so that a large sector number cannot wrap round to a
    // valid address.
    const uint64_t address = static_cast<uint64_t>(sector) * SECTOR_SIZE;
    if (!InRange(address, SECTOR_SIZE)) return;
    std::fill_n(m_bytes.get() + address, SECTOR_SIZE, 0xFF);
    // The whole sector has just been filled, so Touch is not needed before it, and the mark saves
    // a second fill later.
    m_filled[sector] = true;
    Persist(static_cast<uint32_t>(address), SECTOR_SIZE);
}

// Replaces the bytes whatever they held, unlike Program, so content can be placed without an
// erase.
void Flash::Write(uint32_t address, const uint8_t* data, size_t length) {
    if (!InRange(address, length)) return;
    std::copy_n(data, length, Touch(address, length));
    Persist(address, length);
}

// ---- Ram ----

void Ram::Write(uint32_t address, const uint8_t* data, size_t length) {
    // Goes byte by byte, so a range may cross pages. The 32-bit address wraps: two bytes written
    // at 0xFFFFFFFF land there and at 0.
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        m_pages[a / PAGE][a % PAGE] = data[i];
    }
}

// Uses find, so reading does not create pages; an address in a page that was never written reads
// as 0.
void Ram::Read(uint32_t address, uint8_t* out, size_t length) const {
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        const auto it = m_pages.find(a / PAGE);
        out[i] = it == m_pages.end() ? 0 : it->second[a % PAGE];
    }
}

// ---- DeviceModel ----

DeviceModel::DeviceModel(const DeviceConfig& config)
    : flash(config.flashSize), camera(0x10000, 0), m_config(config) {
    // Naming the chip in the map is what makes it present on the bus. Its registers start at 0
    // except register 0, which holds the FPGA version.
    i2c[FPGA_I2C_ADDRESS].fill(0);
    i2c[FPGA_I2C_ADDRESS][0] = DEFAULT_FPGA_VERSION;
    firmwareVersion = std::string(FACTORY_FIRMWARE_VERSION);
    // A flash too small for the FPGA region, the record's page and the bitstream gets none of the
    // factory content, the firmware image included.
    if (config.factoryContent &&
        flash.Size() >= FPGA_REGION + Flash::PAGE_SIZE + FACTORY_BITSTREAM_LENGTH) {
        const auto image = BuildApplicationImage(FACTORY_FIRMWARE_VERSION);
        const auto bitstream = BuildBitstream(FACTORY_BITSTREAM_LENGTH, 0xF00D);
        const auto record = SizeRecord(static_cast<uint32_t>(bitstream.size()));
        flash.Write(0, image.data(), image.size());
        flash.Write(FPGA_REGION, record.data(), record.size());
        flash.Write(FPGA_REGION + Flash::PAGE_SIZE, bitstream.data(), bitstream.size());
    }
}

// The configured IDs are shown in application mode only, so a change of mode also changes the
// identity the host sees.
uint16_t DeviceModel::VendorId() const {
    return mode == Mode::Application ? m_config.vendorId : SIM_VENDOR_ID;
}

uint16_t DeviceModel::ProductId() const {
    switch (mode) {
        case Mode::Application:
            return m_config.productId;
        case Mode::BootLoader:
            return SIM_BOOT_LOADER_PRODUCT_ID;
        case Mode::BootProgrammer:
            return SIM_BOOT_PROGRAMMER_PRODUCT_ID;
    }
    return 0;
}

// Drops what does not outlive a disconnect: flash mode, a running erase and the prepared replies.
// The mode, the registers, the flash and eraseStuck stay as they are.
void DeviceModel::LeaveBus() {
    flashMode = false;
    m_eraseBusyLeft = 0;
    m_pageReply.clear();
    m_i2cReply.clear();
    m_lmhReply.clear();
    m_cameraReply.clear();
}

// Copies the flash image's sections to RAM and starts the program at its entry. Without a valid
// image, or with a program that is not recognised, the device ends up in the boot loader.
Mode DeviceModel::BootFromFlash() {
    ram.Clear();
    halted = false;
    const auto image = FlashImage();
    if (image) {
        for (const auto& section : image->sections)
            ram.Write(section.address, section.data.data(), section.data.size());
        if (RunProgram(image->entry)) return mode;
    }
    mode = Mode::BootLoader;
    return mode;
}

// Judges the program by the header at its entry address in RAM. If it is not recognised, mode and
// firmwareVersion stay untouched and the caller decides what follows.
bool DeviceModel::RunProgram(uint32_t entry) {
    uint8_t header[MARKER_LENGTH + VERSION_LENGTH];
    ram.Read(entry, header, sizeof header);
    switch (IdentifyProgram(header, sizeof header)) {
        case ProgramKind::BootProgrammer:
            mode = Mode::BootProgrammer;
            return true;
        case ProgramKind::Application:
            mode = Mode::Application;
            firmwareVersion = ProgramVersion(header, sizeof header);
            return true;
        case ProgramKind::None:
            break;
    }
    return false;
}

// Sets the mode without loading RAM. For the application, the version comes from the flash image's
// header where one is found, and is the factory text otherwise.
void DeviceModel::ForceMode(Mode newMode) {
    halted = false;
    mode = newMode;
    if (newMode != Mode::Application) return;
    firmwareVersion = std::string(FACTORY_FIRMWARE_VERSION);
    const auto image = FlashImage();
    if (!image) return;
    for (const auto& section : image->sections) {
        if (image->entry < section.address || image->entry - section.address > section.data.size())
            continue;
        // The entry is an absolute address: with a section at 0x1000 holding 0x200 bytes and an
        // entry of 0x1100, the header starts at offset 0x100 and 0x100 bytes remain. The test
        // above has ruled out a negative offset.
        const size_t offset = image->entry - section.address;
        const uint8_t* header = section.data.data() + offset;
        const size_t size = section.data.size() - offset;
        if (IdentifyProgram(header, size) == ProgramKind::Application)
            firmwareVersion = ProgramVersion(header, size);
    }
}

std::optional<BootImage> DeviceModel::FlashImage() const {
    // Walks the section headers to the closing one, so that only the sectors the
    // image covers are read; one that runs past the flash's end is refused, as a
    // parse of the whole flash would refuse it.
    const uint64_t size = flash.Size();
    if (size < 4) return std::nullopt;
    const uint8_t* head = flash.Bytes(0, 4);
    if (head[0] != 'C' || head[1] != 'Y') return std::nullopt;
    uint64_t pos = 4;
    for (;;) {
        // The subtraction cannot wrap: pos starts at 4 in a flash of at least 4 bytes, and each
        // step forward is checked against what is left.
        if (size - pos < 8) return std::nullopt;
        const uint8_t* h = flash.Bytes(static_cast<uint32_t>(pos), 4);
        // The length is a little-endian count of 4-byte words: 00 02 00 00 means 512 words, or
        // 2048 bytes. It is computed in 64 bits because a large count times 4 would not fit in 32.
        const uint64_t bytes =
            4 * (static_cast<uint64_t>(h[0]) | static_cast<uint64_t>(h[1]) << 8 |
                 static_cast<uint64_t>(h[2]) << 16 | static_cast<uint64_t>(h[3]) << 24);
        pos += 8;
        // A length of zero closes the list, and pos already counts that header. With one 2048-byte
        // section pos goes 4, 12, 2060, 2068.
        if (bytes == 0) break;
        if (bytes > size - pos) return std::nullopt;
        pos += bytes;
    }
    return ParseBootImage(flash.Bytes(0, static_cast<size_t>(pos)), static_cast<size_t>(pos));
}

// Returns false only for a sector outside the flash. An erase ignored because the flash is busy
// still returns true, so the host cannot tell from the request itself.
bool DeviceModel::StartErase(uint32_t sector) {
    if (!flash.InRange(static_cast<uint64_t>(sector) * Flash::SECTOR_SIZE, Flash::SECTOR_SIZE))
        return false;
    // A flash that is still busy ignores the new command.
    if (m_eraseBusyLeft > 0 || eraseStuck) return true;
    // The content is erased at once; being busy is only a count of polls. With eraseBusyPolls at
    // 3, three polls answer busy and the fourth answers finished.
    flash.EraseSector(sector);
    m_eraseBusyLeft = std::max(eraseBusyPolls, 0);
    return true;
}

// Asking is what moves the erase on. A host that writes without polling leaves the count where it
// is and finds its data dropped. A stuck erase stays busy and does not use up the count.
bool DeviceModel::ErasePoll() {
    if (eraseStuck) return true;
    if (m_eraseBusyLeft > 0) {
        --m_eraseBusyLeft;
        return true;
    }
    return false;
}

bool DeviceModel::ProgramFlash(uint32_t address, const uint8_t* data, size_t length) {
    if (!flash.InRange(address, length)) return false;
    // A busy flash drops the program command: the data never arrives.
    if (m_eraseBusyLeft > 0 || eraseStuck) {
        // The host is still told true; this counter is the trace a lost write leaves.
        ++droppedWrites;
        return true;
    }
    flash.Program(address, data, length);
    return true;
}

bool DeviceModel::SetFeature(const uint8_t* buffer, size_t length) {
    if (mode != Mode::Application || length < 2) return false;
    switch (buffer[0]) {
        case 1:
            if (buffer[1] > 1) return false;
            flashMode = buffer[1] == 1;
            // The erase status report is refused outside flash mode, so a count left here could no
            // longer be run down through it and would block the next erase.
            if (!flashMode) m_eraseBusyLeft = 0;
            return true;
        case 7:
            if (buffer[1] > INPUT_CODE_MAX) return false;
            input = buffer[1];
            StateChanged();
            return true;
        case 8:
            if (buffer[1] > RESOLUTION_CODE_MAX) return false;
            resolution = buffer[1];
            StateChanged();
            return true;
        default:
            return false;
    }
}

// The selection is answered in byte 0, whereas SetFeature takes it from byte 1, behind the report
// ID.
bool DeviceModel::GetFeature(uint8_t reportId, std::vector<uint8_t>* answer) {
    if (mode != Mode::Application) return false;
    switch (reportId) {
        case 7:
            *answer = std::vector<uint8_t>(SELECT_LENGTH, 0), (*answer)[0] = input;
            return true;
        case 8:
            *answer = std::vector<uint8_t>(SELECT_LENGTH, 0), (*answer)[0] = resolution;
            return true;
        default:
            return false;
    }
}

// Carries out a write, or prepares the reply to a read, which GetInput then fetches. A false
// return means the report was refused: wrong mode, unknown ID, too short or out of range. The
// effect is set to None before any of these tests.
bool DeviceModel::SetOutput(const uint8_t* b, size_t length, Effect* effect) {
    *effect = Effect::None;
    if (mode != Mode::Application || length < 2) return false;
    switch (b[0]) {
        case 2: {  // page read request
            if (!flashMode || length < 5) return false;
            const uint32_t address = Be16(b + 1) * Flash::PAGE_SIZE;
            const size_t count = Be16(b + 3);
            if (count == 0 || count > Flash::PAGE_SIZE || !flash.InRange(address, count))
                return false;
            // Zeros behind the requested bytes keep the answer at its full length: a read of 16
            // bytes gives those 16 and then zeros.
            m_pageReply.assign(PAGE_DATA_LENGTH, 0);
            std::copy_n(flash.Bytes(address, count), count, m_pageReply.begin());
            return true;
        }
        case 4: {  // page write
            if (!flashMode || length < 5) return false;
            const uint32_t address = Be16(b + 1) * Flash::PAGE_SIZE;
            const size_t count = Be16(b + 3);
            // The length includes the five header bytes, so a count of 16 needs a report of at
            // least 21. The flash range is checked in ProgramFlash.
            if (count == 0 || count > Flash::PAGE_SIZE || length < 5 + count) return false;
            return ProgramFlash(address, b + 5, count);
        }
        case 5:  // sector erase
            if (!flashMode) return false;
            // The sector number is a single byte here, so this report reaches sectors 0 to 255;
            // the vendor request passes a 16-bit one.
            return StartErase(b[1]);
        case 9: {  // I2C read request
            // A report too short to hold the count is treated as a count of 0 and refused on the
            // next line, so b[3] is not read past the end.
            const size_t count = length >= 4 ? b[3] : 0;
            if (count == 0 || count > REGISTER_FIELD) return false;
            m_i2cReply.assign(I2C_REPLY_LENGTH, 0);
            // An absent chip reads as 0xFF, and the request still succeeds. Register numbers wrap
            // within 256: four bytes from 0xFE come from 0xFE, 0xFF, 0x00 and 0x01.
            const auto it = i2c.find(b[1]);
            for (size_t i = 0; i < count; ++i)
                m_i2cReply[i] = it == i2c.end() ? 0xFF : it->second[(b[2] + i) & 0xFF];
            // A prepared reply is part of the saved state, so a request made in one run can be
            // answered in the next.
            StateChanged();
            return true;
        }
        case 11: {  // I2C write
            const size_t count = length >= 4 ? b[3] : 0;
            if (count == 0 || count > REGISTER_FIELD || length < 4 + count) return false;
            const auto it = i2c.find(b[1]);
            if (it != i2c.end())  // nobody acknowledges an absent chip's bytes
                for (size_t i = 0; i < count; ++i) it->second[(b[2] + i) & 0xFF] = b[4 + i];
            StateChanged();
            return true;
        }
        case 12:  // LMH0394 read request: no count, the whole field comes back
            m_lmhReply.assign(LMH_REPLY_LENGTH, 0);
            for (size_t i = 0; i < REGISTER_FIELD; ++i) m_lmhReply[i] = lmh0394[(b[1] + i) & 0xFF];
            StateChanged();
            return true;
        case 14:  // LMH0394 write: no count either, all 32 bytes are stored
            if (length < 2 + REGISTER_FIELD) return false;
            for (size_t i = 0; i < REGISTER_FIELD; ++i) lmh0394[(b[1] + i) & 0xFF] = b[2 + i];
            StateChanged();
            return true;
        case 15: {  // camera read request
            const size_t count = length >= 4 ? b[3] : 0;
            if (count == 0 || count > REGISTER_FIELD) return false;
            const uint16_t reg = Be16(b + 1);
            m_cameraReply.assign(CAMERA_REPLY_LENGTH, 0);
            // Camera registers have 16-bit numbers, and a run past 0xFFFF goes on at 0, inside the
            // 0x10000 entries of the map.
            for (size_t i = 0; i < count; ++i) m_cameraReply[i] = camera[(reg + i) & 0xFFFF];
            StateChanged();
            return true;
        }
        case 17: {  // camera write
            const size_t count = length >= 4 ? b[3] : 0;
            if (count == 0 || count > REGISTER_FIELD || length < 4 + count) return false;
            const uint16_t reg = Be16(b + 1);
            for (size_t i = 0; i < count; ++i) camera[(reg + i) & 0xFFFF] = b[4 + i];
            StateChanged();
            return true;
        }
        // Nothing is reset here: the effect tells the caller to do it.
        case 18:  // device reset
            *effect = Effect::Reset;
            return true;
        default:
            return false;
    }
}

// A prepared reply is copied out, not used up, so asking again gives the same bytes until another
// request or LeaveBus changes them. Report 6 is different: each read of it counts as one erase
// poll.
bool DeviceModel::GetInput(uint8_t reportId, std::vector<uint8_t>* answer) {
    if (mode != Mode::Application) return false;
    // A reply asked for before any request carries zeros.
    auto reply = [answer](const std::vector<uint8_t>& prepared, size_t length) {
        *answer = prepared.empty() ? std::vector<uint8_t>(length, 0) : prepared;
        return true;
    };
    switch (reportId) {
        case 3:
            if (!flashMode) return false;
            return reply(m_pageReply, PAGE_DATA_LENGTH);
        case 6:
            if (!flashMode) return false;
            *answer = std::vector<uint8_t>(ERASE_STATUS_LENGTH, 0);
            (*answer)[0] = ErasePoll() ? 1 : 0;
            return true;
        case 10:
            return reply(m_i2cReply, I2C_REPLY_LENGTH);
        case 13:
            return reply(m_lmhReply, LMH_REPLY_LENGTH);
        case 16:
            return reply(m_cameraReply, CAMERA_REPLY_LENGTH);
        // Width and height go low byte first, the opposite of the requests' order: 1920 is 0x0780
        // and is sent as 0x80, 0x07. Byte 5 is 1 for an interlaced signal.
        case 19:
            *answer = {static_cast<uint8_t>(videoWidth),
                       static_cast<uint8_t>(videoWidth >> 8),
                       static_cast<uint8_t>(videoHeight),
                       static_cast<uint8_t>(videoHeight >> 8),
                       0,
                       static_cast<uint8_t>(videoInterlaced ? 1 : 0)};
            return true;
        case 20:
            *answer = std::vector<uint8_t>(VERSION_REPORT_LENGTH, 0);
            // A longer version text is cut at VERSION_LENGTH; a shorter one is followed by the
            // zeros already there.
            std::copy_n(firmwareVersion.begin(), std::min(firmwareVersion.size(), VERSION_LENGTH),
                        answer->begin());
            return true;
        default:
            return false;
    }
}

bool DeviceModel::VendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                            size_t length, Effect* effect, uint32_t* entry) {
    *effect = Effect::None;
    if (!HasVendorInterface() || length > MAX_VENDOR_DATA) return false;
    // The index holds the upper half of the address: index 0x4000 with value 0x0100 gives
    // 0x40000100. The flash requests use the two numbers separately.
    const uint32_t address = static_cast<uint32_t>(index) << 16 | value;
    switch (mode) {
        case Mode::BootLoader:
            if (request != 0xA0) return false;
            // A write without data means start: the address is handed back as the entry, and
            // running the program is left to the caller.
            if (length == 0) {
                *effect = Effect::Start;
                *entry = address;
                return true;
            }
            ram.Write(address, data, length);
            return true;
        // Both programs take the same flash requests, and this road does not ask for flashMode as
        // the page reports do.
        case Mode::BootProgrammer:
        case Mode::Application:
            return VendorFlashOut(request, value, index, data, length);
    }
    return false;
}

bool DeviceModel::VendorIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                           size_t length, size_t* moved) {
    *moved = 0;
    if (!HasVendorInterface() || length > MAX_VENDOR_DATA) return false;
    const uint32_t address = static_cast<uint32_t>(index) << 16 | value;
    // The boot loader reads its RAM back; the application's vendor interface
    // answers the same read, so that the presence check finds it.
    if (request == 0xA0 && mode != Mode::BootProgrammer) {
        if (length == 0) return false;
        ram.Read(address, data, length);
        *moved = length;
        return true;
    }
    // The boot loader has RAM reads alone; the other two modes go on to the flash requests.
    if (mode == Mode::BootLoader) return false;
    return VendorFlashIn(request, value, index, data, length, moved);
}

bool DeviceModel::VendorFlashOut(uint8_t request, uint16_t value, uint16_t index,
                                 const uint8_t* data, size_t length) {
    switch (request) {
        case 0xC2:  // program from the page; 0 firmware image, 1 FPGA region
            // Both values program the same way, at the page in index; the value does not shift the
            // address.
            if (value > 1 || length == 0) return false;
            return ProgramFlash(static_cast<uint32_t>(index) * Flash::PAGE_SIZE, data, length);
        case 0xC4:  // erase one sector
            if (value != 1 || length != 0) return false;
            return StartErase(index);
        default:
            return false;
    }
}

bool DeviceModel::VendorFlashIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                                size_t length, size_t* moved) {
    switch (request) {
        case 0xC3: {  // read from the page
            const uint32_t address = static_cast<uint32_t>(index) * Flash::PAGE_SIZE;
            // The range must be checked here, because Bytes does not do it. The length may go
            // beyond one page.
            if (value != 0 || length == 0 || !flash.InRange(address, length)) return false;
            std::copy_n(flash.Bytes(address, length), length, data);
            *moved = length;
            return true;
        }
        case 0xC4:  // erase status: 0 finished, non-zero busy
            if (value != 0 || length == 0) return false;
            // One byte is returned however many were asked for, and moved says so. The poll counts
            // down the same erase as input report 6.
            data[0] = ErasePoll() ? 1 : 0;
            *moved = 1;
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- state file

namespace {

// Writes the high half of each byte first, so 0x3A becomes "3a"; BytesOf reads this form back.
std::string HexOf(const uint8_t* data, size_t n) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += DIGITS[data[i] >> 4];
        out += DIGITS[data[i] & 15];
    }
    return out;
}

// The text must have exactly two digits per byte. On failure the bytes before the bad pair are
// already written, so callers pass a copy or scratch array.
bool BytesOf(const std::string& hex, uint8_t* out, size_t n) {
    if (hex.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

}  // namespace

// Loads a saved state, if there is one, and remembers the path for StateChanged. A file that
// cannot be opened is no error: the present state stays. After a line that is not understood the
// path is not set, so the damaged file is not overwritten.
bool DeviceModel::AttachStateFile(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (in) {
        // Parsed into a copy: a damaged file changes nothing.
        uint8_t newInput = input, newResolution = resolution;
        auto newI2c = i2c;
        auto newLmh = lmh0394;
        auto newCamera = camera;
        // Replies are collected with their targets and stored only after the last line, so an
        // error further down leaves the members alone.
        std::vector<std::pair<std::vector<uint8_t>*, std::vector<uint8_t>>> replies;
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            std::istringstream fields(line);
            std::string key, a, b;
            // Missing fields stay empty, and sscanf or BytesOf then fails on them, which refuses
            // the line.
            fields >> key >> a >> b;
            unsigned value = 0, address = 0;
            bool ok = false;
            if (key == "input" || key == "resolution") {
                ok = std::sscanf(a.c_str(), "%u", &value) == 1 &&
                     value <= (key == "input" ? INPUT_CODE_MAX : RESOLUTION_CODE_MAX);
                (key == "input" ? newInput : newResolution) = static_cast<uint8_t>(value);
            } else if (key == "i2c") {
                std::array<uint8_t, 256> bytes{};
                ok = std::sscanf(a.c_str(), "%x", &address) == 1 && address <= 0xFF &&
                     BytesOf(b, bytes.data(), bytes.size());
                if (ok) newI2c[static_cast<uint8_t>(address)] = bytes;
            } else if (key == "lmh0394") {
                ok = BytesOf(a, newLmh.data(), newLmh.size());
            } else if (key == "reply") {
                // A read request's answer waits in the device until it is read.
                std::vector<uint8_t>* reply = a == "i2c"       ? &m_i2cReply
                                              : a == "lmh0394" ? &m_lmhReply
                                              : a == "camera"  ? &m_cameraReply
                                                               : nullptr;
                // An odd number of digits is rounded down here and refused by BytesOf: 5 digits
                // make room for 2 bytes, which need exactly 4.
                std::vector<uint8_t> bytes(b.size() / 2);
                ok = reply != nullptr && b.size() <= 2 * 4096 &&
                     BytesOf(b, bytes.data(), bytes.size());
                if (ok) replies.emplace_back(reply, std::move(bytes));
            } else if (key == "camera") {
                ok = std::sscanf(a.c_str(), "%x", &address) == 1 && address <= 0xFFFF &&
                     std::sscanf(b.c_str(), "%x", &value) == 1 && value <= 0xFF;
                if (ok) newCamera[address] = static_cast<uint8_t>(value);
            } else {
                // An empty key means a blank line, which is skipped; an unknown key is an error.
                ok = key.empty();
            }
            if (!ok) {
                *error =
                    "state file " + path + ": line " + std::to_string(number) + " not understood";
                return false;
            }
        }
        input = newInput;
        resolution = newResolution;
        i2c = newI2c;
        lmh0394 = newLmh;
        camera = newCamera;
        for (auto& [reply, bytes] : replies) *reply = std::move(bytes);
    }
    m_statePath = path;
    return true;
}

// Rewrites the whole state after each change, in the line format AttachStateFile reads. Without an
// attached path it does nothing.
void DeviceModel::StateChanged() {
    if (m_statePath.empty()) return;
    std::ostringstream out;
    out << "input " << unsigned(input) << "\nresolution " << unsigned(resolution) << "\n";
    for (const auto& [address, bytes] : i2c) {
        char head[16];
        std::snprintf(head, sizeof head, "i2c %02x ", address);
        out << head << HexOf(bytes.data(), bytes.size()) << "\n";
    }
    out << "lmh0394 " << HexOf(lmh0394.data(), lmh0394.size()) << "\n";
    for (const auto& [name, reply] :
         {std::pair<const char*, const std::vector<uint8_t>*>{"i2c", &m_i2cReply},
          {"lmh0394", &m_lmhReply},
          {"camera", &m_cameraReply}}) {
        if (!reply->empty())
            out << "reply " << name << " " << HexOf(reply->data(), reply->size()) << "\n";
    }
    for (size_t i = 0; i < camera.size(); ++i) {
        // Registers at 0 are left out, since the camera map starts as zeros. Register 0x0102
        // holding 0x1F is written as "camera 0102 1f".
        if (camera[i] == 0) continue;
        char entry[32];
        std::snprintf(entry, sizeof entry, "camera %04zx %02x\n", i, unsigned(camera[i]));
        out << entry;
    }
    // Replaced whole, so a run that stops midway leaves the last state readable.
    const std::string temp = m_statePath + ".new";
    {
        std::ofstream file(temp, std::ios::trunc);
        file << out.str();
        // When the new file cannot be written completely, the rename is skipped and the previous
        // state stays in place. The block also closes the file before it is renamed.
        if (!file.flush()) return;
    }
    std::rename(temp.c_str(), m_statePath.c_str());
}

}  // namespace qzn::sim
