#pragma once
// The embedded front end: the files of a folder (web/ for the program),
// Brotli-compressed into the program's read-only data when it is built, with
// their content types and the content-security-policy hashes their pages
// need. The build makes one generated source per folder with the CMake
// function quorlane_embed_assets() (context/CMakeLists.txt); that source
// defines a function returning an EmbeddedAssetTable over static data.
//
// Paths begin with '/', separate folders with '/' and are compared exactly
// (case counts). Files whose name begins with '.' are left out.
//
// Hashes: one global script hash per script file (".js", ".mjs"), in path
// order, "'sha256-" + Base64(SHA-256 of the file) + "'"; and for each HTML
// page the hashes of its inline scripts (none, when it has none).
//
// Serving the local origin (serve_local_request):
//   1. one trailing '/' is dropped and the path is percent-decoded;
//   2. an empty path becomes "index.html", any other loses its leading '/';
//   3. the table is asked for "/" + path, then path + ".html", then
//      path + "/index.html", then "index.html"; the first hit is served;
//   4. nothing found (no "/index.html" either): not found;
//   5. an HTML page carries a Content-Security-Policy: the given policy with
//      the page's script hashes added to script-src, its style hashes and
//      "'nonce-<n>'" added to style-src, and every kStyleNoncePlaceholder in the page replaced by
//      the same <n> (a fresh random number from the caller per response).
// An entry whose bytes do not decompress counts as missing.
//
// The table is immutable static data: look-ups may run on any thread; each
// answer is a buffer of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_kinds.hpp"

namespace quorlane::context {

// Where a page puts the style nonce (as the nonce attribute of its inline
// style element); the server replaces it per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORLANE_STYLE_NONCE__";

struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;  // Brotli
  std::string_view mime_type;
};

enum class CspHashKind : unsigned char { script, style };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-...'"
};

struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

class EmbeddedAssetTable {
 public:
  // `assets` and `pages` must be sorted by path in byte order (the
  // generated sources are).
  constexpr EmbeddedAssetTable(std::span<const EmbeddedAsset> assets, std::span<const CspHash> global_hashes,
                               std::span<const PageHashes> pages)
      : assets_(assets), global_hashes_(global_hashes), pages_(pages) {}

  // Called once when the application is set up; nothing to do.
  void setup() const {}

  // The decompressed content of `path`, or nothing when the path is not in
  // the table or its bytes fail to decompress.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Every entry with its stored (compressed) bytes, in table order.
  [[nodiscard]] std::span<const EmbeddedAsset> list() const { return assets_; }

  // The entry of `path`, or nullptr.
  [[nodiscard]] const EmbeddedAsset* find(std::string_view path) const;

  // The global hash list followed by the page's own list (the global list
  // alone for a path that is not a page of the table).
  [[nodiscard]] std::vector<CspHash> page_hashes(std::string_view page_path) const;

  [[nodiscard]] std::span<const CspHash> global_hashes() const { return global_hashes_; }
  [[nodiscard]] std::span<const PageHashes> pages() const { return pages_; }

 private:
  std::span<const EmbeddedAsset> assets_;
  std::span<const CspHash> global_hashes_;
  std::span<const PageHashes> pages_;
};

// A response of the local origin.
struct LocalResponse {
  std::string path;  // the table path that answered
  std::vector<std::uint8_t> body;
  std::string_view mime_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// Answers one request path of the local origin (steps above); `policy` is
// the configured content-security policy, `nonce` the style nonce for this
// response. Nothing when no entry answers.
[[nodiscard]] std::optional<LocalResponse> serve_local_request(const EmbeddedAssetTable& table,
                                                               std::string_view policy,
                                                               std::string_view request_path,
                                                               std::uint64_t nonce);

// `policy` with `sources` appended to the directive `directive` (a directive
// that is missing is added at the end).
[[nodiscard]] std::string add_policy_sources(std::string_view policy, std::string_view directive,
                                             const std::vector<std::string>& sources);

// Brotli decompression of a whole buffer; nothing when the data is corrupt.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace quorlane::context
