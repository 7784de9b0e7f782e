#pragma once
// The colour shown for a game that brings none of its own: one of 15 fixed
// colours, chosen by the FNV-1a 32-bit hash of the text's UTF-8 bytes
// modulo 15. One text has one colour everywhere and on every run.

#include <array>
#include <string>
#include <string_view>

namespace quorlane::detection::providers {

inline constexpr std::array<std::string_view, 15> kIconPalette = {
    "#22d3ee", "#a855f7", "#f97316", "#22c55e", "#3b82f6", "#ec4899", "#facc15", "#14b8a6",
    "#f43f5e", "#8b5cf6", "#06b6d4", "#eab308", "#84cc16", "#fb7185", "#38bdf8",
};

[[nodiscard]] std::string icon_color_for(std::string_view text);

}  // namespace quorlane::detection::providers
