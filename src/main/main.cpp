// The program's entry point.
#include "main/startup.hpp"

// The version the program's file carries, where the install diagnostics
// read it (a section of its own, found by name in the ELF file).
[[gnu::used, gnu::section(".quorlane.version")]] const char kQuorlaneVersionNote[] = QUORLANE_VERSION_TEXT;

int main(int argc, char** argv) { return quorlane::main_app::run_app(argc, argv); }
