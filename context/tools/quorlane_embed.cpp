// Build-time generator of the program's read-only data.
//
//   quorlane_embed assets <folder> <out.cpp> <qualified function name> [NAME=VALUE...]
//     Writes a source that defines `quorlane::context::EmbeddedAssetTable
//     <function>()` over every file below <folder> (names beginning with '.'
//     are skipped): each Brotli-compressed, with its content type; the
//     SHA-256 hashes of the scripts; and the inline-script hashes of each
//     HTML page. In pages, scripts and style sheets every "@NAME@" of a
//     given NAME is replaced by its VALUE first (build settings such as the
//     remote origin), so the hashes are those of the text that is served.
//   quorlane_embed icon <out.cpp>
//     Writes the default window icon, 256x256 RGBA, fully opaque.
//
// The output file is replaced only when its text changes, so an unchanged
// folder does not make the program rebuild.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_kinds.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  return text;
}

Bytes read_file(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return Bytes(text->begin(), text->end());
}

void write_if_changed(const fs::path& path, const std::string& text) {
  if (read_text(path) == text) return;
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

// A C++ string literal; octal escapes cannot run into following characters.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

// `declaration` is what stands before the array's name.
void write_byte_array(std::ostringstream& out, std::string_view declaration, std::string_view name,
                      const Bytes& bytes) {
  out << declaration << ' ' << name << "[" << std::max<std::size_t>(bytes.size(), 1) << "] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

Bytes brotli_compress(const Bytes& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view content) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  std::array<unsigned char, 64> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) + "'";
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The contents of the page's inline <script> elements (those without a src
// attribute), in document order.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  const std::string lower = lowered(html);
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    std::size_t p = at + 7;
    if (p < lower.size() && !is_space(lower[p]) && lower[p] != '>' && lower[p] != '/') {
      at = p;
      continue;
    }
    bool has_src = false;
    while (p < lower.size() && lower[p] != '>') {
      if (is_space(lower[p]) || lower[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t name_start = p;
      while (p < lower.size() && !is_space(lower[p]) && lower[p] != '=' && lower[p] != '>') ++p;
      if (lower.substr(name_start, p - name_start) == "src") has_src = true;
      while (p < lower.size() && is_space(lower[p])) ++p;
      if (p < lower.size() && lower[p] == '=') {
        ++p;
        while (p < lower.size() && is_space(lower[p])) ++p;
        if (p < lower.size() && (lower[p] == '"' || lower[p] == '\'')) {
          const std::size_t close = lower.find(lower[p], p + 1);
          p = close == std::string::npos ? lower.size() : close + 1;
        } else {
          while (p < lower.size() && !is_space(lower[p]) && lower[p] != '>') ++p;
        }
      }
    }
    if (p >= lower.size()) break;
    const std::size_t content = p + 1;
    const std::size_t end = lower.find("</script", content);
    if (end == std::string::npos) throw std::runtime_error("unclosed <script> element");
    if (!has_src) out.push_back(html.substr(content, end - content));
    at = end;
  }
  return out;
}

struct Entry {
  std::string path;
  Bytes content;
  Bytes compressed;
};

using Defines = std::vector<std::pair<std::string, std::string>>;

void substitute(Bytes& content, const Defines& defines) {
  if (defines.empty()) return;
  std::string text(content.begin(), content.end());
  for (const auto& [name, value] : defines) {
    const std::string token = "@" + name + "@";
    for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size()) {
      text.replace(at, token.size(), value);
    }
  }
  content.assign(text.begin(), text.end());
}

