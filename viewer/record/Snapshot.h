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
// it line-doubled, as the window shows it. Written as cp writes a file (a
// regular one replaced only once whole; "-" is standard output). "" on
// success, else why not.
std::string SavePng(const std::string& path, const uint8_t* pixels, int width, int height,
                    int outputHeight, RowOrder rows = RowOrder::BottomUp);

// Why path cannot name a snapshot ("" when it can): only PNG is written, and
// a name without an extension gets PNG too.
std::string SnapshotFormatRefusal(const std::string& path);

// "<folder>/<stem>-YYYY-MM-DD-HHMMSS<extension>" in local time; when that
// file exists, "-2", "-3", ... before the extension.
std::string TimestampedPath(const std::string& folder, const std::string& stem,
                            const std::string& extension, std::time_t when);

}  // namespace qzn::record
