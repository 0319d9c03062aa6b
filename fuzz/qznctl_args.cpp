// qznctl's argument parsing: the input is the argument list, one argument per
// NUL-separated piece.
#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FuzzCheck.h"

using namespace qzn::cli;

// Each NUL ends a piece, even an empty one, so the parser also meets empty arguments: the bytes a,
// NUL, NUL, b give "a", "" and "b".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    // What follows the last NUL is an argument too, so a trailing NUL adds an empty one. An input
    // of size zero gives an empty list.
    if (size > 0) args.push_back(arg);

    Command command;
    std::string error;
    const ParseStatus status = ParseCommandLine(args, command, error);
    if (status == ParseStatus::UsageError)
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    if (status == ParseStatus::Ok) {
        FUZZ_CHECK(!command.name.empty() && command.deviceLine >= -1);
        if (command.name == "input") FUZZ_CHECK(FindInputCode(command.operands.at(0)) >= 0);
        if (command.name == "resolution")
            FUZZ_CHECK(FindResolutionCode(command.operands.at(0)) >= 0);
        // The three terms add up as 0 or 1, so at most one way of choosing a device may be set; a
        // deviceLine of 0 counts as set, -1 does not.
        FUZZ_CHECK((command.deviceLine >= 0) + !command.devicePath.empty() + command.all <= 1);
        FUZZ_CHECK(!(command.yes || command.verify) || command.name == "fpga-write");
    }
    return 0;
}
