// The bridge harness as a program:
//   quorlane_bridge_harness COMMAND [--json TEXT | --bytes HEX] [--window LABEL] [--origin local|URL]
// prints one line: "ok <json>", "err <text>", "bytes <hex>" or "none".
// It runs a QApplication on the offscreen platform, so that commands that
// make windows (and their web views) work as they do in the program.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/bridge_harness.hpp"

int main(int argc, char** argv) {
  quorlane::testing::prepare_offscreen_application();
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [--json TEXT | --bytes HEX] [--window LABEL] [--origin local|URL]\n", argv[0]);
    return 2;
  }
  quorlane::framework::CallPayload payload;
  std::string window = "main", origin = "local";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--json") {
      payload.json = value;
    } else if (flag == "--bytes") {
      quorlane::framework::Bytes bytes;
      for (std::size_t j = 0; j + 1 < value.size(); j += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(value.substr(j, 2), nullptr, 16)));
      }
      payload.bytes = std::move(bytes);
    } else if (flag == "--window") {
      window = value;
    } else if (flag == "--origin") {
      origin = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  quorlane::testing::BridgeHarness harness;
  std::puts(quorlane::testing::print(harness.send(argv[1], payload, window, origin)).c_str());
  return 0;
}
