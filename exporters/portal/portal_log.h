// The portal exporter's root log: every record of DEBUG and above to its log file (appended, held
// open) and to standard error, one whole line each: "<local time> <LEVEL> <message>", the time as
// "%Y-%m-%d %H:%M:%S" in the file and with ",<milliseconds>" on standard error.
#pragma once

#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace zelk::exporters {

inline constexpr const char* kFileRecordPattern = "%Y-%m-%d %H:%M:%S %* %v";
inline constexpr const char* kStderrRecordPattern = "%Y-%m-%d %H:%M:%S,%e %* %v";

// A record formatter for a pattern in which %* is the level name as Python writes it (DEBUG, INFO,
// WARNING, ERROR, CRITICAL) and %v the message with its control characters escaped.
std::unique_ptr<spdlog::formatter> record_formatter(const std::string& pattern);

// Opens the log file for appending (created when missing, its folder never) and builds the logger; it
// becomes spdlog's default logger. Throws std::runtime_error when the file cannot be opened.
std::shared_ptr<spdlog::logger> make_portal_logger(const std::string& log_file);

}  // namespace zelk::exporters
