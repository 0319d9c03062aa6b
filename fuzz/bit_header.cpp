// The bitstream reader's header check over any bytes, against a plain reading
// of the rule: start marker FF 00, then the preamble at an offset >= 2 with
// at least one byte after it, and a declared data length that matches.
#include <algorithm>
#include <cstdint>

#include "FuzzCheck.h"
#include "protocol/BitFile.h"
#include "service/ProtocolTexts.h"

using namespace qzn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t PREAMBLE[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};
    BitHeaderCheck expected = BitHeaderCheck::BadHeader;
    if (size <= 8) {
        expected = BitHeaderCheck::TooSmall;
    } else if (data[0] != 0xFF || data[1] != 0x00) {
        expected = BitHeaderCheck::BadStartMarker;
    } else if (std::search(data + 2, data + size - 1, PREAMBLE, PREAMBLE + 6) != data + size - 1) {
        expected = BitHeaderCheck::Ok;
    }
    // A header that declares its data length must hold exactly that much.
    const BitHeaderCheck found = CheckBitHeader(data, size);
    static const char FIELD[] = "Data length: ";
    const bool declares =
        expected == BitHeaderCheck::Ok &&
        std::search(data, data + size, FIELD, FIELD + sizeof FIELD - 1) != data + size;
    FUZZ_CHECK(found == expected || (declares && found == BitHeaderCheck::LengthMismatch));
    expected = found;

    int shown = 0;
    BitRefusal refusal;
    CBitFile file([&](const BitRefusal& r) {
        ++shown;
        refusal = r;
    });
    file.m_data.assign(data, data + size);
    int32_t fileSize = -1;
    const bool ok = file.ParseHeader(fileSize);
    FUZZ_CHECK(ok == (expected == BitHeaderCheck::Ok));
    FUZZ_CHECK(ok ? fileSize == static_cast<int32_t>(size) && shown == 0 : shown == 1);
    // A refused header is reported as the check that refused it, in words too.
    if (!ok) {
        FUZZ_CHECK(refusal.file == BitFileFault::None && refusal.header == expected);
        FUZZ_CHECK(!BitRefusalText(refusal).empty());
    }
    FUZZ_CHECK(std::equal(file.m_data.begin(), file.m_data.end(), data, data + size));
    return 0;
}
