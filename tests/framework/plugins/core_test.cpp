// The app and path groups: the program's identity, the standard folders
// from a test's own environment, and the pure path functions.
#include <gtest/gtest.h>

#include <map>

#include "framework/plugins/core.hpp"
#include "platform/whole_file.hpp"
#include "temp_folder.hpp"

namespace quorlane::framework::plugins {
namespace {

// The parse result is dereferenced unchecked, so `json` has to be well-formed command arguments.
wire::CommandArgs args(std::string_view json) { return *wire::CommandArgs::parse(json); }

TEST(AppCommands, AnswerTheProgramsIdentity) {
  const AppInfo info{"Quorlane", "2.0.7", "com.quorlane.pc"};
  const std::map<std::string, std::string> expected = {
      {"name", "\"Quorlane\""},          {"version", "\"2.0.7\""}, {"identifier", "\"com.quorlane.pc\""},
      {"quorlane_version", "\"1.0.0\""}, {"bundle_type", "null"},  {"supports_multiple_windows", "true"},
  };
  // Replies are JSON text. A string answer therefore carries its own quotes, while `null` and
  // `true` stand bare.
  for (const auto& [command, answer] : expected) {
    const auto reply = handle_app_command(info, command, args("{}"));
    ASSERT_TRUE(reply) << command;
    EXPECT_EQ(*reply, answer) << command;
  }
  // A command that is known but has no use here gives its reason. An unknown one, as below, is
  // only reported as not found.
  EXPECT_EQ(handle_app_command(info, "register_listener", args(R"({"event":"back-button"})")).error(),
            "plugin:app|register_listener: app events are not supported on this platform: desktop systems "
            "send none");
  EXPECT_EQ(handle_app_command(info, "app_hide", args("{}")).error(),
            "Command plugin:app|app_hide not found");
}

TEST(PathFunctions, WorkOnTheTextAlone) {
  struct Case {
    std::string path, normalized, dirname, basename, extension;
  };
  // Each function gets the raw path, so only the normalized column is tidied: the dirname of
  // `/home//p/./clips/../a.tar.gz` keeps the doubled slash and the dots. Normalizing drops a `..`
  // at the root (`/../x` becomes `/x`) but keeps leading ones in a relative path, and turns a path
  // with nothing left, such as `a/..`, into `.`.
  for (const Case& c : {
           Case{"/home/p/clips/a.mp4", "/home/p/clips/a.mp4", "/home/p/clips", "a.mp4", "mp4"},
           Case{"/home//p/./clips/../a.tar.gz", "/home/p/a.tar.gz", "/home//p/./clips/..", "a.tar.gz", "gz"},
           Case{"a/b/", "a/b", "a", "b", ""},
           Case{"../../x", "../../x", "../..", "x", ""},
           Case{"/../x", "/x", "/..", "x", ""},
           Case{"/", "/", "/", "", ""},
           Case{"", ".", ".", "", ""},
           Case{".bashrc", ".bashrc", ".", ".bashrc", ""},
           Case{"name.", "name.", ".", "name.", ""},
           Case{"a/..", ".", "a", "..", ""},
       }) {
    EXPECT_EQ(normalize_path(c.path), c.normalized) << c.path;
    EXPECT_EQ(dirname_of(c.path), c.dirname) << c.path;
    EXPECT_EQ(basename_of(c.path), c.basename) << c.path;
    // Only the part after the last dot counts, so `a.tar.gz` gives `gz`. A leading dot (`.bashrc`)
    // or a trailing one (`name.`) gives no extension.
    EXPECT_EQ(extension_of(c.path), c.extension) << c.path;
  }
  // The suffix is cut only when some name remains in front of it; a file called just `.mp4` keeps
  // its name.
  EXPECT_EQ(basename_of("/a/clip.mp4", ".mp4"), "clip");
  EXPECT_EQ(basename_of("/a/.mp4", ".mp4"), ".mp4");
}

class PathCommands : public ::testing::Test {
 protected:
  // Built afresh for each command, but its `env` reads the fixture's map at the time of the call,
  // so a test can change `env_` between two commands. The lambda holds `this`, so a context must
  // not outlive the fixture.
  PathContext context() {
    PathContext c;
    c.identifier = "com.quorlane.pc";
    c.resource_dir = "/opt/quorlane";
    c.working_dir = "/work/here";
    c.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = env_.find(std::string(name));
      // An unset variable is reported as absent, not as an empty string.
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
  // Returns the reply's JSON text. A refusal is recorded as a failure and gives `<error>`, so the
  // test goes on to its next check.
  std::string ok(std::string_view command, std::string_view json) {
    auto reply = handle_path_command(context(), command, args(json));
    EXPECT_TRUE(reply) << command << " " << json << ": " << reply.error();
    return reply.value_or("<error>");
  }

  // Must stay above `env_`, whose initializer reads this folder's path; members are initialized in
  // the order they are declared.
  testing::TempFolder home_;
  std::map<std::string, std::string> env_{{"HOME", home_.path().string()}};
};

TEST_F(PathCommands, StandardFoldersFollowTheXdgRules) {
  const std::string h = home_.path().string();
  ASSERT_TRUE(std::filesystem::create_directories(home_.path() / ".config"));
  // The entries cover a path below `$HOME`, an absolute path and a relative one. The first two are
  // used as `download` and `audio`; the relative one is ignored.
  ASSERT_TRUE(platform::write_file_atomically(home_.path() / ".config" / "user-dirs.dirs",
                                              "# written by xdg-user-dirs-update\n"
                                              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                              "XDG_MUSIC_DIR=\"/media/music\"\n"
                                              "XDG_VIDEOS_DIR=\"relative\"\n"));
  // `desktop` has no entry in the file above and still resolves to `$HOME/Desktop`, unlike
  // `picture` below.
  const std::map<std::string, std::string> expected = {
      {"home", h},
      {"appData", h + "/.local/share/com.quorlane.pc"},
      {"appLocalData", h + "/.local/share/com.quorlane.pc"},
      {"appConfig", h + "/.config/com.quorlane.pc"},
      {"appCache", h + "/.cache/com.quorlane.pc"},
      {"appLog", h + "/.local/share/com.quorlane.pc/logs"},
      {"data", h + "/.local/share"},
      {"font", h + "/.local/share/fonts"},
      {"executable", h + "/.local/bin"},
      {"download", h + "/Downloads"},
      {"audio", "/media/music"},
      {"desktop", h + "/Desktop"},
      {"temp", "/tmp"},
      {"resource", "/opt/quorlane"},
  };
  for (const auto& [name, path] : expected) {
    EXPECT_EQ(ok("resolve_directory", R"({"directory":")" + name + "\"}"), "\"" + path + "\"") << name;
  }
  // Known names without a usable folder: the video entry is relative, pictures have no entry, and
  // `XDG_RUNTIME_DIR` is not set yet.
  for (const char* name : {"video", "picture", "runtime"}) {
    EXPECT_EQ(handle_path_command(context(), "resolve_directory",
                                  args(R"({"directory":")" + std::string(name) + "\"}"))
                  .error(),
              "unknown path")
        << name;
  }
  env_["XDG_CACHE_HOME"] = "/fast/cache";
  // A relative value counts as unset, so `appData` below still lies under `$HOME/.local/share`.
  env_["XDG_DATA_HOME"] = "relative/ignored";
  env_["XDG_RUNTIME_DIR"] = "/run/user/1000";
  env_["TMPDIR"] = "/var/tmp";
  EXPECT_EQ(ok("resolve_directory", R"({"directory":"appCache"})"), "\"/fast/cache/com.quorlane.pc\"");
  // The optional `path` is appended to the folder and the result normalized: `clips/../x.json`
  // comes out as `x.json`.
  EXPECT_EQ(ok("resolve_directory", R"({"directory":"appData","path":"clips/../x.json"})"),
            "\"" + h + "/.local/share/com.quorlane.pc/x.json\"");
  EXPECT_EQ(ok("resolve_directory", R"({"directory":"runtime"})"), "\"/run/user/1000\"");
  EXPECT_EQ(ok("resolve_directory", R"({"directory":"temp"})"), "\"/var/tmp\"");
  // A name outside the known set gets its own message, which tells it apart from a known folder
  // that has no value (`unknown path`).
  EXPECT_EQ(handle_path_command(context(), "resolve_directory", args(R"({"directory":"Music"})")).error(),
            "unknown directory `Music`");
  // With `HOME` gone the folder is reported as unknown; no other source steps in.
  env_.erase("HOME");
  EXPECT_EQ(handle_path_command(context(), "resolve_directory", args(R"({"directory":"home"})")).error(),
            "unknown path");
}

TEST_F(PathCommands, AnswerTheirShapes) {
  // Empty pieces are skipped and the whole is normalized once joined: `/a`, `b/`, `../c`, `d.txt`
  // pass through `/a/b/../c/d.txt`.
  EXPECT_EQ(ok("join", R"({"paths":["/a","b/","","../c","d.txt"]})"), "\"/a/c/d.txt\"");
  EXPECT_EQ(ok("join", R"({"paths":[]})"), "\".\"");
  // Resolving starts at the context's working folder, so this is `/work/here/x/../y`.
  EXPECT_EQ(ok("resolve", R"({"paths":["x","../y"]})"), "\"/work/here/y\"");
  // An absolute piece discards everything before it, the working folder included.
  EXPECT_EQ(ok("resolve", R"({"paths":["x","/abs","z"]})"), "\"/abs/z\"");
  EXPECT_EQ(ok("normalize", R"({"path":"a//b/./c/.."})"), "\"a/b\"");
  EXPECT_EQ(ok("dirname", R"({"path":"/a/b"})"), "\"/a\"");
  EXPECT_EQ(ok("basename", R"({"path":"/a/b.json","ext":".json"})"), "\"b\"");
  EXPECT_EQ(ok("extname", R"({"path":"/a/b.json"})"), "\"json\"");
  EXPECT_EQ(ok("is_absolute", R"({"path":"/a"})"), "true");
  EXPECT_EQ(ok("is_absolute", R"({"path":"a"})"), "false");
  // A wrong argument type is answered with the argument, the full command name and the value that
  // was found.
  EXPECT_EQ(
      handle_path_command(context(), "join", args(R"({"paths":"a"})")).error(),
      "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(handle_path_command(context(), "tempdir", args("{}")).error(),
            "Command plugin:path|tempdir not found");
}

TEST(MenuAndTray, AreRefusedWithTheReason) {
  // Only the telling part of the text is compared, so the wording around it may change.
  EXPECT_NE(refuse_menu_command("popup").error().find("menus are not supported on this platform"),
            std::string::npos);
  EXPECT_NE(refuse_tray_command("new").error().find("tray icons are not open to pages"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::framework::plugins