std::vector<Entry> collect(const fs::path& root, const Defines& defines) {
  std::vector<Entry> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    Bytes content = read_file(it->path());
    const std::string relative = fs::relative(it->path(), root).generic_string();
    const std::string_view mime = quorlane::context::mime_type_for(relative);
    if (mime == "text/html" || mime == "text/javascript" || mime == "text/css") substitute(content, defines);
    Bytes compressed = brotli_compress(content);
    entries.push_back({"/" + relative, std::move(content), std::move(compressed)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

std::string generate_assets(const fs::path& root, std::string_view function, const Defines& defines) {
  const std::vector<Entry> entries = collect(root, defines);
  const std::size_t split = function.rfind("::");
  const std::string_view space = split == std::string_view::npos ? "" : function.substr(0, split);
  const std::string_view name = split == std::string_view::npos ? function : function.substr(split + 2);

  std::ostringstream out;
  out << "// Generated by quorlane_embed from " << root.filename().string() << "/; do not edit.\n"
      << "#include <array>\n#include <cstdint>\n\n#include \"context/embedded_assets.hpp\"\n\n"
      << "namespace {\nusing quorlane::context::CspHash;\nusing quorlane::context::CspHashKind;\n"
      << "using quorlane::context::EmbeddedAsset;\nusing quorlane::context::PageHashes;\n\n";

  std::vector<std::string> scripts;
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    write_byte_array(out, "alignas(16) constexpr std::uint8_t", "kData" + std::to_string(i),
                     entry.compressed);
    const std::string_view text(reinterpret_cast<const char*>(entry.content.data()), entry.content.size());
    if (quorlane::context::is_script(entry.path)) scripts.push_back(sha256_source(text));
    if (quorlane::context::is_html_page(entry.path)) {
      const auto inline_sources = inline_scripts(text);
      out << "constexpr std::array<CspHash, " << inline_sources.size() << "> kPage" << i << " = {{";
      for (std::string_view script : inline_sources) {
        out << "\n    {CspHashKind::script, " << literal(sha256_source(script)) << "},";
      }
      out << "}};\n";
      pages.push_back(i);
    }
  }

  out << "\nconstexpr std::array<EmbeddedAsset, " << entries.size() << "> kAssets = {{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "\n    {" << literal(entries[i].path) << ", {kData" << i << ", " << entries[i].compressed.size()
        << "}, " << literal(quorlane::context::mime_type_for(entries[i].path)) << "},";
  }
  out << "\n}};\n\nconstexpr std::array<CspHash, " << scripts.size() << "> kGlobalHashes = {{";
  for (const std::string& hash : scripts) out << "\n    {CspHashKind::script, " << literal(hash) << "},";
  out << "\n}};\n\nconstexpr std::array<PageHashes, " << pages.size() << "> kPages = {{";
  for (std::size_t i : pages) out << "\n    {" << literal(entries[i].path) << ", kPage" << i << "},";
  out << "\n}};\n\n}  // namespace\n\n";

  if (!space.empty()) out << "namespace " << space << " {\n\n";
  out << "quorlane::context::EmbeddedAssetTable " << name << "() {\n"
      << "  return quorlane::context::EmbeddedAssetTable(kAssets, kGlobalHashes, kPages);\n}\n";
  if (!space.empty()) out << "\n}  // namespace " << space << "\n";
  return out.str();
}

// The product icon: a violet rounded square with a white "Q" on the dark
// background of the pages, 4x4 supersampled.
Bytes icon_pixels() {
  constexpr int kSide = 256;
  constexpr int kSamples = 4;
  struct Rgb {
    double r, g, b;
  };
  const Rgb background{7, 8, 13};
  const Rgb top{139, 92, 246};
  const Rgb bottom{79, 70, 229};
  const Rgb glyph{245, 243, 255};
  const auto inside_rounded_square = [](double x, double y) {
    constexpr double kInset = 8, kRadius = 56;
    const double cx = std::clamp(x, kInset + kRadius, kSide - kInset - kRadius);
    const double cy = std::clamp(y, kInset + kRadius, kSide - kInset - kRadius);
    return std::hypot(x - cx, y - cy) <= kRadius;
  };
  const auto inside_glyph = [](double x, double y) {
    const double ring = std::hypot(x - 124, y - 120);
    if (ring <= 70 && ring >= 46) return true;
    // The tail: a capsule from (150,146) to (198,196).
    const double dx = 48, dy = 50;
    const double t = std::clamp(((x - 150) * dx + (y - 146) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (150 + t * dx), y - (146 + t * dy)) <= 13;
  };

  Bytes rgba(static_cast<std::size_t>(kSide) * kSide * 4);
  for (int py = 0; py < kSide; ++py) {
    for (int px = 0; px < kSide; ++px) {
      Rgb sum{0, 0, 0};
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          Rgb c = background;
          if (inside_rounded_square(x, y)) {
            const double t = (x + y) / (2.0 * kSide);
            c = {top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
                 top.b + (bottom.b - top.b) * t};
            if (inside_glyph(x, y)) c = glyph;
          }
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        }
      }
      constexpr double kCount = kSamples * kSamples;
      const std::size_t at = (static_cast<std::size_t>(py) * kSide + px) * 4;
      rgba[at] = static_cast<std::uint8_t>(std::lround(sum.r / kCount));
      rgba[at + 1] = static_cast<std::uint8_t>(std::lround(sum.g / kCount));
      rgba[at + 2] = static_cast<std::uint8_t>(std::lround(sum.b / kCount));
      rgba[at + 3] = 255;
    }
  }
  return rgba;
}

std::string generate_icon() {
  const Bytes pixels = icon_pixels();
  std::ostringstream out;
  out << "// Generated by quorlane_embed; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
      << "namespace quorlane::context {\n\n";
  out << "extern const std::uint8_t kDefaultWindowIconRgba[];\n"
      << "extern const std::size_t kDefaultWindowIconSize;\n";
  write_byte_array(out, "alignas(16) extern const std::uint8_t", "kDefaultWindowIconRgba", pixels);
  out << "extern const std::size_t kDefaultWindowIconSize = " << pixels.size() << ";\n\n"
      << "}  // namespace quorlane::context\n";
  return out.str();
}

int usage() {
  std::cerr << "usage: quorlane_embed assets <folder> <out.cpp> <function> [NAME=VALUE...]\n"
               "       quorlane_embed icon <out.cpp>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "assets") {
      Defines defines;
      for (std::size_t i = 4; i < args.size(); ++i) {
        const std::size_t eq = args[i].find('=');
        if (eq == std::string_view::npos || eq == 0) return usage();
        defines.emplace_back(std::string(args[i].substr(0, eq)), std::string(args[i].substr(eq + 1)));
      }
      write_if_changed(args[2], generate_assets(args[1], args[3], defines));
      return 0;
    }
    if (args.size() == 2 && args[0] == "icon") {
      write_if_changed(args[1], generate_icon());
      return 0;
    }
    return usage();
  } catch (const std::exception& error) {
    std::cerr << "quorlane_embed: " << error.what() << "\n";
    return 1;
  }
}
