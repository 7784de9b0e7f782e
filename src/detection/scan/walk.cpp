/*
 * Walks folder trees to find a game's executables, pick the main one and recognise folders that
 * hold engine files. The walks run on ListedFolder, which reads each subfolder when it is first
 * asked for and charges the entries it keeps to one budget shared by the whole tree. MarkerSearch
 * stops at the first match, while ExeFinder and NativeFinder gather FoundExecutable records in
 * listing order. choose_game_executables then ranks such records against the title and folder
 * name. A released subfolder cannot be listed again, so two walks over one listing depend on what
 * the first one released.
 */
#include "detection/scan/walk.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <tuple>

#include "detection/scan/not_a_game.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

// Compares exactly, so callers pass the lower-cased name; the marker lists are written in lower
// case.
template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <std::size_t N>
bool ends_with_any(std::string_view name, const std::array<std::string_view, N>& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [name](std::string_view end) { return name.ends_with(end); });
}

// Holds the state of one search: the stack of content folders being searched now. It releases no
// child listing, so what it read stays in the ListedFolder for later use.
class MarkerSearch {
 public:
  explicit MarkerSearch(const winside::FileSystem& files) : files_(files) {}

  // `depth` counts the levels still to look at, this folder included. Each entry is tested by name
  // before its subfolder is opened, and the first match unwinds the whole recursion.
  bool search(ListedFolder& folder, unsigned depth) {
    if (depth == 0) return false;
    const auto& entries = folder.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ListedFolder::Entry& entry = entries[i];
      // A name that is not valid Unicode has an empty `lowered` and can match nothing; such a
      // folder is not entered here, unlike in the executable finders.
      if (!entry.valid_name) continue;
      const std::string& name = entry.lowered;
      if (is_one_of(name, kEngineMarkerFiles) || ends_with_any(name, kEngineMarkerExtensions)) return true;
      if (!entry.directory) continue;
      const bool content = is_one_of(name, kEngineContentFolders);
      // At depth 1 the recursive call would return false at once, so an ordinary subfolder is left
      // unlisted and costs no budget.
      if (!content && depth == 1) continue;
      ListedFolder* child = folder.child(i);
      if (child == nullptr) continue;
      // With depth 1, "data\x.pak" is still found, because a content folder gets a pass of its own
      // that does not use up depth. The recursion on the next line then covers the deeper levels
      // that `depth` allows; both passes use the same child listing, so the folder is read once.
      if (content && search_content(*child, entry.path)) return true;
      if (search(*child, depth - 1)) return true;
    }
    return false;
  }

 private:
  // A content folder through its own entries, unless a link led back into
  // one of the content folders whose search is under way.
  bool search_content(ListedFolder& folder, const std::string& path) {
    // The resolved path is the key, so a folder reached through a link compares equal to the
    // folder itself. When it cannot be resolved, the path as spelled has to do.
    const auto canonical = files_.final_path(path);
    std::string key = canonical ? *canonical : path;
    // Content folders nested in content folders restart at depth 1 each time, so depth does not
    // bound them. This test is what ends a cycle such as "data" holding a link named "data" back
    // to itself.
    if (std::find(open_content_.begin(), open_content_.end(), key) != open_content_.end()) return false;
    open_content_.push_back(std::move(key));
    const bool found = search(folder, 1);
    // Only folders on the current path may stay on the stack; without the pop, the same folder met
    // later by another route would be passed over.
    open_content_.pop_back();
    return found;
  }

  const winside::FileSystem& files_;
  std::vector<std::string> open_content_;
};

}  // namespace

std::optional<winside::DirEntry> next_dir_entry(winside::DirListing& listing) {
  // The outer value says whether the listing goes on, the inner one whether the step gave an
  // entry. A failed step goes round the loop again instead of being returned.
  while (auto step = listing.next()) {
    if (*step) return std::move(**step);
  }
  return std::nullopt;
}

