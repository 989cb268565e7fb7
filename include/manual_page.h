#pragma once

// The manual page positioning_gateway(8), in roff, made from the same tables as --help, the
// README's settings table and the packaged settings file: every setting with its default and
// range, every exit status.

#include <string>

// `date` goes into the page's title line ("2026-12-21").
std::string manualPage(const std::string& date);
