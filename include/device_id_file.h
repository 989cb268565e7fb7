#pragma once

// The device identifier file at start-up: read without blocking and without limit on what the
// path may name, checked by the rules of the topics made of it, and every problem named in one
// line, so that a mistake shows at once instead of a gateway that looks healthy and hears
// nothing.

#include <optional>
#include <string>
#include <vector>

#include "file_operations.h"

struct DeviceIdFile {
    std::optional<std::string> device_id;  // empty: the start-up stops, with error_line
    std::string error_line;
    std::vector<std::string> warning_lines;  // the identifier is used all the same
    // The file could not be read for want of a resource (descriptors, memory), which is no
    // mistake in it: a later start may succeed.
    bool resource_failure = false;
};

// The longest identifier: the position topic made of it stays within 65,535 bytes.
constexpr std::size_t kMaxDeviceIdBytes = 65535 - sizeof("positioning/") + 1;

DeviceIdFile read_device_id_file(FileReader& reader);

// Names in `dir` that look like the file's name but are not it ("DeviceId.txt", "deviceld.txt",
// "Deviceld.TXT"): the likely mistake when the file is missing.
std::vector<std::string> look_alike_names(const std::string& dir);
