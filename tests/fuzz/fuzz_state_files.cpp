// The readers of the program's own state files, which anything with access to the runtime
// root can change: the install journal, the browser readiness record and payload manifest,
// the desktop update state, the pending activation and the install telemetry. The first
// byte picks the reader; the rest is the file's content.
#include <cstdint>
#include <string_view>

#include "browser_readiness/browser_readiness.h"
#include "desktop_update/activation.h"
#include "desktop_update/update_state.h"
#include "install_telemetry/install_metrics.h"
#include "runtime_transaction/runtime_transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: (void)pelk::runtime_transaction::parse(text); break;
    case 1: (void)pelk::browser_readiness::parse_readiness(text); break;
    case 2: (void)pelk::browser_readiness::parse_manifest(text); break;
    case 3: (void)pelk::desktop_update::parse_state(text); break;
    case 4: (void)pelk::desktop_update::parse_activation(text); break;
    case 5: (void)pelk::install_telemetry::parse(text); break;
  }
  return 0;
}
