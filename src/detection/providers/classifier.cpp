/*
 * Judges an executable by its name, path and version texts, and makes a readable title for it.
 * Scoring runs in two stages: exclusion tests, each of which returns at once, and then a sum of
 * fixed bonuses for whatever is left. Both stages work on lower-cased copies, so the word tables
 * must be lower case too. The title is made separately from the original spelling, preferring the
 * version texts over the file name. Nothing is kept between calls.
 */
#include "detection/providers/classifier.hpp"

#include <algorithm>
#include <array>

#include "detection/providers/provider_table.hpp"
#include "detection/scan/compat_stack.hpp"
#include "detection/scan/not_a_game.hpp"
#include "detection/scan/text.hpp"

namespace quorlane::detection::providers {

namespace {

// Whole executable names that are never games.
// clang-format off
constexpr std::array<std::string_view, 55> kNameDenylist = {
    // Windows system and shell hosts
    "explorer.exe", "svchost.exe", "system", "smss.exe", "csrss.exe", "wininit.exe", "services.exe", "lsass.exe",
    "winlogon.exe", "dwm.exe", "runtimebroker.exe", "searchapp.exe", "startmenuexperiencehost.exe",
    "shellexperiencehost.exe", "conhost.exe",
    // shells
    "cmd.exe", "powershell.exe", "pwsh.exe", "wsl.exe",
    // editors
    "code.exe", "cursor.exe", "atom.exe", "sublime_text.exe", "webstorm64.exe",
    // browsers
    "chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe",
    // chat and media
    "discord.exe", "slack.exe", "teams.exe", "spotify.exe", "zoom.exe",
    // streaming and driver services
    "obs64.exe", "obs32.exe", "streamlabs obs.exe", "nvcontainer.exe",
    // a name launchers give their programs (each launcher's own are in its provider row)
    "launcher.exe",
    // crash handlers and prerequisite set-ups
    "crashreportclient.exe", "ue4prereqsetup_x64.exe", "ueprereqsetup_x64.exe", "unitycrashhandler64.exe",
    "unitycrashhandler32.exe",
    // this program
    "quorlane.exe", "quorlanesetup.exe", "companion.exe", "quorlane-qtwebengine.exe",
    // web views
    "webviewhost.exe", "msedgewebview2.exe",
    // office programs
    "notepad.exe", "notepad++.exe", "excel.exe", "word.exe", "outlook.exe",
};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 4> kSystemFolders = {
    "\\windows\\system32\\", "\\windows\\syswow64\\", "\\windows\\servicing\\", "\\windows defender\\"};

// Looked for anywhere in the joined version texts, so a company name matches with or without a
// suffix such as "Inc.", and a shorter entry excludes more programs.
constexpr std::array<std::string_view, 32> kVendorWords = {
    "razer", "logitech", "corsair", "steelseries", "hyperx", "asus rog", "msi", "gigabyte",
    "nvidia", "advanced micro devices", "amd inc", "intel corporation", "realtek", "elgato", "obs project",
    "streamlabs", "voicemeeter", "vb-audio", "discord inc", "slack technologies", "spotify ab",
    "microsoft corporation", "google llc", "mozilla", "brave software", "opera software", "adobe", "autodesk",
    "jetbrains", "notion labs", "docker inc", "hashicorp"};

// The backslashes on both sides make an entry match whole folder names: "\ea\" is found in
// "d:\ea\foo\foo.exe" but not in "d:\area\foo.exe". A path written with forward slashes matches
// none of them.
constexpr std::array<std::string_view, 15> kRootMarkers = {
    "\\steamapps\\common\\", "\\epic games\\", "\\gog galaxy\\games\\", "\\ea games\\", "\\ea\\",
    "\\origin games\\", "\\ubisoft\\ubisoft game launcher\\games\\", "\\battle.net\\", "\\riot games\\",
    "\\rockstar games\\", "\\bethesda.net launcher\\", "\\amazon games\\", "\\windowsapps\\", "\\xboxgames\\",
    "\\games\\"};

constexpr std::array<std::string_view, 5> kExeNameHints = {"-shipping", "-win64", "game.exe", "client.exe",
                                                           "launcher-game"};

constexpr std::array<std::string_view, 11> kEngineWords = {"game", "unreal", "unity", "cryengine", "frostbite",
                                                           "id tech", "renderware", "engine", "godot",
                                                           "creation engine", "reengine"};

// The path's root marker carries most of the weight. All six together give 0.98, while everything
// except the root marker gives at most 0.43.
constexpr float kRootMarkerBase = 0.55f;
constexpr float kProgramFilesBonus = 0.08f;
constexpr float kExeNameHintBonus = 0.15f;
constexpr float kEngineWordBonus = 0.10f;
constexpr float kProductNameBonus = 0.05f;
constexpr float kSignatureBonus = 0.05f;

// True at the first word found as a substring. Several hits count no more than one, so each table
// adds its bonus at most once.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}
// clang-format on

std::string version_text(const std::optional<ExeVersionInfo>& version) {
  // The spaces keep the end of one text from running into the start of the next. A missing version
  // yields the same two spaces as one whose three texts are all missing.
  std::string text;
  if (version) {
    text.append(version->product_name.value_or(""));
    text.push_back(' ');
    text.append(version->file_description.value_or(""));
    text.push_back(' ');
    text.append(version->company_name.value_or(""));
  } else {
    text = "  ";
  }
  return to_lower_unicode(text);
}

// Case-sensitive, in one pass from left to right; text that forms the word only after a removal
// stays. The word must not be empty, or the search would find it at the same position forever.
void remove_all(std::string& text, std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(word, pos);
    if (found == std::string::npos) break;
    out.append(text, pos, found - pos);
    pos = found + word.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

void replace_char(std::string& text, char from, char to) { std::replace(text.begin(), text.end(), from, to); }

// The file stem of the name's last component; the name itself when it has
// no component to take.
std::string_view file_stem_or_name(std::string_view exe_name) {
  const std::size_t separator = exe_name.find_last_of("\\/");
  const std::string_view component =
      separator == std::string_view::npos ? exe_name : exe_name.substr(separator + 1);
  // A name ending in a separator, or whose last component is "..", has no stem to take and comes
  // back whole.
  if (component.empty() || component == "..") return exe_name;
  const std::size_t dot = component.rfind('.');
  // A leading dot starts the name rather than an extension: ".exe" stays ".exe", while
  // "game.bin.exe" gives "game.bin".
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

// The result is a view into the caller's string, so that string must outlive it.
std::optional<std::string_view> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

CandidateScore score_unknown_candidate(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                       const std::optional<ExeVersionInfo>& version) {
  // The denylist compares whole names, so callers pass the bare file name: "cmd.exe" is excluded
  // here, but a full path ending in it would not be.
  const std::string name = to_lower_unicode(exe_name);
  if (std::find(kNameDenylist.begin(), kNameDenylist.end(), name) != kNameDenylist.end()) return {true, 0.0f};

  std::string path;
  if (exe_path) {
    path = to_lower_unicode(*exe_path);
    if (contains_any(path, kSystemFolders)) return {true, 0.0f};
  }
  // On Linux the programs that run games (Wine, Proton, Steam's runtime) are no games.
  if (compat_stack_row_lowered(name, exe_path ? std::optional<std::string_view>(path) : std::nullopt) !=
      nullptr) {
    return {true, 0.0f};
  }
  // Nor are the launchers' own programs and the helpers beside a game.
  if (never_unknown_game(name, exe_path ? std::optional<std::string_view>(path) : std::nullopt,
                         launcher_not_a_game_rows()) != nullptr) {
    return {true, 0.0f};
  }
  // Tested after the name and path, so a program without version information can still be excluded
  // by those.
  const std::string versions = version_text(version);
  if (contains_any(versions, kVendorWords)) return {true, 0.0f};

  // "D:\Games\Foo\Foo-Win64-Shipping.exe" with no version information gets 0.55 for "\games\" and
  // 0.15 for its name, 0.70 in total.
  float score = 0.0f;
  if (exe_path) {
    if (contains_any(path, kRootMarkers)) score = kRootMarkerBase;
    // Without a closing backslash the text matches "Program Files (x86)" as well. Shared
    // components below "Common Files" get no bonus.
    if (path.find("\\program files") != std::string::npos &&
        path.find("\\common files\\") == std::string::npos) {
      score += kProgramFilesBonus;
    }
  }
  if (contains_any(name, kExeNameHints)) score += kExeNameHintBonus;
  if (contains_any(versions, kEngineWords)) score += kEngineWordBonus;
  // The presence of the field earns the bonus, whatever its text.
  if (version && version->product_name) score += kProductNameBonus;
  if (version && version->is_signed) score += kSignatureBonus;
  // The present bonuses cannot leave the range; the clamp keeps the [0, 1] promise if the weights
  // change.
  score = std::clamp(score, 0.0f, 1.0f);
  return {false, score};
}

std::string unknown_display_name(std::string_view exe_name, const std::optional<ExeVersionInfo>& version) {
  if (version) {
    if (const auto product = trimmed_non_empty(version->product_name)) return std::string(*product);
    if (const auto description = trimmed_non_empty(version->file_description))
      return std::string(*description);
  }
  const std::string_view base = file_stem_or_name(exe_name);
  std::string cleaned(base);
  replace_char(cleaned, '_', ' ');
  replace_char(cleaned, '-', ' ');
  // Runs on the original case, after the separators became spaces: "Space_Raider-Client" turns
  // into "Space Raider Client" and then "Space Raider ". The split below drops the leftover
  // spaces.
  for (const std::string_view word : {"Win64", "Shipping", "Client"}) remove_all(cleaned, word);

  std::string title;
  for (const std::string_view piece : split_unicode_white_space(cleaned)) {
    if (!title.empty()) title.push_back(' ');
    title.append(upper_first_char(piece));
  }
  // "Client.exe" loses its whole stem to the word removal, so "Client" itself is shown.
  if (trim_unicode_white_space(title).empty()) return std::string(base);
  return title;
}

}  // namespace quorlane::detection::providers
