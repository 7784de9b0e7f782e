// The key-value store plugin on real files in a temporary data folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "framework/plugins/store.hpp"
#include "platform/whole_file.hpp"
#include "temp_folder.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework::plugins {
namespace {

using testing::TempFolder;

class StoreTest : public ::testing::Test {
 protected:
  // A fresh plugin over the same folder: what the next run of the program sees.
  void restart() {
    plugin_.reset();  // before the table it holds stores of
    resources_ = std::make_unique<ResourceTable>();
    plugin_ = std::make_unique<StorePlugin>(dir_.path(), *resources_, [this](auto delay, auto task) {
      scheduled_.push_back({delay, std::move(task)});
    });
  }
  void SetUp() override { restart(); }

  Reply call(std::string_view command, std::string_view json) {
    auto args = wire::CommandArgs::parse(json);
    EXPECT_TRUE(args) << json;
    return plugin_->handle(command, *args);
  }
  std::string ok(std::string_view command, std::string_view json) {
    auto reply = call(command, json);
    EXPECT_TRUE(reply) << command << " " << json << ": " << reply.error();
    return reply.value_or("<error>");
  }
  std::string err(std::string_view command, std::string_view json) {
    auto reply = call(command, json);
    EXPECT_FALSE(reply) << command << " " << json << " answered " << *reply;
    return reply ? "<ok>" : reply.error();
  }
  // A store file of the data folder, as the plugin would reach it.
  StorePlace place(const std::string& name) const { return {dir_.path(), {name}, nullptr}; }
  std::string file_text(const std::string& name) {
    return platform::read_whole_file(dir_.path() / name, UINT64_MAX).value_or("<none>");
  }

  struct Scheduled {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  TempFolder dir_;
  std::unique_ptr<ResourceTable> resources_;
  std::unique_ptr<StorePlugin> plugin_;
  std::vector<Scheduled> scheduled_;
};

TEST_F(StoreTest, CommandsAnswerWithTheirShapes) {
  const std::string rid = ok("load", R"({"path":"settings.json","options":{"autoSave":false}})");
  const std::string r = R"({"rid":)" + rid;
  EXPECT_EQ(ok("get_store", R"({"path":"settings.json"})"), rid);
  EXPECT_EQ(ok("get_store", R"({"path":"./settings.json"})"), rid);
  EXPECT_EQ(ok("get_store", R"({"path":"other.json"})"), "null");
  EXPECT_EQ(ok("load", R"({"path":"settings.json"})"), rid) << "a loaded store keeps its id";

  EXPECT_EQ(ok("get", r + R"(,"key":"theme"})"), "[null,false]");
  EXPECT_EQ(ok("set", r + R"(,"key":"theme","value":{"z":1,"a":[true,null,1.5]}})"), "null");
  EXPECT_EQ(ok("set", r + R"(,"key":"count","value":18446744073709551615})"), "null");
  EXPECT_EQ(ok("set", r + R"(,"key":"nothing","value":null})"), "null");
  EXPECT_EQ(ok("get", r + R"(,"key":"theme"})"), R"([{"a":[true,null,1.5],"z":1},true])");
  EXPECT_EQ(ok("get", r + R"(,"key":"nothing"})"), "[null,true]") << "a null value is still there";
  EXPECT_EQ(ok("has", r + R"(,"key":"count"})"), "true");
  EXPECT_EQ(ok("length", r + "}"), "3");
  EXPECT_EQ(ok("keys", r + "}"), R"(["count","nothing","theme"])");
  EXPECT_EQ(ok("values", r + "}"), R"([18446744073709551615,null,{"a":[true,null,1.5],"z":1}])");
  EXPECT_EQ(ok("entries", r + "}"),
            R"([["count",18446744073709551615],["nothing",null],["theme",{"a":[true,null,1.5],"z":1}]])");
  EXPECT_EQ(ok("delete", r + R"(,"key":"nothing"})"), "true");
  EXPECT_EQ(ok("delete", r + R"(,"key":"nothing"})"), "false");
  EXPECT_EQ(file_text("settings.json"), "<none>") << "without autosave nothing is written before save";
  EXPECT_EQ(ok("save", r + "}"), "null");
  EXPECT_EQ(file_text("settings.json"),
            "{\n  \"count\": 18446744073709551615,\n  \"theme\": {\n    \"a\": [\n      true,\n      null,\n "
            "     1.5\n"
            "    ],\n    \"z\": 1\n  }\n}");
  EXPECT_EQ(ok("clear", r + "}"), "null");
  EXPECT_EQ(ok("length", r + "}"), "0");
  EXPECT_EQ(ok("reload", r + "}"), "null");
  EXPECT_EQ(ok("length", r + "}"), "2") << "reload reads the file again";
  EXPECT_TRUE(scheduled_.empty());
}

TEST_F(StoreTest, DefaultsFillWhatTheFileDoesNotHoldAndResetBringsThemBack) {
  ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "s.json", R"({"volume": 3})"));
  const std::string rid =
      ok("load", R"({"path":"s.json","options":{"autoSave":false,"defaults":{"volume":5,"muted":false}}})");
  const std::string r = R"({"rid":)" + rid;
  EXPECT_EQ(ok("entries", r + "}"), R"([["muted",false],["volume",3]])");
  ok("set", r + R"(,"key":"extra","value":1})");
  EXPECT_EQ(ok("reset", r + "}"), "null");
  EXPECT_EQ(ok("entries", r + "}"), R"([["muted",false],["volume",5]])");
  EXPECT_EQ(err("load", R"({"path":"t.json","options":{"defaults":[1]}})"),
            "invalid args `options` for command `plugin:store|load`: defaults must be an object");
}

