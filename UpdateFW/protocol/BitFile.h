// One FPGA bitstream file held whole in memory, with the shallow check that it
// starts with the start marker and carries the preamble somewhere after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ImageBytes.h"

namespace qzn {

enum class BitHeaderCheck { Ok, TooSmall, BadStartMarker, BadHeader, LengthMismatch };

// What the header check found besides its verdict.
struct BitHeaderFacts {
    size_t preamble = 0;               // offset of the first preamble
    std::optional<uint64_t> declared;  // the header's "Data length: N", when it has one
    bool declaredUnreadable = false;   // such a field whose N is no decimal number
    uint64_t held = 0;                 // configuration data bytes after the preamble
};

// The header field a bitstream may declare its configuration data's length
// in (the bytes after the preamble), as decimal text.
inline constexpr const char* BIT_DATA_LENGTH_FIELD = "Data length: ";

// The header check over bytes: start marker 0xFF 0x00, then the preamble
// FF FF FF FF BD B3 at some offset >= 2 with at least one byte after it; when
// a header text field declares the data length, the file must hold exactly
// that many bytes after the preamble (a cut-short download does not).
BitHeaderCheck CheckBitHeader(const uint8_t* data, size_t n, BitHeaderFacts* facts = nullptr);
// Why a bitstream was refused: the file could not be used, or its header
// failed the check (header and facts say how).
enum class BitFileFault { None, OpenFailed, ReadFailed, TooLarge };

struct BitRefusal {
    BitFileFault file = BitFileFault::None;
    BitHeaderCheck header = BitHeaderCheck::Ok;
    BitHeaderFacts facts;
    std::string fileName;  // named in the refusal when known
};

class CBitFile {
  public:
    // Shows a refusal to the user and returns once it is closed.
    using MessageSink = std::function<void(const BitRefusal& refusal)>;

    explicit CBitFile(MessageSink show);
    virtual ~CBitFile();
    CBitFile(const CBitFile&) = delete;
    CBitFile& operator=(const CBitFile&) = delete;

    // Reads the whole file into m_data. Files of 2 GiB or more are refused.
    bool Load(const std::string& path);
    // Checks m_data; on success fileSize is the whole file's length.
    bool ParseHeader(int32_t& fileSize);

    std::vector<uint8_t> m_data;

  private:
    MessageSink m_show;
};

// The same refusals over an image read once: not read, too large for signed
// 32-bit lengths, or a header CheckBitHeader refuses. fileSize is its length.
bool CheckBitImage(const ImageBytes& image, const CBitFile::MessageSink& show, int32_t& fileSize);

}  // namespace qzn
