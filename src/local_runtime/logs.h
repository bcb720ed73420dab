// Bounded, rotating service logs. Each stream of each service is copied by a plain thread
// into "<name>.out.log" / "<name>.err.log"; the live file never grows past its limit and is
// rotated into "<file>.1" (newest) .. "<file>.N". A failure on the file's side never stalls
// the service: the thread then reads and discards the rest of the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <thread>

#include "common/result.h"

namespace pelk::local_runtime {

// No log file is ever bounded below this, whatever the manifest says.
inline constexpr uint64_t kMinLogFileBytes = 65536;
// One read, and so one write, is at most this long; it is never split across two files.
inline constexpr size_t kLogChunkBytes = 16384;

// The limit of one file: the larger of max_file_bytes and kMinLogFileBytes.
uint64_t log_file_limit(uint64_t max_file_bytes);

// "<live>.<n>": "pelk-pty.out.log" -> "pelk-pty.out.log.1".
std::filesystem::path rotated_log(const std::filesystem::path& live, uint64_t n);

// Shifts the numbered siblings up by one and moves the live file to sibling 1, dropping
// the oldest. With retained 0 the live file is simply deleted.
Status rotate_log(const std::filesystem::path& live, uint64_t retained);

// Starts the copying thread. It owns stream_fd from here on (also when the thread cannot
// be started: the descriptor is then closed) and closes it when the stream ends.
// Log files are created with mode 0600: they hold terminal output.
// Once stop_fd (not owned; it must outlive the thread) becomes readable, the thread copies
// what the stream holds at that moment and ends, even if the stream itself stays open.
Result<std::thread> bounded_log_thread(int stream_fd, std::filesystem::path live, uint64_t max_file_bytes,
                                       uint64_t retained_files, int stop_fd = -1);

}  // namespace pelk::local_runtime
