#pragma once

// The two ways the reboot command reboots the board: running `sudo reboot`, or creating a request
// file that a service manager watches (the package's path unit), so that the gateway itself
// needs no privilege. Each returns an empty string on success, else the failure in words.

#include <string>

// Runs "sudo reboot" through system().
std::string reboot_with_sudo();

// Creates `path` (mode 0600) atomically: a temporary file in the same directory, renamed into
// place, so that the watcher never sees a half-written request.
std::string request_reboot_by_file(const std::string& path);
