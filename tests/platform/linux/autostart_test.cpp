// Launch at login through the XDG autostart entry, in a temporary
// configuration home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/linux/xdg_autostart.hpp"
#include "platform/whole_file.hpp"
#include "support.hpp"
#include "support/stale_temporary.hpp"

namespace quorlane::platform::linux_backend {
namespace {

using testing::TempDir;

// Turns launch at login on and off in temporary folders and reads the resulting entry and icon
// back from disk. XdgAutostart takes its configuration home from the constructor or, if none is
// given, from the environment; enable() writes the entry, is_enabled() judges what the file says
// at that moment and disable() removes it. Because the file is the state, tests can replace its
// text between calls and expect the same object to notice. autostart_entry_text is also called
// directly, to check quoting and refusals without touching the disk.
TEST(XdgAutostart, EnableWritesTheEntryDisableRemovesIt) {
  TempDir config;
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/opt/Quorlane/bin/quorlane", config.path());
  const auto entry = config.path() / "autostart" / "com.quorlane.pc.desktop";
  EXPECT_EQ(*autostart.entry_path(), entry);
  // Compares an expected with false, which holds just when there is a value and it is false; a
  // read error would fail here too.
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling what is off succeeds";

  ASSERT_TRUE(autostart.enable());  // the autostart folder does not exist yet
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(*read_whole_file(entry, UINT64_MAX),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorlane\n"
            "Exec=\"/opt/Quorlane/bin/quorlane\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable());  // again: the same entry
  EXPECT_EQ(autostart.is_enabled(), true);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  // The folder itself stays, and no temporary file of the writes is left in it.
  EXPECT_TRUE(std::filesystem::is_empty(config.path() / "autostart"));
}

TEST(XdgAutostart, WhatAKilledWriteLeftGoesWithTheNextChange) {
  TempDir config;
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/usr/bin/quorlane", config.path());
  const auto entry = *autostart.entry_path();
  // Nothing has been enabled yet, so the folder must be made before a leftover can be planted in
  // it.
  std::filesystem::create_directories(entry.parent_path());
  // Enabling comes first, so the second round also has an entry to remove and the folder must be
  // empty at the end.
  for (const bool enable : {true, false}) {
    const auto stale = quorlane::testing::plant_stale_temporary(entry);
    ASSERT_TRUE(enable ? autostart.enable() : autostart.disable());
    EXPECT_FALSE(std::filesystem::exists(stale)) << enable;
  }
  EXPECT_TRUE(std::filesystem::is_empty(entry.parent_path()));
}

TEST(XdgAutostart, TheConfigurationHomeComesFromTheEnvironmentOnEachCall) {
  TempDir first;
  TempDir second;
  // No configuration home is passed, which makes the object look it up in the environment.
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/usr/bin/quorlane");
  ::setenv("XDG_CONFIG_HOME", first.path().c_str(), 1);
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(std::filesystem::exists(first.path() / "autostart" / "com.quorlane.pc.desktop"));
  ::setenv("XDG_CONFIG_HOME", second.path().c_str(), 1);
  // The same object now finds no entry, so the path used for the first folder was not kept.
  EXPECT_EQ(autostart.is_enabled(), false);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", second.path().c_str(), 1);
  EXPECT_EQ(*autostart.entry_path(), second.path() / ".config" / "autostart" / "com.quorlane.pc.desktop");
  ::setenv("HOME", "relative", 1);
  // A relative HOME is refused, since the entry would otherwise depend on the current folder.
  EXPECT_EQ(autostart.enable().error(), "the autostart folder: the configuration home: unknown path");
}

TEST(XdgAutostart, AnEntryTheDesktopTurnedOffCountsAsOffUntilEnabledAgain) {
  TempDir config;
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/usr/bin/quorlane", config.path());
  ASSERT_TRUE(autostart.enable());
  const auto entry = *autostart.entry_path();
  // Two ways of turning an entry off. The second has spaces around the equals sign, which desktop
  // entries allow and the reader must skip.
  for (const char* text : {
           "[Desktop Entry]\nExec=/usr/bin/quorlane\nHidden=true\n",
           "[Desktop Entry]\nExec=/usr/bin/quorlane\nX-GNOME-Autostart-enabled = false\n",
       }) {
    ASSERT_TRUE(write_file_atomically(entry, text));
    EXPECT_EQ(autostart.is_enabled(), false) << text;
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true) << text;
  }
  // The keys count only in the entry's own group.
  ASSERT_TRUE(write_file_atomically(entry, "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n"));
  EXPECT_EQ(autostart.is_enabled(), true);
}

TEST(XdgAutostart, AnUnreadableEntryOrFolderIsAnError) {
  TempDir config;
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/usr/bin/quorlane", config.path());
  // A folder stands where the entry file belongs. It cannot be read as a file or replaced by one,
  // and the "x" inside keeps it from being removed as an empty folder could be.
  std::filesystem::create_directories(config.path() / "autostart" / "com.quorlane.pc.desktop" / "x");
  const auto read = autostart.is_enabled();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("Is a directory (os error 21)"), std::string::npos) << read.error();
  EXPECT_FALSE(autostart.disable());
  EXPECT_FALSE(autostart.enable());

