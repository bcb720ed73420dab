// The agent's extension directory, kept in line with this program once the local server
// listens: the managed prompt-inbox extension (built into the program, written verbatim)
// and the capability-client extension, removed while the capability broker is absent.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace pelk::local_runtime {

inline constexpr std::string_view kPromptInboxFile = "pelk-core-managed--pelk-prompt-inbox.ts";
inline constexpr std::string_view kCapabilityClientFile = "pelk-core-managed--pelk-capability-client.ts";
inline constexpr std::string_view kBrokerSocket = "/run/pelk-broker/invoke.sock";
inline constexpr std::string_view kBrokerUnavailableLine =
    "Pelk capability broker is unavailable; continuing without additive capability tools";

// The built-in extension text, byte for byte.
std::string_view prompt_inbox_extension_text();

// runtime/config/extensions in the data directory.
std::filesystem::path extension_dir(const std::filesystem::path& data_dir);

// Makes the directory (mode 0700) and writes the managed file (mode 0600) unless it already
// holds exactly the built-in text.
Status ensure_prompt_inbox_extension(const std::filesystem::path& data_dir);

// Deletes the capability-client extension while the broker socket is absent.
Status reconcile_capability_extension(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& broker_socket = std::filesystem::path(kBrokerSocket));

}  // namespace pelk::local_runtime
