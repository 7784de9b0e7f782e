/*
 * Runs prepare_clip_store on real temporary folders and checks what it leaves on disk: the clips
 * folder, the list file and a planted temporary. Each test works in a Dir of its own, so nothing
 * passes from one to the next. The list is compared as raw bytes and not parsed, so a rewrite that
 * changed just its layout would fail too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/clip_folder.hpp"
#include "support/stale_temporary.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Dir {
  fs::path path;
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "quorlane-clips-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the writable buffer of pattern and not a
    // constant string.
    path = ::mkdtemp(pattern.data());
  }
  ~Dir() { fs::remove_all(path); }
};

TEST(ClipStore, AFirstStartMakesTheFolderAndAnEmptyList) {
  Dir dir;
  const fs::path data = dir.path / "a" / "b" / "com.quorlane.pc";
  prepare_clip_store(data);
  EXPECT_TRUE(fs::is_directory(data / "clips"));
  EXPECT_EQ(read(data / "clips.json"), "[]");
}

TEST(ClipStore, AnExistingListIsNeverTouched) {
  Dir dir;
  // The stream is a temporary, so the text is flushed and closed at the end of the statement,
  // before the store is prepared.
  std::ofstream(dir.path / "clips.json") << "{not json";
  prepare_clip_store(dir.path);
  EXPECT_EQ(read(dir.path / "clips.json"), "{not json");
  // Nor is a link, even one that points nowhere: nothing is written through it.
  Dir other;
  // fs::exists follows links and answers false for this one, so a check by that alone would take
  // the list for missing.
  fs::create_symlink(other.path / "elsewhere.json", other.path / "clips.json");
  prepare_clip_store(other.path);
  EXPECT_FALSE(fs::exists(other.path / "elsewhere.json"));
}

TEST(ClipStore, WhatAKilledStartLeftIsClearedWithTheListMadeOrKept) {
  for (const bool list_exists : {false, true}) {
    Dir dir;
    if (list_exists) std::ofstream(dir.path / "clips.json") << "[1]";
    const fs::path stale = testing::plant_stale_temporary(dir.path / "clips.json");
    prepare_clip_store(dir.path);
    EXPECT_FALSE(fs::exists(stale)) << list_exists;
    EXPECT_EQ(read(dir.path / "clips.json"), list_exists ? "[1]" : "[]");
  }
}

TEST(ClipStore, NoDataDirectoryIsNothingToDo) {
  prepare_clip_store({});
  Dir dir;
  std::ofstream(dir.path / "file") << "x";
  prepare_clip_store(dir.path / "file");  // cannot hold a folder: ignored
  EXPECT_EQ(read(dir.path / "file"), "x");
}

}  // namespace
}  // namespace quorlane::media