  TempDir other;
  // An ordinary file has the folder's name, so the folder cannot be made.
  ASSERT_TRUE(write_file_atomically(other.path() / "autostart", "a file where the folder goes"));
  XdgAutostart blocked("com.quorlane.pc", "Quorlane", "/usr/bin/quorlane", other.path());
  EXPECT_FALSE(blocked.enable());
}

TEST(AutostartEntry, TheProgramPathIsQuotedSoThatTheSessionRunsExactlyIt) {
  struct Case {
    std::string path;
    std::string exec;  // empty: refused
  };
  // Two layers of escaping apply. Inside the quotes a backslash goes before a quote, dollar,
  // backtick or backslash; then backslashes are doubled, as the value is a desktop-entry string.
  // So a quote in the path becomes \\" in the file, and one backslash becomes four. A percent sign
  // is doubled, or it would start a field code such as %u. A line break, bytes that are not UTF-8
  // and a relative path are refused.
  for (const Case& c : {
           Case{"/opt/My Games/quorlane", "Exec=\"/opt/My Games/quorlane\""},
           Case{"/opt/$HOME/`id`/q", "Exec=\"/opt/\\\\$HOME/\\\\`id\\\\`/q\""},
           Case{"/opt/a\"b/q", "Exec=\"/opt/a\\\\\"b/q\""},
           Case{"/opt/back\\slash/q", "Exec=\"/opt/back\\\\\\\\slash/q\""},
           Case{"/opt/100%/q %u", "Exec=\"/opt/100%%/q %%u\""},
           Case{"/opt/caf\xC3\xA9/q", "Exec=\"/opt/caf\xC3\xA9/q\""},
           Case{"/opt/new\nline/q", ""},
           Case{"/opt/bad\xFF/q", ""},
           Case{"relative/q", ""},
       }) {
    const auto text = autostart_entry_text("Quorlane", c.path);
    if (c.exec.empty()) {
      EXPECT_FALSE(text) << c.path;
      continue;
    }
    ASSERT_TRUE(text) << text.error();
    // The line breaks on both sides make this match a whole line, so nothing may come before or
    // after the command.
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
}

TEST(CurrentExecutable, IsThisTestProgram) {
  const auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error();
  // This is the name of the test binary, so renaming it means changing this line too.
  EXPECT_EQ(exe->filename(), "platform_linux_autostart_test");
}

TEST(XdgAutostart, TheEntryCarriesItsVariablesAndNamesTheIconItInstalls) {
  TempDir config;
  TempDir data;
  // Counts the calls of the icon maker, to show later that a second enable() does not make the
  // icon again.
  int made = 0;
  AutostartOptions options;
  options.env = {{"WINEPREFIX", "/home/ann/Games/wine prefix"}};
  options.icon_png = [&made]() -> std::expected<std::string, std::string> {
    ++made;
    return std::string("\x89PNG icon bytes");
  };
  options.data_home = data.path();
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/opt/Quorlane/bin/quorlane", config.path(), options);
  const auto icon = data.path() / "icons/hicolor/256x256/apps/com.quorlane.pc.png";
  EXPECT_EQ(*autostart.icon_path(), icon);
  EXPECT_FALSE(std::filesystem::exists(icon)) << "nothing is written before an entry is";

  ASSERT_TRUE(autostart.enable());
  // A desktop entry has no key for variables, so the command goes through env, which sets them and
  // then starts the program.
  EXPECT_EQ(*read_whole_file(*autostart.entry_path(), UINT64_MAX),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorlane\n"
            "Exec=env \"WINEPREFIX=/home/ann/Games/wine prefix\" \"/opt/Quorlane/bin/quorlane\"\n"
            "Icon=" +
                icon.string() +
                "\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(*read_whole_file(icon, UINT64_MAX), "\x89PNG icon bytes");
  EXPECT_EQ(autostart.is_enabled(), true);

  // Installed once: an icon already there (the user's own, say) is kept.
  ASSERT_TRUE(write_file_atomically(icon, "the user's icon"));
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*read_whole_file(icon, UINT64_MAX), "the user's icon");
}

TEST(XdgAutostart, AnIconThatCannotBeMadeLeavesTheEntryWithoutOne) {
  TempDir config;
  TempDir data;
  AutostartOptions options;
  options.icon_png = []() -> std::expected<std::string, std::string> {
    // The icon is optional: this failure must not make enable() fail, it just leaves out the Icon
    // line.
    return std::unexpected("png encode failed");
  };
  options.data_home = data.path();
  XdgAutostart autostart("com.quorlane.pc", "Quorlane", "/usr/bin/quorlane", config.path(), options);
  ASSERT_TRUE(autostart.enable());
  const auto text = *read_whole_file(*autostart.entry_path(), UINT64_MAX);
  EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
  // Without variables the command is the program alone, with no env before it.
  EXPECT_NE(text.find("\nExec=\"/usr/bin/quorlane\"\n"), std::string::npos) << text;
}

TEST(AutostartEntry, VariablesAreQuotedLikeTheProgramAndBadOnesRefused) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Env env;
    std::string exec;  // empty: refused
  };
  // Raw strings, so the expected lines read as they stand in the file. A variable's name must not
  // be empty, start with a digit or hold a space, and its value follows the rules of the program
  // path: no line break and valid UTF-8.
  for (const Case& c : {
           Case{{{"WINEPREFIX", "/w"}, {"WINEDEBUG", "-all"}},
                R"(Exec=env "WINEPREFIX=/w" "WINEDEBUG=-all" "/q")"},
           Case{{{"WINEPREFIX", "/a \"b\" $c `d` e\\f 5%"}},
                R"(Exec=env "WINEPREFIX=/a \\"b\\" \\$c \\`d\\` e\\\\f 5%%" "/q")"},
           Case{{{"WINEPREFIX", "/new\nline"}}, ""},
           Case{{{"WINEPREFIX", "/bad\xFF"}}, ""},
           Case{{{"WINE PREFIX", "/w"}}, ""},
           Case{{{"1X", "/w"}}, ""},
           Case{{{"", "/w"}}, ""},
       }) {
    const auto text = autostart_entry_text("Quorlane", "/q", c.env);
    if (c.exec.empty()) {
      EXPECT_FALSE(text) << c.env.front().first;
      continue;
    }
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(autostart_entry_text("Quorlane", "/q", {}, std::filesystem::path("relative.png")));
  // An icon path gets the doubling of backslashes but no quoting: the backslash and n in this file
  // name must not be read back as a line break.
  EXPECT_NE(autostart_entry_text("Quorlane", "/q", {}, std::filesystem::path("/i\\n.png"))
                ->find("\nIcon=/i\\\\n.png\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