TEST_F(StoreTest, AStoreSurvivesARestart) {
  const std::string r = R"({"rid":)" + ok("load", R"({"path":"profiles/main.json"})");
  ok("set", r + R"(,"key":"name","value":"Ada \u00e9"})");
  ok("set", r + R"(,"key":"ratio","value":0.1})");
  ok("save", r + "}");
  restart();
  const std::string again = R"({"rid":)" + ok("load", R"({"path":"profiles/main.json"})");
  EXPECT_EQ(ok("entries", again + "}"), "[[\"name\",\"Ada \xC3\xA9\"],[\"ratio\",0.1]]");
}

TEST_F(StoreTest, AutosaveWritesOnceAfterABurstOfChanges) {
  const std::string r = R"({"rid":)" + ok("load", R"({"path":"auto.json"})");
  ok("set", r + R"(,"key":"a","value":1})");
  ok("set", r + R"(,"key":"b","value":2})");
  ok("delete", r + R"(,"key":"missing"})");
  ASSERT_EQ(scheduled_.size(), 1u) << "changes ride on the save that is due";
  EXPECT_EQ(scheduled_[0].delay, kDefaultAutosaveDelay);
  scheduled_[0].task();
  EXPECT_EQ(file_text("auto.json"), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  ok("set", r + R"(,"key":"c","value":3})");
  ASSERT_EQ(scheduled_.size(), 2u) << "a change after the save needs another";

  // Closing the store writes what the timer has not written yet.
  ASSERT_TRUE(resources_->close(static_cast<ResourceId>(std::stoul(r.substr(7)))));
  EXPECT_EQ(file_text("auto.json"), "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}");
  EXPECT_EQ(ok("get_store", R"({"path":"auto.json"})"), "null");
  EXPECT_EQ(err("get", r + R"(,"key":"a"})"), "resource id " + r.substr(7) + " is invalid");

  const std::string delayed =
      R"({"rid":)" + ok("load", R"({"path":"later.json","options":{"autoSave":2500}})");
  ok("set", delayed + R"(,"key":"a","value":1})");
  ASSERT_EQ(scheduled_.size(), 3u);
  EXPECT_EQ(scheduled_[2].delay, std::chrono::milliseconds(2500));
  // The application ends before the timer: the change is written all the same.
  plugin_.reset();
  EXPECT_EQ(file_text("later.json"), "{\n  \"a\": 1\n}");
  restart();
  EXPECT_EQ(
      err("load", R"({"path":"x.json","options":{"autoSave":-1}})"),
      "invalid args `options` for command `plugin:store|load`: autoSave must be a flag or a delay of 0 to "
      "60000 ms, not integer `-1`");
}

TEST_F(StoreTest, ADamagedFileIsReportedAndNeverReplaced) {
  for (const std::string& damaged : {std::string("{\"a\": 1,"), std::string(""), std::string("[1, 2]"),
                                     std::string("{\"a\": 1} trailing")}) {
    ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "broken.json", damaged));
    const std::string text = err("load", R"({"path":"broken.json"})");
    EXPECT_EQ(text.rfind("the store " + (dir_.path() / "broken.json").string() + " is damaged (", 0), 0u)
        << text;
    EXPECT_TRUE(text.ends_with("); it is left as it is")) << text;
    EXPECT_EQ(file_text("broken.json"), damaged);
  }
  // A store that loaded keeps its values when the file breaks under it.
  ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "good.json", R"({"k": "v"})"));
  const std::string r = R"({"rid":)" + ok("load", R"({"path":"good.json","options":{"autoSave":false}})");
  ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "good.json", "{oops"));
  EXPECT_NE(err("reload", r + "}").find("is damaged"), std::string::npos);
  EXPECT_EQ(ok("get", r + R"(,"key":"k"})"), R"(["v",true])");
}

