// Snapshot records: reading, listing, ordering, pruning, and the save and
// restore over a scripted monitor.
#include <gtest/gtest.h>

#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/snapshots.hpp"
#include "mobile_fixture.hpp"
#include "support/stale_temporary.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using platform::testing::write_text;
using testing::FakeMonitor;
using testing::HostFixture;
using Strings = std::vector<std::string>;

// The id goes into the JSON unescaped, so callers must pass ids free of quotes and backslashes.
// The doubled braces are fmt's way of printing a single one.
std::string record(const std::string& id, std::int64_t created) {
  return fmt::format(
      R"({{"id":"{}","kind":"manual","createdAt":{},"sizeMb":0,"runtimeVersion":"1.0.0","profileId":"p"}})",
      id, created);
}

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
Strings ids(const std::vector<SnapshotInfoWire>& list) {
  Strings out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(SnapshotRecords, OnlyWholeValidRecordsAreRead) {
  const std::string valid = record("a", 5);
  struct Case {
    std::string text;
    bool accepted;
  };
  // The accepted texts show what the reader tolerates: trailing white space, the array form with
  // its six values in member order, a negative createdAt, empty strings and an unknown member.
  // Refused are a missing or repeated member, a number written as 12.0 or 1e3 even though its
  // value is whole, a negative or null size, a second value after the record, an array of five or
  // seven, and empty text.
  for (
      const Case& c : {
          Case{valid, true},
          Case{valid + " \n\r\t", true},
          Case{R"(["a","manual",-5,0,"1.0.0","p"])", true},
          Case{
              R"({"id":"a","kind":"","createdAt":1,"sizeMb":2,"runtimeVersion":"","profileId":"","x":{"y":[1]}})",
              true},
          Case{R"({"id":"a","kind":"k","createdAt":1,"sizeMb":2,"runtimeVersion":"v"})", false},
          Case{
              R"({"id":"a","id":"b","kind":"k","createdAt":1,"sizeMb":2,"runtimeVersion":"v","profileId":"p"})",
              false},
          Case{R"({"id":"a","kind":"k","createdAt":12.0,"sizeMb":2,"runtimeVersion":"v","profileId":"p"})",
               false},
          Case{R"({"id":"a","kind":"k","createdAt":1e3,"sizeMb":2,"runtimeVersion":"v","profileId":"p"})",
               false},
          Case{R"({"id":"a","kind":"k","createdAt":1,"sizeMb":-1,"runtimeVersion":"v","profileId":"p"})",
               false},
          Case{R"({"id":"a","kind":"k","createdAt":1,"sizeMb":null,"runtimeVersion":"v","profileId":"p"})",
               false},
          Case{valid + " {}", false},
          Case{R"(["a","manual",1,0,"1.0.0"])", false},
          Case{R"(["a","manual",1,0,"1.0.0","p","x"])", false},
          Case{"", false},
      }) {
    EXPECT_EQ(deserialize_snapshot_info(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(SnapshotList, SkipsWhatIsNoRecordAndPutsTheNewestFirst) {
  HostFixture f;
  MobileHost& host = f.build();
  EXPECT_TRUE(list_runtime_snapshots(host).empty());
  fs::remove_all(host.paths.snapshots_dir);
  EXPECT_TRUE(list_runtime_snapshots(host).empty()) << "a missing folder lists nothing";

  const fs::path dir = host.paths.snapshots_dir;
  // Only a, later and middle may be listed. b.json lacks profileId, c.txt and D.JSON have the
  // wrong extension (case counts), .json is a bare dot name, which std::filesystem treats as
  // having no extension, and e.json is a folder. The records in c.txt, D.JSON and .json carry time
  // 400, later than every valid one, so accepting one by mistake would put it at the front of the
  // list.
  write_text(dir / "a.json", record("a", 100));
  write_text(dir / "b.json", R"({"id":"b","kind":"k","createdAt":1,"sizeMb":2,"runtimeVersion":"v"})");
  write_text(dir / "c.txt", record("c", 400));
  write_text(dir / "D.JSON", record("D", 400));
  write_text(dir / ".json", record("dot", 400));
  fs::create_directories(dir / "e.json");
  write_text(dir / "later.json", record("later", 300));
  write_text(dir / "middle.json", record("middle", 200));
  EXPECT_EQ(ids(list_runtime_snapshots(host)), (Strings{"later", "middle", "a"}));

  // x and z share time 7 and y has 9, so y moves to the front while x must stay ahead of z. An
  // unstable sort could swap those two.
  std::vector<SnapshotInfoWire> same = {
      {"x", "", 7, 0, "", ""}, {"y", "", 9, 0, "", ""}, {"z", "", 7, 0, "", ""}};
  sort_snapshots_newest_first(same);
  EXPECT_EQ(ids(same), (Strings{"y", "x", "z"})) << "equal times keep their order";
}

TEST(SnapshotPrune, KeepsTheNewestAndDeletesOnlyInsideTheFolder) {
  HostFixture f;
  MobileHost& host = f.build();
  const fs::path dir = host.paths.snapshots_dir;
  // s1 is the oldest at time 1 and s5 the newest at time 5.
  for (int i = 1; i <= 5; ++i) write_text(dir / fmt::format("s{}.json", i), record(fmt::format("s{}", i), i));
  // A record naming a path outside the folder, and one that is only a
  // monitor word away from another command.
  write_text(f.base / "mobile/victim.json", "keep me");
  // Times 0 and -1 make these two older than every s record, so by age alone they would be among
  // the first to be pruned.
  write_text(dir / "evil.json", record("../../victim", 0));
  write_text(dir / "spaced.json", record("s1 quit", -1));

  // Seven records are under the limit of 10, so nothing may go.
  prune_runtime_snapshots(host, 10);
  EXPECT_EQ(list_runtime_snapshots(host).size(), 7u);

  {
    // Lives only in this block, so that the prune after it finds no monitor. Each deletion is
    // answered with an error text.
    FakeMonitor monitor(host.paths.qmp_socket, [](const std::string&) {
      return Strings{R"({"return": "Error: Snapshot 's2' does not exist in one or more devices\r\n"})"};
    });
    // With no policy given, the newest three stay. That leaves s2, s1 and the two odd ids as
    // candidates.
    mobile_runtime_snapshot_prune(host, std::nullopt);
    // s2 and s1 lose their records although the monitor reported an error for both. The two odd
    // ids keep theirs, since neither a file path nor a monitor command may be built from them.
    EXPECT_EQ(ids(list_runtime_snapshots(host)), (Strings{"s5", "s4", "s3", "../../victim", "s1 quit"}));
    EXPECT_TRUE(fs::exists(f.base / "mobile/victim.json"));
    EXPECT_EQ(monitor.connections(), 1) << "one connection for the whole prune";
    // The absence of a delvm for either odd id matters as much as the two that are here: "s1 quit"
    // would otherwise reach the monitor's command line.
    EXPECT_EQ(monitor.requests(),
              (Strings{R"({"execute":"qmp_capabilities"})",
                       R"({"arguments":{"command-line":"delvm s2"},"execute":"human-monitor-command"})",
                       R"({"arguments":{"command-line":"delvm s1"},"execute":"human-monitor-command"})"}))
        << "a failed delvm does not stop the prune";
  }

  // Without a monitor the records still go; keep 0 takes every one.
  mobile_runtime_snapshot_prune(host, PrunePolicy{0});
  // s5, s4 and s3 are gone, while the ids that are refused stay listed even when nothing is to be
  // kept.
  EXPECT_EQ(ids(list_runtime_snapshots(host)), (Strings{"../../victim", "s1 quit"}));
}

TEST(SnapshotSave, TakesRecordsAndAnnouncesTheSnapshot) {
  HostFixture f;
  f.install_components();
  MobileHost& host = f.build();
  // The detail is set so that the check for an empty one further down proves that a successful
  // save clears it.
  set_runtime_state(host, RuntimeState::running, "kept?");
  f.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000)));
  // Moving the clock while the command is being answered separates the two time readings: the id
  // is built from 1000, before the command, and createdAt is 1000 + 250 = 1250. The STOP event
  // ahead of the reply checks that the client passes over events while waiting for its answer.
  FakeMonitor monitor(host.paths.qmp_socket, [&](const std::string&) {
    f.clock.advance(std::chrono::milliseconds(250));
    return Strings{R"({"timestamp": {"seconds": 1}, "event": "STOP"})", R"({"return": ""})"};
  });

  const auto saved = save_runtime_snapshot(host, "pre-game_1.0");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->id, "snap-pre-game_1.0-1000");
  EXPECT_EQ(saved->created_at, 1250) << "read after the monitor answered";
  EXPECT_EQ(saved->runtime_version, "1.0.0");
  EXPECT_EQ(saved->profile_id, "balanced");
  EXPECT_EQ(f.state_name(), "running");
  EXPECT_EQ(host.state.lock()->detail, std::nullopt);
  // Compares the exact bytes, so the member order, the two-space indent and the missing final
  // newline are all fixed here.
  EXPECT_EQ(
      platform::testing::read_text(host.paths.snapshots_dir / "snap-pre-game_1.0-1000.json"),
      "{\n  \"id\": \"snap-pre-game_1.0-1000\",\n  \"kind\": \"pre-game_1.0\",\n  \"createdAt\": 1250,\n"
      "  \"sizeMb\": 0,\n  \"runtimeVersion\": \"1.0.0\",\n  \"profileId\": \"balanced\"\n}");
  EXPECT_EQ(
      monitor.requests().back(),
      R"({"arguments":{"command-line":"savevm snap-pre-game_1.0-1000"},"execute":"human-monitor-command"})");
  // The event's ts equals the record's createdAt, and the payload is the whole record as an
  // object.
  EXPECT_NE(f.events().back().find(
                R"("kind":"snapshot.created","severity":"info","ts":1250,"state":"running",)"
                R"("detail":null,"payload":{"id":"snap-pre-game_1.0-1000","kind":"pre-game_1.0",)"
                R"("createdAt":1250,"sizeMb":0,"runtimeVersion":"1.0.0","profileId":"balanced"}})"),
            std::string::npos);
  EXPECT_EQ(host.state.lock()->logs.newest(1).at(0).message, "snapshot saved id=snap-pre-game_1.0-1000");
  EXPECT_EQ(ids(list_runtime_snapshots(host)), (Strings{"snap-pre-game_1.0-1000"}));

  // An empty kind is a kind. What a save killed in the middle left goes
  // with the next save.
  const fs::path stale =
      quorlane::testing::plant_stale_temporary(host.paths.snapshots_dir / "snap-killed-1.json");
  ASSERT_TRUE(save_runtime_snapshot(host, "").has_value());
  EXPECT_FALSE(fs::exists(stale));
}

TEST(SnapshotSave, RefusalsAndFailuresLeaveTheStateAsItWas) {
  HostFixture f;
  f.install_components();
  MobileHost& host = f.build();
  // No monitor is listening yet, so getting the kind error rather than a connect error shows that
  // the kind is checked first. The last entry is a non-ASCII letter in UTF-8.
  for (const char* kind : {"a/b", "a\\b", "a:b", "a b", "x;quit", "\xc3\xa9"}) {
    const auto refused = save_runtime_snapshot(host, kind);
    ASSERT_FALSE(refused.has_value()) << kind;
    EXPECT_TRUE(refused.error().starts_with("invalid snapshot kind")) << refused.error();
  }
  // A valid kind gets as far as connecting, and the socket file does not exist.
  EXPECT_EQ(save_runtime_snapshot(host, "manual"),
            std::unexpected(std::string("qmp connect: No such file or directory (os error 2)")));
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_TRUE(f.events().empty());

  // The monitor reports a failed human command inside an ordinary "return", so success has to be
  // judged from the text and not from the reply's form.
  FakeMonitor monitor(host.paths.qmp_socket, [](const std::string& request) {
    if (request.find("savevm") != std::string::npos) {
      return Strings{
          R"({"return": "Error: Device 'virtio0' is writable but does not support snapshots\r\n"})"};
    }
    return Strings{R"({"return": "Error: Snapshot 'nope' does not exist in one or more devices\r\n"})"};
  });
  // The monitor's text is passed on with its trailing line break removed.
  EXPECT_EQ(save_runtime_snapshot(host, "manual"),
            std::unexpected(std::string(
                "qmp monitor: Error: Device 'virtio0' is writable but does not support snapshots")));
  EXPECT_EQ(f.state_name(), "installed");
  // A savevm that failed must leave no record behind.
  EXPECT_TRUE(list_runtime_snapshots(host).empty());
  EXPECT_EQ(restore_runtime_snapshot(host, "nope"),
            std::unexpected(
                std::string("qmp monitor: Error: Snapshot 'nope' does not exist in one or more devices")));
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_TRUE(restore_runtime_snapshot(host, "../x").error().starts_with("invalid snapshot id"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(host.state.lock()->logs.size(), 0u) << "failures write no log line";
}

TEST(SnapshotSave, AnIdThatCannotBeAFileNameIsRefusedBeforeTheMonitor) {
  HostFixture f;
  f.install_components();
  MobileHost& host = f.build();
  FakeMonitor monitor(host.paths.qmp_socket, [](const std::string&) { return Strings{R"({"return": ""})"}; });
  // A real clock's milliseconds: 13 digits.
  f.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  // The fixed part, "snap--" and 13 digits, takes 19 characters. With a limit of 200 that leaves
  // 181 for the kind.
  const std::size_t fits = kMaxSnapshotId - std::string("snap--1700000000000").size();

  const auto saved = save_runtime_snapshot(host, std::string(fits, 'k'));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->id.size(), kMaxSnapshotId);
  EXPECT_EQ(ids(list_runtime_snapshots(host)), (Strings{saved->id})) << "its record is written and listed";

  // Taken after the successful save, so that any request made by the two refused calls below would
  // show as a difference.
  const std::size_t asked = monitor.requests().size();
  f.sink->clear();
  // 182 characters of kind would make an id of 201, one over the limit.
  const std::string longer(fits + 1, 'k');
  EXPECT_EQ(save_runtime_snapshot(host, longer),
            std::unexpected("invalid snapshot kind \"" + longer +
                            "\": a snapshot id holds at most 200 characters"));
  // The first 20 characters are exactly the fixed prefix, with its trailing space.
  EXPECT_EQ(restore_runtime_snapshot(host, std::string(kMaxSnapshotId + 1, 'k')).error().substr(0, 20),
            "invalid snapshot id ");
  EXPECT_EQ(monitor.requests().size(), asked) << "QEMU was asked nothing";
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_TRUE(f.events().empty());
}

TEST(SnapshotRestore, EndsRunningWithTheIdAsPayload) {
  HostFixture f;
  MobileHost& host = f.build();
  FakeMonitor monitor(host.paths.qmp_socket, [](const std::string&) { return Strings{R"({"return": ""})"}; });
  // No record with this id exists: restoring depends on the monitor's answer, not on the records
  // folder.
  ASSERT_TRUE(restore_runtime_snapshot(host, "unknown-to-the-records").has_value());
  EXPECT_EQ(f.state_name(), "running");
  EXPECT_NE(f.events().back().find(R"("kind":"snapshot.restored","severity":"info")"), std::string::npos);
  // The payload is the bare id as a JSON string, unlike the record object that a save announces.
  EXPECT_NE(f.events().back().find(R"("detail":null,"payload":"unknown-to-the-records"})"),
            std::string::npos);
  EXPECT_EQ(host.state.lock()->logs.newest(1).at(0).message, "snapshot restored id=unknown-to-the-records");
}

}  // namespace
}  // namespace quorlane::mobile
