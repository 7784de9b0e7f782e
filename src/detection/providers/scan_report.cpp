/*
 * Builds the JSON payloads that report how a catalogue build is getting on, and sends them. The
 * payload functions copy values into a fresh object and have no outside effect; emit_progress is
 * where the sink is used. Each payload carries an id and a status: a provider goes from scanning
 * to done, and the totals are complete.
 */
#include "detection/providers/scan_report.hpp"

#include "wire/writer.hpp"

namespace quorlane::detection::providers {

wire::Json provider_scanning_payload(std::string_view id, std::string_view display_name) {
  wire::Json payload = wire::Json::object();
  payload["id"] = id;
  payload["displayName"] = display_name;
  payload["status"] = "scanning";
  return payload;
}

wire::Json provider_done_payload(const ProviderScanReport& report) {
  wire::Json payload = wire::Json::object();
  payload["id"] = report.id;
  payload["displayName"] = report.display_name;
  payload["status"] = "done";
  payload["gamesFound"] = report.games_found;
  payload["durationMs"] = report.duration_ms;
  payload["cached"] = report.cached;
  payload["launcherPresent"] = report.launcher_present;
  // A missing reason becomes an explicit null, so the key is present either way.
  payload["reason"] = report.reason ? wire::Json(*report.reason) : wire::Json(nullptr);
  return payload;
}

wire::Json merge_payload() { return provider_scanning_payload("__merge__", "Merging duplicates"); }

wire::Json totals_payload(const ScanReport& report) {
  wire::Json payload = wire::Json::object();
  payload["id"] = "__all__";
  payload["status"] = "complete";
  payload["totalGames"] = report.final_library_count;
  payload["duplicatesMerged"] = report.duplicates_merged;
  payload["crossSourceMerges"] = report.cross_source_merges;
  payload["durationMs"] = report.scan_duration_ms;
  return payload;
}

void emit_progress(platform::EventSink* events, const wire::Json& payload) {
  if (events == nullptr) return;
  // The text is built inside the try as well, so an exception from dump_json is dropped like one
  // from emit.
  try {
    events->emit(kProviderProgressEvent, wire::dump_json(payload));
  } catch (...) {
    // A progress event is not worth failing a build for.
  }
}

}  // namespace quorlane::detection::providers