TEST_F(StoreTest, AStoreSurvivesATornWrite) {
  // A writer killed in the middle of a save leaves its temporary file
  // behind and the store file whole: the old content or the new. The next
  // open clears what it left.
  auto store = KvStore::open(place("torn.json"), wire::Json::object());
  ASSERT_TRUE(store);
  const std::string big(64 * 1024, 'x');
  (*store)->set("v", 0);
  ASSERT_TRUE((*store)->save());
  const auto temporaries = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      count += entry.path().filename().string().starts_with(".torn.json.tmp-") ? 1 : 0;
    }
    return count;
  };
  int left_behind = 0;
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i) {
        (*store)->set("v", i);
        (*store)->set("pad", big);
        (void)(*store)->save();
      }
    }
    // At a different moment each round; from the fifth on, as soon as a
    // save is under way.
    ::usleep(static_cast<useconds_t>(2000 + round * 900));
    for (int wait = 0; round >= 5 && wait < 20000 && temporaries() == 0; ++wait) ::usleep(100);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    left_behind += temporaries();
    restart();
    const std::string reply = ok("load", R"({"path":"torn.json"})");
    ASSERT_NE(reply, "<error>") << "round " << round;
    EXPECT_EQ(temporaries(), 0) << "round " << round;
    const std::string r = R"({"rid":)" + reply;
    EXPECT_EQ(ok("has", r + R"(,"key":"v"})"), "true");
  }
  EXPECT_GT(left_behind, 0) << "no kill landed in the middle of a save";
  // An old temporary file next to the store changes nothing.
  ASSERT_TRUE(platform::write_file_atomically(dir_.path() / ".torn.json.tmp-1-0", "{\"half"));
  restart();
  EXPECT_NE(ok("load", R"({"path":"torn.json"})"), "<error>");
}