namespace {

// Collects ".exe" files into `found`, helpers included but marked. `left_` is shared by the whole
// recursion, and the rules are held by reference, so they must outlive the finder.
class ExeFinder {
 public:
  // `limit`: how many executables that are no helpers end the walk.
  ExeFinder(const ExeSearchRules& rules, std::size_t limit) : rules_(rules), left_(limit) {}

  // `depth` counts down the levels left, while `level` counts up the folders passed and `relative`
  // grows with them. With depth 2, "bin\game.exe" is found in the inner call with `relative` "bin"
  // and `level` 1.
  void walk(ListedFolder& folder, unsigned depth, const std::string& relative, unsigned level) {
    if (left_ == 0 || depth == 0) return;
    const auto& entries = folder.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ListedFolder::Entry& entry = entries[i];
      if (entry.directory) {
        // Depth is tested before child(), which would otherwise list a folder that the inner call
        // refuses to read, at the budget's cost. A folder whose name is not valid Unicode matches
        // no skip word and is entered.
        if (depth > 1 && !(entry.valid_name && listed(entry.lowered, rules_.skip_folders))) {
          if (ListedFolder* child = folder.child(i))
            walk(*child, depth - 1, below(relative, entry), level + 1);
          // Frees the subtree once it is walked, so that memory holds little more than the current
          // path. After child() was called for this entry, a later walk of the same listing gets
          // nullptr for it.
          folder.release(i);
        }
      } else if (entry.valid_name && is_game_executable(entry.lowered)) {
        const bool helper = is_helper_executable(entry.lowered);
        found.push_back({entry.name, below(relative, entry), level, helper});
        // Helpers do not count against the limit, so `found` may hold more records than the limit.
        if (!helper) --left_;
      }
      // Also stops the outer calls once an inner one has used up the limit.
      if (left_ == 0) return;
    }
  }

  std::vector<FoundExecutable> found;

 private:
  static std::string below(const std::string& relative, const ListedFolder::Entry& entry) {
    return relative.empty() ? entry.name : relative + "\\" + entry.name;
  }
  static bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  bool is_game_executable(std::string_view lowered) const {
    // The skip words are looked for anywhere in the name: "unins000.exe" contains "unins" and is
    // refused.
    if (!lowered.ends_with(".exe")) return false;
    for (const std::string_view word : rules_.skip_words) {
      if (lowered.find(word) != std::string_view::npos) return false;
    }
    return true;
  }

  const ExeSearchRules& rules_;
  std::size_t left_;
};

}  // namespace

// `children_` is sized from the member `entries_`, not from the moved-from parameter. This works
// because `entries_` is declared before `children_` and so is initialised first. The file system
// is held by reference and must outlive the listing.
ListedFolder::ListedFolder(const winside::FileSystem& files, std::vector<Entry> entries,
                           std::shared_ptr<std::size_t> budget)
    : files_(files), entries_(std::move(entries)), children_(entries_.size()), budget_(std::move(budget)) {}

std::unique_ptr<ListedFolder> ListedFolder::open(const winside::FileSystem& files, std::string_view folder,
                                                 std::size_t entry_limit) {
  return open_within(files, folder, std::make_shared<std::size_t>(entry_limit));
}

// Returns nullptr for a folder that cannot be listed and leaves the budget untouched in that case.
std::unique_ptr<ListedFolder> ListedFolder::open_within(const winside::FileSystem& files,
                                                        std::string_view folder,
                                                        std::shared_ptr<std::size_t> budget) {
  auto listed = files.list_entry_types(folder);
  if (!listed) return nullptr;
  // The budget cuts what is kept, after the folder has been read. With 50,000 left, a folder of
  // 80,000 entries keeps its first 50,000 and sets the shared budget to 0, which stops further
  // subfolders throughout the tree.
  const std::size_t kept = std::min(listed->size(), *budget);
  *budget -= kept;
  std::vector<Entry> entries;
  entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    winside::TypedEntry& typed = (*listed)[i];
    Entry entry;
    entry.valid_name = winside::is_valid_utf8(typed.name);
    // Must come before the name is moved out of `typed` on the next line.
    if (entry.valid_name) entry.lowered = to_lower_unicode(typed.name);
    entry.name = std::move(typed.name);
    entry.path = std::move(typed.path);
    entry.directory = typed.directory;
    entry.link = typed.link;
    entry.loops = typed.loops;
    entries.push_back(std::move(entry));
  }
  return std::unique_ptr<ListedFolder>(new ListedFolder(files, std::move(entries), std::move(budget)));
}

