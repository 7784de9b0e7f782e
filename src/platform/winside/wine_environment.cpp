/*
 * Works out the standard folder variables of a Wine prefix once, in the constructor, and answers
 * later lookups from that list. Each value comes from the registry where it has one, else from a
 * fixed default or from the user's profile folder. The order of the definitions matters: a
 * registry text may refer to another variable by %NAME%, and only those defined before it can be
 * filled in. The registry and the file system are used during construction alone, so later changes
 * in them do not show.
 */
#include "platform/winside/wine_environment.hpp"

#include <cstdlib>

#include "platform/winside/byte_order.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::platform::winside {

namespace {

// A string value of the registry as UTF-16 without its trailing NULs.
std::optional<std::u16string> registry_text(const Registry& registry, RegistryHive hive,
                                            std::u16string_view path, std::u16string_view name) {
  const auto key = registry.open_key(hive, path, RegistryView::native);
  if (!key) return std::nullopt;
  std::uint32_t type = 0;
  // The first query asks only for type and size. The second stores the size again, and the text is
  // cut to that. A value of another type, or one that is empty without its NULs, counts as
  // missing, so callers go on to their fallback.
  std::uint32_t size = 0;
  if ((*key)->query_value(name, &type, nullptr, &size) != reg_success) return std::nullopt;
  if (type != reg_sz && type != reg_expand_sz) return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if ((*key)->query_value(name, nullptr, data.data(), &size) != reg_success) return std::nullopt;
  std::u16string units = utf16le_units(std::span(data).first(size));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (units.empty()) return std::nullopt;
  return units;
}

EnvValue to_value(const std::u16string& units) {
  return {is_valid_utf16(units) ? EnvState::unicode : EnvState::not_unicode, utf16_to_utf8(units)};
}

}  // namespace

WineEnvironment::WineEnvironment(const Registry& registry, const FileSystem& files, bool wow64) {
  using enum RegistryHive;
  // Holds what expansion may refer to. These two are seeded here only and never enter folders_, so
  // get does not find them there.
  std::vector<std::pair<std::string, EnvValue>> known = {{"SystemDrive", {EnvState::unicode, "C:"}},
                                                         {"SystemRoot", {EnvState::unicode, "C:\\windows"}}};
  auto lookup = [&](std::string_view name) -> const EnvValue* {
    for (const auto& [n, v] : known) {
      if (env_names_equal(n, name)) return &v;
    }
    return nullptr;
  };
  // Expands %NAME% references to variables already known; others stay.
  auto expand = [&](const std::u16string& units) {
    EnvValue value = to_value(units);
    if (value.state != EnvState::unicode) return value;
    std::string out;
    const std::string& text = value.text;
    std::size_t pos = 0;
    // One pass, and inserted text is not scanned again. "%SystemDrive%\Data" has its signs at 0
    // and 12, so "C:" is appended and the scan goes on at 13, giving "C:\Data".
    while (pos < text.size()) {
      const std::size_t open = text.find('%', pos);
      const std::size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
      if (close == std::string::npos) {
        out.append(text, pos);
        break;
      }
      out.append(text, pos, open - pos);
      const EnvValue* ref = lookup(std::string_view(text).substr(open + 1, close - open - 1));
      if (ref != nullptr && ref->state == EnvState::unicode) {
        out.append(ref->text);
        pos = close + 1;
      } else {
        // The closing sign is left unread, since it may open the next reference:
        // "50%x%SystemDrive%" keeps "%x", then expands from the second sign to "50%xC:".
        out.append(text, open, close - open);
        pos = close;
      }
    }
    return EnvValue{EnvState::unicode, std::move(out)};
  };
  auto define = [&](std::string name, EnvValue value) {
    known.emplace_back(name, value);
    folders_.emplace_back(std::move(name), std::move(value));
  };
  // Places are tried in order and the first non-empty text wins, even one that is not valid
  // Unicode, which expand returns unchanged.
  auto first_text = [&](std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> places,
                        RegistryHive hive) -> std::optional<EnvValue> {
    for (const auto& [path, name] : places) {
      if (auto text = registry_text(registry, hive, path, name)) return expand(*text);
    }
    return std::nullopt;
  };

  constexpr std::u16string_view current_version = u"Software\\Microsoft\\Windows\\CurrentVersion";
  const EnvValue program_files = first_text({{current_version, u"ProgramFilesDir"}}, local_machine)
                                     .value_or(EnvValue{EnvState::unicode, "C:\\Program Files"});
  define("ProgramFiles", program_files);
  if (wow64) {
    define("ProgramFiles(x86)", first_text({{current_version, u"ProgramFilesDir (x86)"}}, local_machine)
                                    .value_or(EnvValue{EnvState::unicode, "C:\\Program Files (x86)"}));
    define("ProgramW6432", program_files);
  }
  define("ProgramData",
         first_text({{u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", u"ProgramData"}},
                    local_machine)
             .value_or(EnvValue{EnvState::unicode, "C:\\ProgramData"}));

  constexpr std::u16string_view volatile_env = u"Volatile Environment";
  constexpr std::u16string_view shell_folders =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  std::optional<EnvValue> profile = first_text({{volatile_env, u"USERPROFILE"}}, current_user);
  if (!profile) {
    // The user's folder below C:\users: the one named like the Linux user,
    // else the only one besides Public.
    std::vector<std::string> users;
    if (auto listing = files.list_directory("C:\\users")) {
      while (auto entry = (*listing)->next()) {
        // A failed entry ends the listing, and the names read before it still count.
        if (!*entry) break;
        if (!(*entry)->metadata.is_directory() || env_names_equal((*entry)->name, "Public")) continue;
        users.push_back((*entry)->name);
      }
    }
    // USER only picks among existing folders; the path takes the folder's own spelling.
    const char* login = std::getenv("USER");
    for (const std::string& user : users) {
      if (login != nullptr && name_key(user) == name_key(login))
        profile = EnvValue{EnvState::unicode, "C:\\users\\" + user};
    }
    // With several folders and no match the choice would be a guess, so USERPROFILE stays
    // undefined.
    if (!profile && users.size() == 1) profile = EnvValue{EnvState::unicode, "C:\\users\\" + users.front()};
  }
  // Must precede the lookups below, whose registry texts may contain %USERPROFILE%.
  if (profile) define("USERPROFILE", *profile);
  auto below_profile = [&](std::string_view sub) -> std::optional<EnvValue> {
    if (!profile || profile->state != EnvState::unicode) return std::nullopt;
    return EnvValue{EnvState::unicode, join_path(profile->text, sub)};
  };
  if (auto v =
          first_text({{volatile_env, u"APPDATA"}, {shell_folders, u"AppData"}}, current_user).or_else([&] {
            return below_profile("AppData\\Roaming");
          })) {
    define("APPDATA", *v);
  }
  if (auto v = first_text({{volatile_env, u"LOCALAPPDATA"}, {shell_folders, u"Local AppData"}}, current_user)
                   .or_else([&] { return below_profile("AppData\\Local"); })) {
    define("LOCALAPPDATA", *v);
  }
}

EnvValue WineEnvironment::get(std::string_view name) const {
  // Process variables are answered first and never looked up in folders_. A name found in neither
  // gives a default EnvValue.
  if (is_process_variable(name)) return process_variable(name);
  for (const auto& [known, value] : folders_) {
    if (env_names_equal(known, name)) return value;
  }
  return {};
}

}  // namespace quorlane::platform::winside