TEST_F(StoreTest, NamesStayBelowTheDataFolder) {
  for (const char* name :
       {"", "/etc/passwd", "../outside.json", "a/../../b.json", "dir/", ".", "a/\\u0000b"}) {
    const std::string text = err("load", std::string(R"({"path":")") + name + "\"}");
    EXPECT_EQ(text.rfind("the store name `", 0), 0u) << name << ": " << text;
  }
  EXPECT_EQ(store_place("/data", "a/./b.json")->file(), std::filesystem::path("/data/a/b.json"));
  EXPECT_EQ(
      err("load", R"({"path":5})"),
      "invalid args `path` for command `plugin:store|load`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err("get", R"({"rid":99,"key":"a"})"), "resource id 99 is invalid");
  EXPECT_EQ(
      err("get", R"({"key":"a"})"),
      "invalid args `rid` for command `plugin:store|get`: command plugin:store|get missing required key rid");
  EXPECT_EQ(err("fly", "{}"), "Command plugin:store|fly not found");
}

TEST_F(StoreTest, AStoreNeverGoesThroughALink) {
  TempFolder outside;
  namespace fs = std::filesystem;
  ASSERT_TRUE(platform::write_file_atomically(outside.path() / "target.json", R"({"secret": 1})"));
  fs::create_directory_symlink(outside.path(), dir_.path() / "sub");
  fs::create_symlink(outside.path() / "target.json", dir_.path() / "file.json");
  fs::create_directory(dir_.path() / "deep");
  fs::create_directory_symlink(outside.path(), dir_.path() / "deep" / "in");
  const auto through = [](std::string_view name, std::string_view link) {
    return fmt::format(
        "forbidden path: the store name `{}` goes through a link (`{}`), which may lead out of the program's "
        "data folder",
        name, link);
  };
  EXPECT_EQ(err("load", R"({"path":"sub/escape.json"})"), through("sub/escape.json", "sub"));
  EXPECT_EQ(err("load", R"({"path":"sub/target.json"})"), through("sub/target.json", "sub"));
  EXPECT_EQ(err("load", R"({"path":"file.json"})"), through("file.json", "file.json"));
  EXPECT_EQ(err("load", R"({"path":"./deep//in/x.json"})"), through("deep/in/x.json", "deep/in"));

  // A folder that becomes a link after the load is refused at the save.
  const std::string r = R"({"rid":)" + ok("load", R"({"path":"moved/s.json","options":{"autoSave":false}})");
  ok("set", r + R"(,"key":"a","value":1})");
  fs::create_directory_symlink(outside.path(), dir_.path() / "moved");
  EXPECT_EQ(err("save", r + "}"), through("moved/s.json", "moved"));
  fs::remove(dir_.path() / "moved");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(outside.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"target.json"}) << "nothing was written outside";
  EXPECT_EQ(platform::read_whole_file(outside.path() / "target.json", 100).value_or(""), R"({"secret": 1})");

  // Once the link is gone, the save makes the folder (the user's only) and
  // writes the file (the user's only).
  const mode_t umask_before = ::umask(022);
  EXPECT_EQ(ok("save", r + "}"), "null");
  ::umask(umask_before);
  EXPECT_EQ(file_text("moved/s.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(fs::status(dir_.path() / "moved").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_.path() / "moved" / "s.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, ASaveThatCannotWriteSaysSoAndKeepsTheChanges) {
  const std::string r =
      R"({"rid":)" + ok("load", R"({"path":"blocked/s.json","options":{"autoSave":false}})");
  // A file now stands where the store's folder is to be made.
  ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "blocked", "a file"));
  ok("set", r + R"(,"key":"a","value":1})");
  const std::string text = err("save", r + "}");
  EXPECT_NE(text.find("save the store "), std::string::npos) << text;
  EXPECT_NE(text.find("Not a directory (os error 20)"), std::string::npos) << text;
  std::filesystem::remove(dir_.path() / "blocked");
  auto store = resources_->get<KvStore>(static_cast<ResourceId>(std::stoul(r.substr(7))));
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->dirty()) << "the change is still to be saved";
  EXPECT_EQ(ok("save", r + "}"), "null");
  EXPECT_EQ(file_text("blocked/s.json"), "{\n  \"a\": 1\n}");
}

// A writer that holds every save at the disk until the test opens the
// gate; then it writes the file, or (`to_disk` false) only keeps the text.
class HeldWriter {
 public:
  explicit HeldWriter(bool to_disk = true) : to_disk_(to_disk) {}
  KvStore::Writer writer() {
    return [this](int folder, const std::string& name,
                  std::string_view text) -> std::expected<void, std::string> {
      std::unique_lock hold(mutex_);
      texts_.emplace_back(text);
      changed_.notify_all();
      changed_.wait(hold, [&] { return open_; });
      if (!to_disk_) return {};
      return platform::write_file_atomically_at(folder, name, name, text);
    };
  }
  // Waits (bounded) until `n` saves have reached the disk.
  bool reached(std::size_t n) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return texts_.size() >= n; });
  }
  void open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> texts() {
    std::lock_guard hold(mutex_);
    return texts_;
  }

 private:
  bool to_disk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> texts_;
};

