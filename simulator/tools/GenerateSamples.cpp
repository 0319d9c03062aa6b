// Writes the sample files that the demo and the tests use into one folder:
// CyBootProgrammer.img, Update.img and sample.bit.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "SimImages.h"

namespace {

// Not a multiple of 256, and with its size record longer than one sector.
constexpr size_t SAMPLE_BITSTREAM_LENGTH = 70001;

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::cerr << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT_FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    using namespace qzn::sim;
    const bool ok =
        WriteFile(folder + "/CyBootProgrammer.img", BuildBootProgrammerImage()) &&
        WriteFile(folder + "/Update.img", BuildApplicationImage(UPDATE_FIRMWARE_VERSION)) &&
        WriteFile(folder + "/sample.bit", BuildBitstream(SAMPLE_BITSTREAM_LENGTH, 0x5EED));
    return ok ? 0 : 1;
}
