// A firmware or bitstream file read once into an immutable shared buffer: the
// bytes that are checksummed and confirmed are the bytes that are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/FileBytes.h"

namespace qzn {

// Two's complement of the byte sum, modulo 256.
uint8_t ImageChecksum(size_t length, const uint8_t* bytes);

// The controller boots only images that begin with "CY", from RAM and from
// flash alike: anything else written at flash address 0 leaves it in its boot loader.
bool HasBootSignature(const uint8_t* bytes, size_t length);

// The sample images generated for the simulated device carry this marker; a
// real controller would run them and hang (or, from flash, not boot).
bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes);

class ImageBytes {
  public:
    ImageBytes() = default;
    // Bytes that did not come from a file (tests, generated images).
    ImageBytes(std::vector<uint8_t> bytes, std::string path);

    // Replaces the content with the file's bytes; on any outcome but Ok the
    // image is left empty (not loaded).
    FileRead Read(const std::string& path, uint64_t maxLength, const StopCheck& stopped = {});
    // Why the last Read failed (see ReadFileBytes); 0 after a success.
    int ReadError() const { return m_readError; }

    // True once a read succeeded (an empty file is loaded too).
    bool Loaded() const { return m_bytes != nullptr; }
    const uint8_t* Data() const { return m_bytes ? m_bytes->data() : nullptr; }
    size_t Size() const { return m_bytes ? m_bytes->size() : 0; }
    bool Empty() const { return Size() == 0; }
    const std::vector<uint8_t>& Bytes() const;
    uint8_t Checksum() const { return ImageChecksum(Size(), Data()); }
    bool HasBootSignature() const { return qzn::HasBootSignature(Data(), Size()); }
    bool CarriesSimulatorMarker() const;
    const std::string& Path() const { return m_path; }
    // The path's last component.
    std::string FileName() const;
    void Reset();

  private:
    std::shared_ptr<const std::vector<uint8_t>> m_bytes;
    int m_readError = 0;
    std::string m_path;
};

}  // namespace qzn