// Runs `work` on another thread; true when it ended within the bound (a
// call that waits for the held save does not).
bool ends_soon(std::function<void()> work) {
  auto done = std::async(std::launch::async, std::move(work));
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST_F(StoreTest, ASaveAtTheDiskHoldsNoCallUp) {
  HeldWriter disk;
  auto opened = KvStore::open(place("big.json"), wire::Json::object(), disk.writer());
  ASSERT_TRUE(opened);
  const std::shared_ptr<KvStore> store = *opened;
  for (int i = 0; i < 1000; ++i) store->set("k" + std::to_string(i), i);
  auto saving = std::async(std::launch::async, [&] { return store->save(); });
  ASSERT_TRUE(disk.reached(1));

  // Every call of the event loop goes on while the save waits for the disk.
  EXPECT_TRUE(ends_soon([&] {
    store->set("k1", "changed");
    store->set("new", true);
    EXPECT_TRUE(store->erase("k2"));
    EXPECT_EQ(store->get("k1"), wire::Json("changed"));
    EXPECT_EQ(store->get("k3"), wire::Json(3));
    EXPECT_FALSE(store->has("k2"));
    EXPECT_EQ(store->size(), 1000u);
    EXPECT_EQ(store->entries().size(), 1000u);
  }));
  // Saves asked for meanwhile wait, and all ride on one more write.
  // They must all have asked before the disk lets the first one go: on a
  // loaded machine a thread can start late, and one that asks after the
  // second save began rightly writes again.
  std::vector<std::future<std::expected<void, std::string>>> waiting;
  std::latch asked(4);
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      asked.count_down();
      return store->save();
    }));
  }
  asked.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  disk.open();
  ASSERT_TRUE(saving.get());
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  const auto texts = disk.texts();
  ASSERT_EQ(texts.size(), 2u) << "the saves that waited were not joined into one";
  // The first wrote the values as they were when it began, the second the
  // changes made while the first was at the disk.
  EXPECT_NE(texts[0].find("\"k1\": 1,"), std::string::npos);
  EXPECT_EQ(texts[0].find("\"new\""), std::string::npos);
  EXPECT_NE(texts[1].find("\"k1\": \"changed\","), std::string::npos);
  EXPECT_EQ(texts[1].find("\"k2\""), std::string::npos);
  EXPECT_EQ(file_text("big.json"), texts[1]);
  EXPECT_FALSE(store->dirty());
}

TEST_F(StoreTest, AClearOrResetWhileASaveIsAtTheDiskWins) {
  for (const std::string step : {"clear", "reset"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "s.json", R"({"file": 1})"));
    HeldWriter disk;
    auto opened = KvStore::open(place("s.json"), wire::Json::object({{"default", 0}}), disk.writer());
    ASSERT_TRUE(opened);
    const std::shared_ptr<KvStore> store = *opened;
    store->set("a", 1);
    auto saving = std::async(std::launch::async, [&] { return store->save(); });
    ASSERT_TRUE(disk.reached(1));
    if (step == "clear") store->clear();
    if (step == "reset") store->reset();
    disk.open();
    ASSERT_TRUE(saving.get());
    EXPECT_EQ(wire::dump_json(store->snapshot()), step == "clear" ? "{}" : R"({"default":0})")
        << "the save put back what was there before";
    EXPECT_TRUE(store->dirty());
    ASSERT_TRUE(store->save());
    EXPECT_EQ(file_text("s.json"), step == "clear" ? "{}" : "{\n  \"default\": 0\n}");
  }
}

TEST_F(StoreTest, TheLayersReadAsOneStoreThroughAnyChangesAndSaves) {
  // Random changes against a plain map, with saves between them: some at
  // once, some held at the disk while more changes come.
  std::mt19937 random(7);
  HeldWriter disk(false);
  disk.open();
  auto opened = KvStore::open(place("layers.json"), wire::Json::object({{"k1", "default"}}), disk.writer());
  ASSERT_TRUE(opened);
  const std::shared_ptr<KvStore> store = *opened;
  std::map<std::string, wire::Json> model = {{"k1", "default"}};
  std::future<std::expected<void, std::string>> saving;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = "k" + std::to_string(random() % 40);
    switch (random() % 20) {
      case 0:
        store->clear();
        model.clear();
        break;
      case 1:
        store->reset();
        model = {{"k1", "default"}};
        break;
      case 2:
      case 3:
        if (saving.valid()) {
          ASSERT_TRUE(saving.get());
        }
        saving = std::async(std::launch::async, [&] { return store->save(); });
        if (step % 2 == 0) {
          ASSERT_TRUE(saving.get());
        }
        break;
      case 4:
      case 5:
      case 6:
      case 7:
        EXPECT_EQ(store->erase(key), model.erase(key) == 1) << step;
        break;
      default:
        store->set(key, step);
        model[key] = step;
    }
    ASSERT_EQ(store->size(), model.size()) << "step " << step;
    ASSERT_EQ(store->has(key), model.contains(key)) << "step " << step;
    if (step % 50 == 0) {
      wire::Json all = wire::Json::object();
      for (const auto& [k, v] : model) all[k] = v;
      ASSERT_EQ(store->snapshot(), all) << "step " << step;
    }
  }
  if (saving.valid()) {
    ASSERT_TRUE(saving.get());
  }
  store->set("last", true);
  model["last"] = true;
  ASSERT_TRUE(store->save());
  wire::Json all = wire::Json::object();
  for (const auto& [k, v] : model) all[k] = v;
  EXPECT_EQ(wire::parse_json(disk.texts().back()).value_or(nullptr), all);
}