// The returned pointer belongs to this folder and is valid until release(index) or the folder's
// end. `index` must be below entries().size(); it is not checked.
ListedFolder* ListedFolder::child(std::size_t index) {
  Child& child = children_[index];
  if (!child.tried) {
    // Set before the attempt, so a folder that failed, or that met a spent budget, is not tried
    // again.
    child.tried = true;
    if (entries_[index].directory && *budget_ > 0)
      child.listing = open_within(files_, entries_[index].path, budget_);
  }
  return child.listing.get();
}

// Destroys the child and everything below it, so pointers into that subtree become invalid.
// `tried` stays set and the entries spent are not given back to the budget.
void ListedFolder::release(std::size_t index) { children_[index].listing.reset(); }

namespace {

std::vector<FoundExecutable> found_below(const winside::FileSystem& files, std::string_view folder,
                                         unsigned depth, const ExeSearchRules& rules, std::size_t limit) {
  if (depth == 0) return {};
  // A file, or nothing, cannot be listed: no folder, no executables.
  const auto listing = ListedFolder::open(files, folder);
  if (!listing) return {};
  ExeFinder finder(rules, limit);
  finder.walk(*listing, depth, std::string(), 0);
  // `found` is a member, so a plain return would copy the vector; the move hands it over.
  return std::move(finder.found);
}

}  // namespace

std::vector<FoundExecutable> find_executable_files(const winside::FileSystem& files, std::string_view folder,
                                                   unsigned depth, const ExeSearchRules& rules) {
  return found_below(files, folder, depth, rules, kNoNameLimit);
}

void find_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                      const ExeSearchRules& rules, std::vector<std::string>& names, std::size_t limit) {
  // Returns before the folder is listed, since no name could be appended.
  if (limit == 0) return;
  for (FoundExecutable& found : found_below(files, folder, depth, rules, limit)) {
    // The walk stops after `limit` records that are no helpers, so dropping the helpers here
    // leaves at most `limit` names.
    if (!found.helper) names.push_back(std::move(found.name));
  }
}

namespace {

// Extensions native Linux programs are given ("Game.x86_64", "game.bin");
// most have none.
constexpr std::array<std::string_view, 9> kNativeProgramExtensions = {
    "x86_64", "x86", "x64", "amd64", "i386", "bin", "elf", "aarch64", "arm64"};

// The extension of a lower-cased name: what follows its last '.', none for
// a name without one or whose only '.' begins it.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "game.x86_64" gives "x86_64" and "libfoo.so.1" gives "1". A name that ends in '.' gives an
  // empty extension too, so the caller treats it like a name without one.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Whether a file begins with the ELF header of a program (an executable or
// a position-independent executable, either byte order).
bool is_elf_program(const winside::FileSystem& files, const std::string& path) {
  const auto file = files.open_file(path);
  if (!file) return false;
  std::array<std::uint8_t, 18> head{};
  const auto read = (*file)->read_at(0, head);
  // The 16 identification bytes and the 2-byte type field are needed; a shorter file cannot be a
  // program.
  if (!read || *read < head.size()) return false;
  if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
  // Byte 5 gives the byte order, 2 meaning high byte first. Type bytes 03 00 in a little-endian
  // file and 00 03 in a big-endian one both give 3.
  const unsigned type = head[5] == 2 ? (head[16] << 8U) | head[17] : (head[17] << 8U) | head[16];
  // Type 2 is a fixed-position executable. Type 3 covers position-independent executables but also
  // shared libraries, so the caller's extension test is needed to keep ".so" files out.
  return type == 2 || type == 3;
}

// Gathers programs and start scripts separately during walk(), because whether the scripts count
// is known only when the top folder has been seen whole. Call finish() once, after the walk.
class NativeFinder {
 public:
  NativeFinder(const winside::FileSystem& files, const ExeSearchRules& rules)
      : files_(files), rules_(rules) {}

