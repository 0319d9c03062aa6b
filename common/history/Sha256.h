// SHA-256 of the files a write took, so that a record names its image by
// content and not only by a name that may be reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qzn::history {

class Sha256 {
  public:
    Sha256();
    void Update(const uint8_t* data, size_t length);
    // The digest as 64 lower-case hexadecimal digits; the object is spent after it.
    std::string FinishHex();

  private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> m_state;
    std::array<uint8_t, 64> m_buffer{};
    size_t m_buffered = 0;
    uint64_t m_length = 0;  // bytes taken so far
};

std::string Sha256Hex(const uint8_t* data, size_t length);

// The digest of a file read whole as the programs read images (a pipe is
// consumed: a caller that holds the bytes hashes those), or an
// empty text and why in reason.
std::string Sha256OfFile(const std::string& path, std::string& reason);

}  // namespace qzn::history