TEST_F(StoreTest, AFailedWriteKeepsTheChangesToSave) {
  bool fail = true;
  auto opened = KvStore::open(
      place("f.json"), wire::Json::object(),
      [&](int folder, const std::string& name, std::string_view text) -> std::expected<void, std::string> {
        if (fail) return std::unexpected(std::string("write: disk full"));
        return platform::write_file_atomically_at(folder, name, name, text);
      });
  ASSERT_TRUE(opened);
  const std::shared_ptr<KvStore> store = *opened;
  store->set("a", 1);
  EXPECT_EQ(store->save().error(), "save the store: write: disk full");
  EXPECT_TRUE(store->dirty());
  EXPECT_EQ(store->get("a"), wire::Json(1));
  fail = false;
  ASSERT_TRUE(store->run_autosave());
  EXPECT_EQ(file_text("f.json"), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(store->dirty());
}

// Values of every shape a store file holds: nested, empty, escaped, not ASCII.
wire::Json shaped_value(int n) {
  switch (n % 5) {
    case 0:
      return n;
    case 1:
      return "line\n\"quoted\" \u00fcber\t" + std::to_string(n);
    case 2:
      return wire::Json::object(
          {{"id", n}, {"tags", wire::Json::array({"a", "b"})}, {"none", wire::Json::object()}});
    case 3:
      return wire::Json::array({n, nullptr, wire::Json::array(), 1.5});
    default:
      return n % 2 == 0;
  }
}

wire::Json object_of(const std::map<std::string, wire::Json>& model) {
  wire::Json all = wire::Json::object();
  for (const auto& [k, v] : model) all[k] = v;
  return all;
}

TEST_F(StoreTest, ABigStoreWritesItsWholeTextThroughAnyChanges) {
  // Thousands of keys, changed at random, in bursts that crowd one stretch
  // of keys and runs of deletions that empty one, with a clear and a reset
  // between: every file is the pretty text of the values a plain map holds.
  std::mt19937 random(11);
  HeldWriter disk(false);
  disk.open();
  std::map<std::string, wire::Json> model = {{"a-default", "d"}};
  for (int i = 0; i < 3000; ++i) model[fmt::format("k{:05}", 2 * i)] = shaped_value(i);
  auto stored = model;
  stored.erase("a-default");
  wire::Json file = object_of(stored);
  ASSERT_TRUE(platform::write_file_atomically(dir_.path() / "big.json", wire::dump_json(file)));
  auto opened = KvStore::open(place("big.json"), wire::Json::object({{"a-default", "d"}}), disk.writer());
  ASSERT_TRUE(opened);
  const std::shared_ptr<KvStore> store = *opened;
  const auto check = [&](int step) {
    ASSERT_TRUE(store->save()) << step;
    const wire::Json all = object_of(model);
    ASSERT_EQ(disk.texts().back(), wire::dump_json(all, wire::Layout::pretty)) << "step " << step;
    ASSERT_EQ(store->size(), model.size()) << "step " << step;
    for (int probe = 0; probe < 50; ++probe) {
      const std::string key = fmt::format("k{:05}", random() % 6100);
      const auto it = model.find(key);
      ASSERT_EQ(store->get(key), it == model.end() ? std::nullopt : std::optional(it->second)) << key;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string key = fmt::format("k{:05}", random() % 6100);
    if (step == 1500) {
      store->clear();
      model.clear();
    } else if (step == 2200) {
      store->reset();
      model = {{"a-default", "d"}};
    } else if (step % 400 == 7) {
      // 600 new keys in one narrow stretch.
      for (int i = 0; i < 600; ++i) {
        const std::string crowded = fmt::format("k01000-{:03}", i);
        store->set(crowded, i);
        model[crowded] = i;
      }
    } else if (step % 400 == 207) {
      // 400 keys in a row gone.
      const int from = static_cast<int>(random() % 5000);
      for (int i = from; i < from + 400; ++i) {
        const std::string gone = fmt::format("k{:05}", i);
        EXPECT_EQ(store->erase(gone), model.erase(gone) == 1) << gone;
      }
    } else if (random() % 4 == 0) {
      EXPECT_EQ(store->erase(key), model.erase(key) == 1) << step;
    } else {
      store->set(key, shaped_value(step));
      model[key] = shaped_value(step);
    }
    if (step % 60 == 0 || step == 1500 || step == 2200) check(step);
  }
  check(3000);
  // The held writer kept the texts only: reloading reads the first file over
  // the defaults again.
  ASSERT_TRUE(store->reload());
  file["a-default"] = "d";
  EXPECT_EQ(store->snapshot(), file);
}

TEST_F(StoreTest, SetsDuringSavesLandInEveryFileInTheirOrder) {
  // The loop sets one key a step (new keys spread over the store, and old
  // ones again) while two pool threads keep saving: each file holds exactly
  // the steps up to some point, each file reaches at least as far as the
  // one before it, and the last holds them all.
  constexpr int kOld = 1000;
  constexpr int kSteps = 6000;
  const auto new_key = [](int step) { return fmt::format("n{:05}", (step / 2 * 7919) % (kSteps / 2)); };
  const auto old_key = [](int step) { return fmt::format("old{:04}", step / 2 % kOld); };
  std::mutex mutex;
  std::vector<std::string> texts;
  auto opened = KvStore::open(place("order.json"), wire::Json::object(),
                              [&](int folder, const std::string& name, std::string_view text) {
                                {
                                  std::lock_guard hold(mutex);
                                  texts.emplace_back(text);
                                }
                                return platform::write_file_atomically_at(folder, name, name, text);
                              });
  ASSERT_TRUE(opened);
  const std::shared_ptr<KvStore> store = *opened;
  for (int i = 0; i < kOld; ++i) store->set(fmt::format("old{:04}", i), -1);
  ASSERT_TRUE(store->save());

  std::atomic<bool> done = false;
  std::atomic<int> failed = 0;
  const auto saver = [&] {
    while (!done) {
      if (!store->save()) ++failed;
    }
  };
  std::thread first(saver);
  std::thread second(saver);
  const auto written = [&] {
    std::lock_guard hold(mutex);
    return texts.size();
  };
  for (int step = 0; step < kSteps; ++step) {
    store->set(step % 2 == 0 ? new_key(step) : old_key(step), step);
    if (step % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (step % 1000 == 999) {
      // A save writes in the middle however late the pool threads run.
      const std::size_t so_far = written();
      for (int wait = 0; wait < 10'000 && written() < so_far + 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  done = true;
  first.join();
  second.join();
  ASSERT_TRUE(store->save());
  EXPECT_EQ(failed, 0);

  // The steps a file holds: one more than the highest it shows.
  int before = 0;
  int between = 0;
  std::lock_guard hold(mutex);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    SCOPED_TRACE(n);
    const auto parsed = wire::parse_json(texts[n]);
    ASSERT_TRUE(parsed && parsed->is_object());
    ASSERT_EQ(texts[n], wire::dump_json(*parsed, wire::Layout::pretty));
    int steps = 0;
    for (const wire::JsonMember& member : parsed->members()) {
      steps = std::max(steps, static_cast<int>(member.value().as_i64()) + 1);
    }
    wire::Json expected = wire::Json::object();
    for (int i = 0; i < kOld; ++i) expected[fmt::format("old{:04}", i)] = -1;
    for (int step = 0; step < steps; ++step) expected[step % 2 == 0 ? new_key(step) : old_key(step)] = step;
    ASSERT_EQ(*parsed, expected) << "a file that shows step " << steps - 1 << " lacks one before it";
    ASSERT_GE(steps, before) << "a save wrote older values than the one before it";
    before = steps;
    if (steps > 0 && steps < kSteps) ++between;
  }
  EXPECT_EQ(before, kSteps);
  EXPECT_GE(between, 5) << "too few saves wrote while the steps went on";
  EXPECT_EQ(file_text("order.json"), texts.back());
}

}  // namespace
}  // namespace quorlane::framework::plugins