  // Descends as ExeFinder::walk does, with the same meaning of `depth`, `relative` and `level`,
  // but has no limit that ends it early.
  void walk(ListedFolder& folder, unsigned depth, const std::string& relative, unsigned level) {
    if (depth == 0) return;
    const auto& entries = folder.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ListedFolder::Entry& entry = entries[i];
      if (entry.directory) {
        const bool skipped =
            entry.valid_name && std::find(rules_.skip_folders.begin(), rules_.skip_folders.end(),
                                          entry.lowered) != rules_.skip_folders.end();
        if (depth > 1 && !skipped) {
          if (ListedFolder* child = folder.child(i))
            walk(*child, depth - 1, below(relative, entry), level + 1);
          folder.release(i);
        }
        continue;
      }
      // The name tests come first because the ELF test has to open and read the file.
      if (!entry.valid_name || skipped_word(entry.lowered)) continue;
      const std::string_view extension = extension_of(entry.lowered);
      FoundExecutable found{entry.name, below(relative, entry), level, is_helper_executable(entry.lowered)};
      if (extension == "sh") {
        // Scripts in subfolders are dropped; they are neither kept nor tested as programs.
        if (level == 0) scripts_.push_back(std::move(found));
        continue;
      }
      const bool program_name =
          extension.empty() || std::find(kNativeProgramExtensions.begin(), kNativeProgramExtensions.end(),
                                         extension) != kNativeProgramExtensions.end();
      if (!program_name || !is_elf_program(files_, entry.path)) continue;
      // A helper program in the top folder counts here as well, and then the scripts are left out.
      top_has_program_ |= level == 0;
      programs.push_back(std::move(found));
    }
  }

  // The programs, then the start scripts when the folder itself holds no
  // program.
  std::vector<FoundExecutable> finish() {
    // Scripts go behind the programs of the subfolders, which stay in the result. Both vectors are
    // moved from, so the finder is spent afterwards.
    if (!top_has_program_) std::move(scripts_.begin(), scripts_.end(), std::back_inserter(programs));
    return std::move(programs);
  }

  std::vector<FoundExecutable> programs;

 private:
  static std::string below(const std::string& relative, const ListedFolder::Entry& entry) {
    return relative.empty() ? entry.name : relative + "\\" + entry.name;
  }
  bool skipped_word(std::string_view lowered) const {
    return std::any_of(rules_.skip_words.begin(), rules_.skip_words.end(), [lowered](std::string_view word) {
      return lowered.find(word) != std::string_view::npos;
    });
  }

  const winside::FileSystem& files_;
  const ExeSearchRules& rules_;
  std::vector<FoundExecutable> scripts_;
  bool top_has_program_ = false;
};

}  // namespace

std::vector<FoundExecutable> find_native_programs(const winside::FileSystem& files, std::string_view folder,
                                                  unsigned depth, const ExeSearchRules& rules) {
  if (depth == 0) return {};
  const auto listing = ListedFolder::open(files, folder);
  if (!listing) return {};
  NativeFinder finder(files, rules);
  finder.walk(*listing, depth, std::string(), 0);
  return finder.finish();
}

