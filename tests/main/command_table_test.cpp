// The command table as data: its names, kinds and the dispatcher's lookup.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <string>

#include "context/permission_manifests.hpp"
#include "main/bridge_harness.hpp"
#include "main/command_table.hpp"
#include "framework/app_core.hpp"
#include "mobile/mobile_fixture.hpp"

namespace quorlane::main_app {
namespace {

TEST(CommandTable, HoldsExactlyTheOwnCommandsOfThePermissionCatalogue) {
  std::set<std::string_view> table, catalogue;
  for (const auto& row : command_table()) EXPECT_TRUE(table.insert(row.name).second) << row.name;
  for (auto name : context::own_commands()) catalogue.insert(name);
  EXPECT_EQ(table, catalogue);
  EXPECT_EQ(table.size(), 81u);
}

TEST(CommandTable, TheFourteenAsynchronousCommands) {
  std::set<std::string_view> async;
  for (const auto& row : command_table()) {
    if (row.kind == CommandKind::async) async.insert(row.name);
  }
  EXPECT_EQ(async, (std::set<std::string_view>{
                       "start_replay_buffer", "stop_replay_buffer", "save_instant_replay", "start_recording",
                       "stop_recording", "capture_screenshot", "mobile_runtime_install", "mobile_runtime_update",
                       "mobile_assets_install", "mobile_assets_verify", "mobile_assets_repair",
                       "mobile_assets_check_update", "mobile_diagnostics_reset", "mobile_diagnostics_repair"}));
}

TEST(CommandTable, LookupIsExactAndBoundedByLength) {
  for (const auto& row : command_table()) EXPECT_EQ(find_command(row.name), &row) << row.name;
  const std::string misses[] = {"",
                                "quit_ap",
                                "QUIT_APP",
                                "quit_app ",
                                "quit_apq",
                                "watchdog_ponG",
                                "mobile_runtime_snapshot_restorex",
                                std::string("quit_app\0", 9),
                                "providers_extract_ico"};
  for (const auto& name : misses) EXPECT_EQ(find_command(name), nullptr) << name;
  // No command has 9, 10 or 30 bytes.
  for (const auto& row : command_table()) {
    EXPECT_TRUE(row.name.size() != 9 && row.name.size() != 10 && row.name.size() != 30) << row.name;
  }
}

// A row with a body reports, for empty arguments, its first required JSON
// parameter as the table names it; a row without JSON parameters answers
// (with its body's own outcome: the harness has no windows).
TEST(CommandTable, WrappersDecodeTheParametersTheirRowDeclares) {
  testing::ensure_core_application();
  testing::BridgeHarness harness;
  // The setup hook registers the mobile runtime's host; a fake one here.
  mobile::testing::HostFixture mobile;
  mobile.build();
  (void)harness.handle().core().states().manage(std::move(mobile.host));
  int with_body = 0;
  for (const auto& row : command_table()) {
    if (row.wrapper == nullptr || row.kind == CommandKind::async) continue;
    ++with_body;
    const auto first_json = std::find_if(row.parameters().begin(), row.parameters().end(), [](const Param& p) {
      return p.type >= ParamType::text && p.type != ParamType::optional_text && p.type != ParamType::optional_u32 &&
             p.type != ParamType::optional_record;
    });
    const auto got = harness.send_json(std::string(row.name), "{}");
    if (first_json == row.parameters().end()) {
      EXPECT_NE(got.kind, "none") << row.name;
      EXPECT_FALSE(got.value.starts_with("invalid args")) << row.name << ": " << got.value;
    } else {
      EXPECT_EQ(got, (testing::HarnessAnswer{"err", fmt::format("invalid args `{}` for command `{}`: command {} "
                                                                "missing required key {}",
                                                                first_json->key, row.name, row.name, first_json->key)}))
          << row.name;
    }
  }
  EXPECT_EQ(with_body, 67);
}

}  // namespace
}  // namespace quorlane::main_app
