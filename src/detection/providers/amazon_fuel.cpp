/*
 * Turns fuel.json bytes into a FuelManifest, guided by the wire_record mappings.
 */
#include "detection/providers/amazon_fuel.hpp"

namespace quorlane::detection::providers {

wire::Result<FuelManifest> parse_fuel_manifest(std::string_view bytes) { return wire::read_text<FuelManifest>(bytes); }

}  // namespace quorlane::detection::providers
