// The USB/IP device server's packet parser, fed a connection's bytes as the
// server reads them: one operation request, then URB commands back to back.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "UsbipPacket.h"

using namespace qzn::usbip;

// An operation that is incomplete or malformed leaves pos at 0, so the same bytes are then tried
// as URB commands.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    OpRequest op;
    size_t consumed = 0, needed = 0;
    std::string error;
    switch (ParseOpRequest(data, size, &op, &consumed, &needed, &error)) {
        case Parse::Complete:
            // The upper bound must hold before pos takes the value: size - pos below is unsigned
            // and would wrap if pos went past the end.
            FUZZ_CHECK(consumed >= 8 && consumed <= size);
            FUZZ_CHECK(op.code == OP_REQ_DEVLIST || op.code == OP_REQ_IMPORT);
            FUZZ_CHECK(op.busId.size() < BUSID_SIZE && op.busId.find('\0') == std::string::npos);
            pos = consumed;
            break;
        case Parse::Incomplete:
            FUZZ_CHECK(needed > size);
            break;
        case Parse::Malformed:
            FUZZ_CHECK(!error.empty());
            break;
    }
    // The URB commands, whether or not an operation came first.
    for (;;) {
        const size_t left = size - pos;
        UrbCommand c;
        consumed = needed = 0;
        error.clear();
        const Parse p = ParseUrbCommand(data + pos, left, &c, &consumed, &needed, &error);
        if (p == Parse::Incomplete) {
            FUZZ_CHECK(needed > left);
            break;
        }
        if (p == Parse::Malformed) {
            FUZZ_CHECK(!error.empty());
            break;
        }
        // The lower bound makes every round move forward, so the loop ends; the upper one keeps
        // pos within the input.
        FUZZ_CHECK(consumed >= URB_HEADER_SIZE && consumed <= left);
        FUZZ_CHECK(c.command == CMD_SUBMIT || c.command == CMD_UNLINK);
        FUZZ_CHECK(c.direction == DIR_OUT || c.direction == DIR_IN);
        FUZZ_CHECK(c.transferLength <= MAX_TRANSFER);
        // What is consumed beyond the header is the payload: an OUT submit with a transferLength
        // of 8 consumes URB_HEADER_SIZE + 8 bytes and hands back 8 in data.
        FUZZ_CHECK(c.data.size() == consumed - URB_HEADER_SIZE);
        if (c.command == CMD_SUBMIT && c.direction == DIR_OUT)
            FUZZ_CHECK(c.data.size() == c.transferLength);
        pos += consumed;
    }
    return 0;
}
