/*
 * Loads an image file into a shared, read-only buffer and answers questions about its bytes. Read
 * fills the object only on success, and the accessors treat an object without a buffer as empty.
 */
#include "core/ImageBytes.h"

#include <algorithm>

namespace qzn {

uint8_t ImageChecksum(size_t length, const uint8_t* bytes) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // Adding the result to the byte sum gives 0 modulo 256: 0x43 and 0x59 sum to 0x9C, and the
    // result is 0x64.
    return static_cast<uint8_t>(0x100 - sum);
}

bool HasBootSignature(const uint8_t* bytes, size_t length) {
    return length >= 2 && bytes[0] == 'C' && bytes[1] == 'Y';
}

ImageBytes::ImageBytes(std::vector<uint8_t> bytes, std::string path)
    : m_bytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
      m_path(std::move(path)) {}

FileRead ImageBytes::Read(const std::string& path, uint64_t maxLength, const StopCheck& stopped) {
    Reset();
    std::vector<uint8_t> bytes;
    int error = 0;
    const FileRead outcome = ReadFileBytes(path, bytes, maxLength, &error, stopped);
    if (outcome == FileRead::Ok) *this = ImageBytes(std::move(bytes), path);
    // Set after the assignment above, which overwrites m_readError with the new object's 0.
    m_readError = error;
    return outcome;
}

bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes) {
    static const std::string MARKER = "QZN-SIM:";
    return std::search(bytes.begin(), bytes.end(), MARKER.begin(), MARKER.end()) != bytes.end();
}

const std::vector<uint8_t>& ImageBytes::Bytes() const {
    // Returned by reference, so the empty vector must outlive the call.
    static const std::vector<uint8_t> NONE;
    return m_bytes ? *m_bytes : NONE;
}

bool ImageBytes::CarriesSimulatorMarker() const {
    return qzn::CarriesSimulatorMarker(Bytes());
}

std::string ImageBytes::FileName() const {
    const size_t slash = m_path.find_last_of("/\\");
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

void ImageBytes::Reset() {
    m_bytes.reset();
    m_path.clear();
}

}  // namespace qzn
