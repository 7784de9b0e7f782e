/*
 * Checks how installed copies of the program are found and reported: version strings read from an
 * ELF section, command lines split out of desktop entries, and folder walks that join the two. The
 * test binary carries its own version section, so symlinks to it placed in a temporary tree act as
 * installed executables with a known version. A probe describes where to look, the gatherer fills
 * one record, and the command wrapper stamps the package versions on it and logs it item by item.
 * The wrapper is also run with a gatherer that fails, to pin down the fallback record.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/install_diagnostics.hpp"
#include "platform/fake/recording_sinks.hpp"

// This test binary carries a version as the program does.
[[gnu::used, gnu::section(".quorlane.version")]] const char kTestBinaryVersion[] = "9.8.7";

namespace quorlane::desktop {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with its contents on destruction. The
// recursive removal does not follow symlinks, so links to the test binary vanish without harming
// the binary.
class TempTree {
 public:
  TempTree() {
    // Needs a writable string, because mkdtemp replaces the trailing X characters in place.
    std::string pattern = (fs::temp_directory_path() / "quorlane-install-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  // Creates missing parent folders first, and leaves an empty file when no content is given. The
  // path must be relative, since joining an absolute one would discard the root.
  fs::path file(const fs::path& relative, const std::string& content = "") const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }

 private:
  fs::path root_;
};

// Resolves to the real path of the running test, so that links made from it point at the binary
// itself and not at the /proc entry.
fs::path this_binary() { return fs::read_symlink("/proc/self/exe"); }

TEST(InstallDiagnostics, AVersionComesFromTheElfSection) {
  const FileVersions mine = read_file_versions("/proc/self/exe");
  EXPECT_EQ(mine.product, "9.8.7");
  EXPECT_EQ(mine.file, "9.8.7");
  TempTree tree;
  EXPECT_FALSE(read_file_versions(tree.file("script.sh", "#!/bin/sh\n")).product.has_value());
  // Six bytes that begin like an ELF file but stop far short of a full header. The literal is
  // split because the hex escape would otherwise swallow the E as another hex digit.
  EXPECT_FALSE(read_file_versions(tree.file("short",
                                            "\x7f"
                                            "ELF\x02\x01"))
                   .product.has_value());
  EXPECT_FALSE(read_file_versions(tree.root() / "missing").product.has_value());
  EXPECT_FALSE(read_file_versions("/bin/sh").product.has_value());  // an ELF without the section
}

TEST(InstallDiagnostics, ExecLinesSplitIntoProgramAndArguments) {
  struct Case {
    const char* exec;
    const char* program;
    const char* arguments;
  };
  // The second case combines leading blanks, a quoted program containing a space and an escaped
  // quote, and blanks around the arguments: the program loses its quoting and the arguments are
  // trimmed at both ends. Field codes such as %U stay in the arguments as they are.
  for (const Case& c :
       {Case{"/opt/quorlane/quorlane --minimized %U", "/opt/quorlane/quorlane", "--minimized %U"},
        Case{"  \"/opt/my apps/quo\\\"rlane\"   -x  ", "/opt/my apps/quo\"rlane", "-x"},
        Case{"quorlane", "quorlane", ""}}) {
    const auto split = split_exec_line(c.exec);
    ASSERT_TRUE(split.has_value()) << c.exec;
    EXPECT_EQ(split->program, c.program);
    EXPECT_EQ(split->arguments, c.arguments);
  }
  // A blank line has no program, and an opening quote without its partner gives no result instead
  // of a guess.
  EXPECT_FALSE(split_exec_line("   ").has_value());
  EXPECT_FALSE(split_exec_line("\"/unclosed").has_value());
}

TEST(InstallDiagnostics, FindsExecutablesAndDesktopEntriesOnce) {
  TempTree tree;
  const fs::path install = tree.root() / "opt/quorlane";
  fs::create_directories(install / "sub");
  fs::create_symlink(this_binary(), install / "quorlane");
  // Matches by name regardless of case and is listed although it has no version. The two files
  // after it share the name in part but are left out of the result.
  tree.file("opt/quorlane/sub/QUORLANE", "not an ELF");
  tree.file("opt/quorlane/quorlane.sh");
  tree.file("opt/quorlane/libquorlane.so");
  const fs::path bin = tree.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(this_binary(), bin / "quorlane");

  // The Exec line under the action group comes first on purpose: the one under [Desktop Entry]
  // must win.
  tree.file("apps/Quorlane.desktop",
            "[Desktop Action x]\nExec=/wrong\n[Desktop Entry]\nName=Quorlane\nExec=\"" + install.string() +
                "/quorlane\" --minimized %U\n");
  // Has no Exec line, so it is found by its file name and reported with target, arguments and
  // version empty.
  tree.file("apps/sub/quorlane-beta.desktop", "[Desktop Entry]\nName=Beta\n");
  // Neither its name nor its command mentions the program, so it must be missing from the result.
  tree.file("apps/Other.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n");
  // On disk the separator is a backslash followed by s, the desktop-entry escape for a space. The
  // value therefore reads as the program quorlane with the argument --hidden, and the bare name
  // has to be looked up in the program path.
  tree.file("autostart/Quorlane.desktop", "[Desktop Entry]\nExec=quorlane\\s--hidden\n");

  InstallProbe probe;
  probe.exe_path_text = (install / "quorlane").string();
  probe.exe_file = "/proc/self/exe";
  // Holds a folder that does not exist, and the first folder again under another spelling. Neither
  // may cause an error or a second listing.
  probe.install_folders = {install, tree.root() / "opt/none", install / "."};
  // The apps folder is given twice, yet its entries must appear once.
  probe.shortcut_folders = {tree.root() / "apps", tree.root() / "autostart", tree.root() / "apps"};
  // The missing folder comes first, so the lookup has to go on to the next one.
  probe.program_path = {tree.root() / "nowhere", bin};

  const auto found = gather_install_diagnostics(probe);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->currentExePath, (install / "quorlane").string());
  EXPECT_EQ(found->currentExeProductVersion, "9.8.7");
  EXPECT_TRUE(found->installRegistryEntries.empty());
  ASSERT_EQ(found->discoveredExecutables.size(), 2u);
  // The path stays that of the symlink, while the version is read from the binary behind it.
  EXPECT_EQ(found->discoveredExecutables[0],
            (ExecutableEntry{(install / "quorlane").string(), "9.8.7", "9.8.7"}));
  EXPECT_EQ(found->discoveredExecutables[1],
            (ExecutableEntry{(install / "sub/QUORLANE").string(), std::nullopt, std::nullopt}));
  // Three of the four desktop files, in the order of the folders and not of their creation.
  ASSERT_EQ(found->shortcuts.size(), 3u);
  EXPECT_EQ(found->shortcuts[0], (ShortcutEntry{(tree.root() / "apps/Quorlane.desktop").string(),
                                                (install / "quorlane").string(), "--minimized %U", "9.8.7"}));
  EXPECT_EQ(found->shortcuts[1], (ShortcutEntry{(tree.root() / "apps/sub/quorlane-beta.desktop").string(),
                                                std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(found->shortcuts[2], (ShortcutEntry{(tree.root() / "autostart/Quorlane.desktop").string(),
                                                (bin / "quorlane").string(), "--hidden", "9.8.7"}));
}

TEST(InstallDiagnostics, AnUnknownExecutableStillWalksTheFolders) {
  InstallProbe probe;  // no path, no folders
  const auto found = gather_install_diagnostics(probe);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(wire::to_json(*found),
            R"({"currentExePath":"unknown","currentExeProductVersion":null,"currentExeFileVersion":null,)"
            R"("hostPackageVersion":"","frameworkPackageVersion":"","installRegistryEntries":[],)"
            R"("discoveredExecutables":[],"shortcuts":[]})");
}

// The log lines of one call, each with its line feed.
std::string run_and_log(const InstallGatherer& gather, const std::string& exe, InstallDiagnostics& out) {
  // The capture has to exist before the call, since its lines are collected while it is alive.
  const quorlane::platform::fake::CapturedLog log;
  out = desktop_install_diagnostics(gather, exe, "2.0.7");
  std::string text;
  for (const std::string& line : log.lines()) text += line + "\n";
  return text;
}

TEST(InstallDiagnostics, AFailedGatheringAnswersTheFallbackAndForcesTheVersions) {
  InstallDiagnostics out;
  const std::string log =
      run_and_log([] { return std::unexpected(std::string("walk failed")); }, "/opt/it's here/quorlane", out);
  // With nothing gathered, the path passed in becomes the current executable and also the one
  // discovered entry, without versions. The package versions come from the command's own argument.
  EXPECT_EQ(wire::to_json(out),
            R"({"currentExePath":"/opt/it's here/quorlane","currentExeProductVersion":null,)"
            R"("currentExeFileVersion":null,"hostPackageVersion":"2.0.7","frameworkPackageVersion":"2.0.7",)"
            R"("installRegistryEntries":[],"discoveredExecutables":[{"path":"/opt/it's here/quorlane",)"
            R"("productVersion":null,"fileVersion":null}],"shortcuts":[]})");
  // Absent values are logged as None, while the empty registry and shortcut lists produce no line.
  EXPECT_EQ(
      log,
      "[install-diagnostics] current_exe_path=/opt/it's here/quorlane\n"
      "[install-diagnostics] current_exe_product_version=None\n"
      "[install-diagnostics] current_exe_file_version=None\n"
      "[install-diagnostics] host_package_version=2.0.7\n"
      "[install-diagnostics] framework_package_version=2.0.7\n"
      "[install-diagnostics] discovered_executable=ExecutableEntry { path: \"/opt/it's here/quorlane\", "
      "product_version: None, file_version: None }\n");
}

TEST(InstallDiagnostics, EveryItemIsLoggedInRecordForm) {
  InstallDiagnostics gathered;
  gathered.currentExePath = "C:\\Q\\quorlane";
  gathered.currentExeProductVersion = "2.0.7";
  gathered.hostPackageVersion = "9";  // replaced
  // The key holds one backslash and the icon text holds quotes, so both must come out escaped in
  // the log: HKCU\X is logged as HKCU\\X.
  gathered.installRegistryEntries.push_back(
      {"HKCU\\X", "Quorlane", std::nullopt, std::nullopt, "\"a\",0", std::nullopt});
  gathered.shortcuts.push_back({"/d/Q.desktop", "/q", "", std::nullopt});
  InstallDiagnostics out;
  const std::string log = run_and_log([&] { return gathered; }, "x", out);
  EXPECT_EQ(out.hostPackageVersion, "2.0.7");
  EXPECT_EQ(out.frameworkPackageVersion, "2.0.7");
  EXPECT_NE(log.find("[install-diagnostics] current_exe_product_version=Some(\"2.0.7\")\n"),
            std::string::npos);
  EXPECT_NE(
      log.find("[install-diagnostics] registry_entry=InstallRegistryEntry { registry_path: \"HKCU\\\\X\", "
               "display_name: Some(\"Quorlane\"), display_version: None, install_location: None, "
               "display_icon: Some(\"\\\"a\\\",0\"), uninstall_string: None }\n"),
      std::string::npos)
      << log;
  // An empty argument text is logged as Some(""), distinct from the None of a missing value.
  EXPECT_NE(log.find("[install-diagnostics] shortcut=ShortcutEntry { path: \"/d/Q.desktop\", target_path: "
                     "Some(\"/q\"), arguments: Some(\"\"), target_version: None }\n"),
            std::string::npos)
      << log;
}

TEST(InstallDiagnostics, QuotedTextEscapesWhatIsNotPrintable) {
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is passed because the text ends in a NUL that a plain C string would drop: four
  // letters and four control characters make 8.
  EXPECT_EQ(debug_quoted(std::string("t\tr\rn\nz\0", 8)), "\"t\\tr\\rn\\nz\\0\"");
  EXPECT_EQ(debug_quoted("\x01\x7f\u00e9\u200b\U0001F3C1"), "\"\\u{1}\\u{7f}\u00e9\\u{200b}\U0001F3C1\"");
}

}  // namespace
}  // namespace quorlane::desktop
