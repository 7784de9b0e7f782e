// The command table: its names (the own permission's), kinds, the
// dispatcher's lookup, and the rows driving the decoding of their bodies.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/permission_manifests.hpp"
#include "context/web_assets.hpp"
#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "main/command_table.hpp"
#include "mobile/mobile_fixture.hpp"

namespace quorlane::main_app {
namespace {

TEST(CommandTable, HoldsExactlyTheOwnCommandsOfThePermissionCatalogueInItsOrder) {
  std::set<std::string_view> table;
  for (const auto& row : command_table()) EXPECT_TRUE(table.insert(row.name).second) << row.name;
  EXPECT_EQ(table.size(), 81u);
  const auto names = command_names();
  const auto own = context::own_commands();
  ASSERT_EQ(names.size(), command_table().size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], command_table()[i].name) << i;
  EXPECT_TRUE(std::equal(names.begin(), names.end(), own.begin(), own.end()));
  // What the program's context grants: the own permission allows exactly
  // the table's commands, in the table's order.
  const auto context = context::build_app_context(context::web_assets());
  const auto& allowed =
      context.permissions.manifests().at("__app-acl__").permissions.at("quorlane-commands").commands_allowed;
  EXPECT_TRUE(std::equal(allowed.begin(), allowed.end(), names.begin(), names.end()));
}

TEST(CommandTable, TheFourteenAsynchronousCommands) {
  std::set<std::string_view> async;
  for (const auto& row : command_table()) {
    if (row.kind == CommandKind::async) async.insert(row.name);
  }
  EXPECT_EQ(async,
            (std::set<std::string_view>{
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

bool is_json(ParamType type) { return type >= ParamType::text; }
bool is_optional(ParamType type) {
  return type == ParamType::optional_text || type == ParamType::optional_u32 ||
         type == ParamType::optional_record;
}

// A value of the wrong type for a parameter, and what the decoder names.
std::pair<std::string, std::string> wrong_value(ParamType type) {
  switch (type) {
    case ParamType::text:
    case ParamType::optional_text:
      return {"5", "invalid type: integer `5`, expected a string"};
    case ParamType::flag:
      return {R"("yes")", R"(invalid type: string "yes", expected a boolean)"};
    case ParamType::u32:
    case ParamType::optional_u32:
      return {"true", "invalid type: boolean `true`, expected u32"};
    default:
      return {"5", "invalid type: integer `5`, expected struct "};
  }
}

class RowDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_core_application();
    harness_.emplace();
    // The setup hook registers the mobile runtime's host; a fake one here.
    mobile_.build();
    (void)harness_->handle().core().states().manage(std::move(mobile_.host));
  }
  mobile::testing::HostFixture mobile_;
  std::optional<testing::BridgeHarness> harness_;
};

// For empty arguments a row reports its first required JSON parameter by
// the row's key; a row without one answers with its body's own outcome
// (the harness has no windows). The asynchronous rows that would start
// OBS, downloads or children are left out. quit_app comes last: the end it
// asks for answers no call from then on.
TEST_F(RowDecoding, EmptyArgumentsNameTheFirstRequiredKeyOfTheRow) {
  int checked = 0;
  std::vector<const CommandRow*> rows;
  for (const auto& row : command_table()) {
    if (row.name != "quit_app") rows.push_back(&row);
  }
  rows.push_back(find_command("quit_app"));
  for (const CommandRow* each : rows) {
    const CommandRow& row = *each;
    const auto params = row.parameters();
    const auto first_json = std::find_if(
        params.begin(), params.end(), [](const Param& p) { return is_json(p.type) && !is_optional(p.type); });
    if (row.kind == CommandKind::async && first_json == params.end()) continue;
    ++checked;
    const auto got = harness_->send_json(std::string(row.name), "{}");
    if (first_json == params.end()) {
      EXPECT_NE(got.kind, "none") << row.name;
      EXPECT_FALSE(got.value.starts_with("invalid args")) << row.name << ": " << got.value;
    } else {
      EXPECT_EQ(got, (testing::HarnessAnswer{
                         "err", fmt::format("invalid args `{}` for command `{}`: command {} "
                                            "missing required key {}",
                                            first_json->key, row.name, row.name, first_json->key)}))
          << row.name;
    }
  }
  EXPECT_EQ(checked, 69);
  // quit_app was answered; the end it asked for came next, and from then
  // on no call is taken.
  QCoreApplication::processEvents();
  EXPECT_EQ(harness_->start_json("quorlane_core_status", "{}")->wait(std::chrono::milliseconds(500)).kind,
            "none")
      << "after quit_app no call is answered";
}

// A value of the wrong type for a row's first JSON parameter fails with the
// row's key and the type the row declares.
TEST_F(RowDecoding, TheFirstJsonParameterIsDecodedAsTheRowsType) {
  int checked = 0;
  for (const auto& row : command_table()) {
    const auto params = row.parameters();
    const auto first_json =
        std::find_if(params.begin(), params.end(), [](const Param& p) { return is_json(p.type); });
    if (first_json == params.end() || first_json->type == ParamType::any_json) continue;
    ++checked;
    const auto [value, reason] = wrong_value(first_json->type);
    const auto got =
        harness_->send_json(std::string(row.name), fmt::format(R"({{"{}":{}}})", first_json->key, value));
    EXPECT_EQ(got.kind, "err") << row.name;
    const std::string expected =
        fmt::format("invalid args `{}` for command `{}`: {}", first_json->key, row.name, reason);
    if (first_json->type == ParamType::record || first_json->type == ParamType::optional_record) {
      EXPECT_EQ(got.value, expected + std::string(first_json->record)) << row.name;
    } else {
      EXPECT_EQ(got.value, expected) << row.name;
    }
  }
  EXPECT_EQ(checked, 34);
}

// A missing state is reported with the row's key for it, before anything
// else is decoded.
TEST(CommandTable, AMissingStateIsNamedByTheRowsKey) {
  testing::ensure_core_application();
  testing::BridgeHarness harness;  // no mobile host registered
  for (const char* name : {"mobile_runtime_snapshot_restore", "mobile_app_stop", "mobile_runtime_status"}) {
    EXPECT_EQ(
        harness.send_json(name, R"({"id":5,"package":5})"),
        (testing::HarnessAnswer{
            "err", fmt::format("state for key `state` of command `{}` is not registered with the application",
                               name)}));
  }
}

// The records a body reads and answers are the ones its row names.
TEST(CommandTable, BodiesTakeAndAnswerTheRecordsTheirRowsName) {
  for (const auto& row : command_table()) {
    const BodySignature& signature = row.body.signature;
    const BodyRecords records = row.body.records();
    std::size_t taken = 0;
    for (const Param& p : row.parameters()) {
      if (taken < signature.param_count && signature.params[taken] == p.type) {
        if (p.type == ParamType::record || p.type == ParamType::optional_record) {
          EXPECT_EQ(records.params[taken], p.record) << row.name << " " << p.key;
        }
        ++taken;
      }
    }
    EXPECT_EQ(taken, signature.param_count) << row.name;
    if (row.answer.kind == AnswerKind::record || row.answer.kind == AnswerKind::record_or_null ||
        row.answer.kind == AnswerKind::list) {
      EXPECT_EQ(records.answer, row.answer.type) << row.name;
    }
    EXPECT_EQ(signature.task, row.kind == CommandKind::async && row.body.invoke == nullptr) << row.name;
    EXPECT_EQ(row.kind == CommandKind::async, row.body.async_invoke != nullptr) << row.name;
  }
}

}  // namespace
}  // namespace quorlane::main_app
