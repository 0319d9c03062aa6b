// Answers from a device that the configurator turns into texts and lengths: the
// video format report, the firmware and FPGA version answers, and the stored
// FPGA size record as the read-back takes it on both roads. The input is the answer,
// padded with zeros to the 256-byte buffer the queries read into.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "protocol/FlashLayout.h"
#include "protocol/HidReports.h"
#include "service/ProtocolTexts.h"

using namespace qzn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PanelBuffer answer{};
    std::copy_n(data, std::min(size, answer.size()), answer.begin());

    const std::string format = FormatVideoFormat(answer.data());
    FUZZ_CHECK(!format.empty() && format.size() <= 12);
    FUZZ_CHECK(format.back() == (answer[5] != 0 ? 'i' : 'p'));

    const std::string fw = FirmwareVersionLine(FirmwareVersionText(answer.data()));
    FUZZ_CHECK(fw.rfind("FW : ver ", 0) == 0 && fw.back() == '\n');
    // Escaped, a byte takes at most four characters; no control byte is left
    // but the line end.
    FUZZ_CHECK(fw.size() <= 9 + 4 * FIRMWARE_VERSION_LENGTH + 1);
    FUZZ_CHECK(std::none_of(fw.begin(), fw.end() - 1, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    }));

    const std::string fpga = FpgaVersionLine(answer[0]);
    FUZZ_CHECK(fpga.rfind("FPGA : ver 1.", 0) == 0 && fpga.back() == '\n');

    uint32_t length = 0xDEADBEEF;
    if (DecodeSizeRecord(answer.data(), length)) {
        FUZZ_CHECK(length <= FPGA_MAX_LENGTH);
        uint8_t again[SIZE_RECORD_LENGTH];
        EncodeSizeRecord(length, again);
        FUZZ_CHECK(std::equal(again, again + SIZE_RECORD_LENGTH, answer.begin()));
    } else {
        FUZZ_CHECK(length == 0xDEADBEEF);
    }
    return 0;
}
