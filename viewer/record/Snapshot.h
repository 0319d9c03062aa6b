// Snapshots: a frame as PNG, and the names and folders snapshots and
// recordings go to when the user does not name them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "RowOrder.h"

namespace qzn::record {

// Writes a frame (width x height 32-bit B, G, R, X pixels, rows in the order
// given) as an RGB PNG of width x outputHeight: twice a field's height draws
// it line-doubled, as the window shows it. Written beside path under a
// temporary name, then renamed: a failed write leaves no file. "" on
// success, else why not.
std::string SavePng(const std::string& path, const uint8_t* pixels, int width, int height,
                    int outputHeight, RowOrder rows = RowOrder::BottomUp);

// "<folder>/<stem>-YYYY-MM-DD-HHMMSS<extension>" in local time; when that
// file exists, "-2", "-3", ... before the extension.
std::string TimestampedPath(const std::string& folder, const std::string& stem,
                            const std::string& extension, std::time_t when);

}  // namespace qzn::record
