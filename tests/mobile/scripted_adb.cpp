// A stand-in for adb that answers as adb does, from a script, and records
// every call. Its folder is QUORLANE_SCRIPTED_ADB_DIR:
//   script.json  {"rules": [{"args": [...], "prefix": false, "from": 1,
//                 "code": 0, "out": "...", "err": "..."}, ...]}
//                A rule applies when the call's arguments equal "args" (or
//                begin with them, with "prefix"), from the "from"-th such
//                call on; the last rule that applies wins.
//   calls.log    one JSON line per call: {"args": [...], "serverPort": ...}
// Without a rule: "connect X" prints "connected to X", "devices" prints the
// header only, anything else succeeds silently.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace {

using quorlane::wire::Json;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool begins_with(const std::vector<std::string>& args, const Json& rule_args, bool prefix) {
  if (!rule_args.is_array()) return false;
  if (prefix ? rule_args.size() > args.size() : rule_args.size() != args.size()) return false;
  for (std::size_t i = 0; i < rule_args.size(); ++i) {
    const Json& arg = rule_args.elements()[i];
    if (!arg.is_string() || arg.as_string() != args[i]) return false;
  }
  return true;
}

// A rule's members; absent ones, or ones of another kind, read as false,
// `fallback` or the empty text.
bool flag_of(const Json& rule, std::string_view key) {
  const Json* value = rule.find(key);
  return value != nullptr && value->is_boolean() && value->as_bool();
}

std::uint64_t number_of(const Json& rule, std::string_view key, std::uint64_t fallback) {
  const Json* value = rule.find(key);
  return value != nullptr && value->is_number_unsigned() ? value->as_u64() : fallback;
}

std::string text_of(const Json& rule, std::string_view key) {
  const Json* value = rule.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Calls so far with exactly these arguments, this one included.
std::size_t count_calls(const std::string& log, const Json& args) {
  std::size_t n = 0;
  std::istringstream lines(read_all(log));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = quorlane::wire::parse_json(line);
    if (parsed && (*parsed)["args"] == args) ++n;
  }
  return n;
}

void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* dir_env = std::getenv("QUORLANE_SCRIPTED_ADB_DIR");
  const std::string dir = dir_env != nullptr ? dir_env : ".";
  const char* server = std::getenv("ANDROID_ADB_SERVER_PORT");

  Json call = Json::object();
  Json& listed = call["args"] = Json::array();
  for (const std::string& arg : args) listed.push_back(arg);
  call["serverPort"] = server != nullptr ? Json(server) : Json(nullptr);
  const std::string log = dir + "/calls.log";
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, quorlane::wire::dump_json(call) + "\n");
      ::close(fd);
    }
  }

  int code = 0;
  std::string out;
  std::string err;
  if (args.size() == 2 && args[0] == "connect") out = "connected to " + args[1] + "\n";
  if (args.size() == 1 && args[0] == "devices") out = "List of devices attached\n\n";

  const auto script = quorlane::wire::parse_json(read_all(dir + "/script.json"));
  if (script && script->is_object() && (*script)["rules"].is_array()) {
    std::size_t calls = 0;
    bool counted = false;
    for (const Json& rule : (*script)["rules"].elements()) {
      const bool prefix = flag_of(rule, "prefix");
      if (!begins_with(args, rule["args"], prefix)) continue;
      const std::uint64_t from = number_of(rule, "from", 1);
      if (from > 1 && !counted) {
        calls = count_calls(log, call["args"]);
        counted = true;
      }
      if (from > 1 && calls < from) continue;
      code = static_cast<int>(number_of(rule, "code", 0));
      out = text_of(rule, "out");
      err = text_of(rule, "err");
    }
  }
  write_all(1, out);
  write_all(2, err);
  return code;
}
