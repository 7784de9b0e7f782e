#pragma once
// Folding the entries that several providers (or one provider twice) found
// into one catalogue entry each. An entry matches an earlier one by its
// normalised install folder first and by its id second; the first entry of
// a group keeps its id, name and colour. Every entry carries an evidence
// line "<source>:<install folder as given, else id>" of at most 160 bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "platform/event_sink.hpp"
#include "platform/result.hpp"
#include "platform/winside/files.hpp"

namespace quorlane::detection::providers {

inline constexpr std::size_t kEvidenceLineMaxBytes = 160;
inline constexpr float kMergedConfidenceCap = 0.99F;
inline constexpr float kCrossSourceBonus = 0.05F;

// The folder key of an install folder: its final path through the file
// system (links resolved, names as stored; the text itself when it cannot
// be opened), without the "\\?\" prefix, in the catalogue's path form
// (windows_path_form: '/' as '\', runs of separators as one), fully
// lower-cased, without trailing '\'. "C:\Games\\Foo\" gives "c:\games\foo".
[[nodiscard]] std::string normalize_install_dir(const platform::winside::FileSystem& files,
                                                std::string_view dir);

// The entry's evidence line, cut to its longest prefix of at most 160
// bytes that ends on a character boundary.
[[nodiscard]] std::string evidence_line(const KnownGame& game);

// Folds `incoming` into `existing`: lists and maps are united, empty fields
// filled, some fields replaced when `incoming` is more confident, and the
// confidence becomes the larger one, plus 0.05 across sources, at most 0.99.
void merge_catalog_entry(KnownGame& existing, const KnownGame& incoming);

struct MergedCatalog {
  std::vector<KnownGame> games;  // one entry per id, in the order their ids first came
  std::uint64_t duplicates_merged = 0;
  std::uint64_t cross_source_merges = 0;  // folds of two different sources
};

// The merge phase of a build: logs "[detection] providers built catalog: N
// entries (pre-dedup)", sends the "__merge__" progress payload when given a
// sink, then folds the entries in list order. An entry whose folder key
// would be empty is matched by id only, so that entries without a real
// folder are never folded together.
[[nodiscard]] MergedCatalog merge_catalog(std::vector<KnownGame> entries,
                                          const platform::winside::FileSystem& files,
                                          platform::EventSink* events);

// One provider's games as the merge reads them without taking them: a game
// is copied into the catalogue once, when it is kept. `settle`, when set,
// gives each game's confidence as the build settles it for `provider_id`.
// A game of a row that yields to covering records
// (ProviderDescriptor::yields_to_covering) that matches no kept game by
// folder or id folds into the kept game of another row whose install
// folder holds its executable (a drive root and the folders that hold
// games never do), which keeps its id, paths, launch command and source.
struct MergeList {
  std::span<const KnownGame> games;
  std::string_view provider_id;
  float (*settle)(float confidence, float provider_default) = nullptr;
  float provider_default = 0.0F;  // what `settle` is given
};

// One read of the file system that a merge made for its folder keys, with
// the answer it got.
struct MergeRead {
  std::string path;
  // final_path's answer, or list_names'.
  std::variant<Result<std::string>, Result<std::vector<platform::winside::NamedLink>>> answer;
};

// merge_catalog over the games of the lists in order, the lists left as
// they are (a build's lists are the scan cache's own). With `reads`, every
// read of the file system is added there in the order it was made: the
// result depends on nothing but the lists and those answers.
[[nodiscard]] MergedCatalog merge_catalog_lists(std::span<const MergeList> lists,
                                                const platform::winside::FileSystem& files,
                                                platform::EventSink* events,
                                                std::vector<MergeRead>* reads = nullptr);

// What merge_catalog_lists does before it folds anything: the log line and
// the progress payload. Gives the number of entries of the lists.
std::size_t announce_merge(std::span<const MergeList> lists, platform::EventSink* events);

// Each read, made again in order, gives the answer it gave (listings
// compared name by name in their order).
[[nodiscard]] bool reads_still_hold(std::span<const MergeRead> reads,
                                    const platform::winside::FileSystem& files);

}  // namespace quorlane::detection::providers
