/*
 * Finds Brotli-compressed files by path, unpacks them and builds the answers of the local origin.
 * serve_local_request drives the rest: find yields the entry, brotli_decompress its bytes, and for
 * an HTML page page_hashes and add_policy_sources produce the policy. Path look-ups are binary
 * searches, so they rely on the sorting that the table's constructor demands. No result is cached:
 * a page requested twice is unpacked twice, each time into a new buffer.
 */
#include "context/embedded_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "context/url_pattern.hpp"

namespace quorlane::context {
namespace {

template <typename Entry>
const Entry* find_by_path(std::span<const Entry> entries, std::string_view path) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                   [](const Entry& entry, std::string_view p) { return entry.path < p; });
  // lower_bound stops at the first entry not below the path, which may be a larger neighbour: "/b"
  // looked up among "/a" and "/c" lands on "/c". Hence the equality test.
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk{};
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  // Each pass offers the whole chunk again while next_in and available_in carry on where the
  // decoder stopped. A 40000-byte result arrives as 16384, 16384 and 7232 bytes.
  while (true) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    // Input left over behind the end of the stream fails the whole buffer, so an entry must hold
    // exactly one stream.
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the data ended inside the stream
  }
}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  return find_by_path(assets_, path);
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->compressed);
}

std::vector<CspHash> EmbeddedAssetTable::page_hashes(std::string_view page_path) const {
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  if (const PageHashes* page = find_by_path(pages_, page_path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

// Rebuilds the policy directive by directive, dropping empty parts and outer blanks on the way:
// "script-src 'self';; img-src *" with source 'x' for script-src becomes "script-src 'self' 'x';
// img-src *".
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources) {
  std::vector<std::string> directives;
  bool found = false;
  while (!policy.empty()) {
    const std::size_t semicolon = policy.find(';');
    const std::string_view part = trim(policy.substr(0, semicolon));
    if (!part.empty()) {
      std::string text(part);
      // Comparing the whole first word keeps "script-src-elem" from being taken for "script-src".
      const std::string_view name = part.substr(0, part.find_first_of(" \t"));
      if (name == directive) {
        found = true;
        for (const std::string& source : sources) text += " " + source;
      }
      directives.push_back(std::move(text));
    }
    if (semicolon == std::string_view::npos) break;
    policy.remove_prefix(semicolon + 1);
  }
  // With no sources a missing directive stays missing, because a directive without any source
  // would allow nothing.
  if (!found && !sources.empty())
    directives.push_back(fmt::format("{} {}", directive, fmt::join(sources, " ")));
  return fmt::format("{}", fmt::join(directives, "; "));
}

std::optional<LocalResponse> serve_local_request(const EmbeddedAssetTable& table, std::string_view policy,
                                                 std::string_view request_path, std::uint64_t nonce) {
  // Turns "/" into the empty path and "/docs/" into "/docs". This happens before decoding, so a
  // final "%2F" is not dropped here.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // For "docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last one
  // lets an unknown path still get the start page.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    const EmbeddedAsset* asset = table.find(candidate);
    if (asset == nullptr) continue;
    auto body = brotli_decompress(asset->compressed);
    if (!body) continue;  // corrupt bytes count as missing
    LocalResponse response{candidate, std::move(*body), asset->mime_type, std::nullopt};
    if (is_html_page(candidate)) {
      // The same text goes into the page and into the policy; if the two differed, the browser
      // would refuse the inline style.
      const std::string value = std::to_string(nonce);
      std::string text(response.body.begin(), response.body.end());
      replace_all(text, kStyleNoncePlaceholder, value);
      response.body.assign(text.begin(), text.end());
      std::vector<std::string> scripts;
      std::vector<std::string> styles;
      // The hashes are looked up by the path that answered, not the one requested, so a fallback
      // to "/index.html" gets the hashes of that page.
      for (const CspHash& hash : table.page_hashes(candidate)) {
        (hash.kind == CspHashKind::script ? scripts : styles).emplace_back(hash.source);
      }
      styles.push_back(fmt::format("'nonce-{}'", value));
      response.content_security_policy =
          add_policy_sources(add_policy_sources(policy, "script-src", scripts), "style-src", styles);
    }
    return response;
  }
  return std::nullopt;
}

}  // namespace quorlane::context
