/*
 * Turns a progress value into a JSON event and hands it to the app. phase fills in the two texts,
 * leaves the other fields at their defaults and goes through emit, so both routes share the one
 * place where exceptions are swallowed.
 */
#include "bootstrap/progress.h"

namespace pelk::bootstrap {

bool operator==(const BootstrapProgress& a, const BootstrapProgress& b) {
  return a.phase == b.phase && a.kind == b.kind && a.received_bytes == b.received_bytes &&
         a.total_bytes == b.total_bytes && a.attempt == b.attempt && a.message == b.message;
}

json::OJson to_json(const BootstrapProgress& progress) {
  json::OJson out = json::OJson::object();
  // The keys keep the order of these assignments, so moving a line changes the payload.
  out["phase"] = progress.phase;
  out["kind"] = progress.kind;
  out["receivedBytes"] = progress.received_bytes;
  out["totalBytes"] = progress.total_bytes;
  out["attempt"] = progress.attempt;
  out["message"] = progress.message;
  return out;
}

void phase(AppHandle& app, std::string_view phase, std::string_view message) {
  BootstrapProgress progress;
  progress.phase = std::string(phase);
  progress.message = std::string(message);
  emit(app, progress);
}

void emit(AppHandle& app, const BootstrapProgress& progress) {
  // Events are advisory: whatever goes wrong building or sending one stays here.
  try {
    app.emit(kProgressEvent, to_json(progress));
  } catch (...) {
  }
}

}  // namespace pelk::bootstrap
