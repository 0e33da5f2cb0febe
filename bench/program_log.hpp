// The program's log after a start and failed calls, measured in a process of its own.
#pragma once

#include <filesystem>

// Prints the two lines of the program's log (lines without a time; failed calls without a
// line) for a log kept in `dir`, then ends the process.
[[noreturn]] int run_program_log(const std::filesystem::path& dir);
