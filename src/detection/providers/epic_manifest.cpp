/*
 * Reads one manifest's text into an EpicManifest through the header's member mapping.
 */
#include "detection/providers/epic_manifest.hpp"

namespace quorlane::detection::providers {

wire::Result<EpicManifest> deserialize_epic_manifest(std::string_view bytes) {
  return wire::read_text<EpicManifest>(bytes);
}

}  // namespace quorlane::detection::providers