namespace {

// Words in the name of a program beside the game's main one.
constexpr std::array<std::string_view, 8> kSecondaryProgramWords = {
    "launcher", "config", "settings", "editor", "tool", "server", "benchmark", "register"};
// Endings a main program's name may carry beside the game's name.
constexpr std::array<std::string_view, 5> kProgramNameEndings = {"win64shipping", "shipping", "x64", "64",
                                                                 "dx12"};

// The lower-cased letters and digits of a text (other bytes of UTF-8
// kept, so that names in other scripts still compare).
std::string letters_and_digits(std::string_view text) {
  // Drops separators, so "Game-Win64-Shipping" becomes "gamewin64shipping"; this is why
  // kProgramNameEndings has no hyphens.
  std::string out;
  for (const char c : to_lower_unicode(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || byte >= 0x80) out.push_back(c);
  }
  return out;
}

// The words of a title, each as letters_and_digits gives it.
std::vector<std::string> title_words(std::string_view title) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    // An apostrophe does not split a word but is removed here: "Baldur's Gate 3" gives "baldurs",
    // "gate" and "3".
    if (!word.empty()) words.push_back(letters_and_digits(word));
    word.clear();
  };
  for (const char c : title) {
    const auto byte = static_cast<unsigned char>(c);
    const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      byte >= 0x80 || c == '\'';
    if (part) {
      word.push_back(c);
    } else {
      flush();
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  // A piece made only of apostrophes is empty once reduced, and an empty word would add duplicate
  // forms.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

// The texts a main program's name may be for a title: its last words
// joined ("eldenring", "witcher3"), and their initials, a number whole
// ("wow", "ra2", "hl2"), from the last word back to the first.
std::vector<std::string> name_forms(std::string_view title) {
  // "Command & Conquer Red Alert 2" has the words command, conquer, red, alert, 2. Going back from
  // the end, the forms are "2", "alert2", "a2", "redalert2", "ra2" and so on up to
  // "commandconquerredalert2" and "ccra2". A text without words gives no forms.
  const std::vector<std::string> words = title_words(title);
  std::vector<std::string> forms;
  std::string joined;
  std::string initials;
  for (std::size_t i = words.size(); i-- > 0;) {
    const std::string& word = words[i];
    joined.insert(0, word);
    const bool number = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    initials.insert(0, number ? word : word.substr(0, 1));
    forms.push_back(joined);
    // The initials of the last word alone are left out: they would be a single letter, or a number
    // that `joined` already holds.
    if (words.size() - i >= 2) forms.push_back(initials);
  }
  return forms;
}

// Whether a program's file name is a title's: its stem (up to the first
// '.') is one of the title's forms, with an ending of kProgramNameEndings
// or none.
bool named_like(std::string_view file_name, const std::vector<std::string>& forms) {
  const std::string stem = letters_and_digits(file_name.substr(0, file_name.find('.')));
  // A name such as ".exe" or "--.exe" leaves nothing to compare.
  if (stem.empty()) return false;
  const auto is_form = [&forms](std::string_view text) {
    return std::find(forms.begin(), forms.end(), text) != forms.end();
  };
  if (is_form(stem)) return true;
  return std::any_of(kProgramNameEndings.begin(), kProgramNameEndings.end(), [&](std::string_view ending) {
    // "RA2-Win64-Shipping.exe" has the stem "ra2win64shipping"; without the 13 characters of
    // "win64shipping" it is "ra2". The size test keeps at least one character before the ending.
    // Each ending is tried on the full stem, so only one is taken off.
    return stem.size() > ending.size() && stem.ends_with(ending) &&
           is_form(std::string_view(stem).substr(0, stem.size() - ending.size()));
  });
}

// Words match anywhere in the name, extension included. The result only lowers a program's rank,
// so a game whose own name holds such a word can still be chosen when nothing ranks above it.
bool secondary_program(std::string_view file_name) {
  const std::string lowered = to_lower_unicode(file_name);
  if (lowered.ends_with(".sh")) return true;  // a start script before the program it starts
  return std::any_of(kSecondaryProgramWords.begin(), kSecondaryProgramWords.end(),
                     [&lowered](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace

GameExecutables choose_game_executables(std::vector<FoundExecutable> found, std::string_view title,
                                        std::string_view folder_name, std::size_t keep) {
  std::vector<std::string> forms = name_forms(title);
  for (std::string& form : name_forms(folder_name)) forms.push_back(std::move(form));
  // Sort key of one executable. False sorts before true, so each flag names the drawback that puts
  // a program behind.
  struct Ranked {
    bool helper;
    bool secondary;
    bool unnamed;
    unsigned level;
    std::string path;  // lower case
    // Index into `found`, which is not reordered. As the last key it also separates records that
    // are equal in all else, since std::sort does not keep their order.
    std::size_t order;
  };
  std::vector<Ranked> ranks;
  ranks.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const FoundExecutable& one = found[i];
    ranks.push_back({one.helper, secondary_program(one.name), !named_like(one.name, forms), one.level,
                     to_lower_unicode(one.relative_path), i});
  }
  std::sort(ranks.begin(), ranks.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.helper, a.secondary, a.unnamed, a.level, a.path, a.order) <
           std::tie(b.helper, b.secondary, b.unnamed, b.level, b.path, b.order);
  });
  GameExecutables chosen;
  // Helpers sort last, so a helper in front means that there are only helpers. The main program is
  // set whatever `keep` is, even 0.
  if (!ranks.empty() && !ranks.front().helper) chosen.main = found[ranks.front().order].relative_path;
  std::vector<std::string> kept_keys;
  for (const Ranked& rank : ranks) {
    if (rank.helper || chosen.names.size() >= keep) break;
    std::string key = to_lower_unicode(found[rank.order].name);
    // With "Game.exe" and "bin\game.exe" found, one name remains, spelled as in the better ranked
    // record. A repeated name does not count towards `keep`.
    if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
    kept_keys.push_back(std::move(key));
    chosen.names.push_back(found[rank.order].name);
  }
  return chosen;
}

std::optional<std::string> find_main_executable(const winside::FileSystem& files, std::string_view folder,
                                                unsigned depth, const ExeSearchRules& rules,
                                                std::string_view title, std::string_view folder_name) {
  if (depth == 0) return std::nullopt;
  const auto listing = ListedFolder::open(files, folder);
  if (!listing) return std::nullopt;
  // The folder's own programs first: one that is no helper, no secondary
  // program and named like the game outranks every program below it, so
  // the subfolders need not be listed then.
  ExeFinder own(rules, kNoNameLimit);
  // Depth 1 asks for no child listing, so no subfolder is marked as tried and the full walk below
  // can still read them all from this same listing.
  own.walk(*listing, 1, std::string(), 0);
  std::vector<std::string> forms = name_forms(title);
  for (std::string& form : name_forms(folder_name)) forms.push_back(std::move(form));
  // These programs have level 0 and no drawback flag set. Anything in a subfolder has level 1 or
  // more, so at best it ties on the flags and loses on the level.
  const bool unbeaten = std::any_of(own.found.begin(), own.found.end(), [&forms](const FoundExecutable& one) {
    return !one.helper && !secondary_program(one.name) && named_like(one.name, forms);
  });
  if (unbeaten) return choose_game_executables(std::move(own.found), title, folder_name, 1).main;
  ExeFinder finder(rules, kNoNameLimit);
  // Starts again from the top, so the folder's own programs are found anew and ranked together
  // with those below; the folder itself is not read a second time.
  finder.walk(*listing, depth, std::string(), 0);
  return choose_game_executables(std::move(finder.found), title, folder_name, 1).main;
}

void collect_game_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                              std::vector<std::string>& names) {
  find_executables(files, folder, depth, kGameExeRules, names);
}

bool has_game_engine_markers(const winside::FileSystem& files, std::string_view folder, unsigned depth) {
  if (depth == 0 || !files.is_directory(folder)) return false;
  const auto listing = ListedFolder::open(files, folder);
  // The listing made here has its own budget of kWalkEntryLimit entries and is discarded after the
  // search.
  return listing && MarkerSearch(files).search(*listing, depth);
}

// Spends the budget of the caller's listing and leaves the subfolders it read cached there.
// Subfolders that were listed and then released are not searched, so run this before releasing
// them.
bool has_game_engine_markers(ListedFolder& folder, unsigned depth) {
  return MarkerSearch(folder.files()).search(folder, depth);
}

}  // namespace quorlane::detection::providers
