// The program's entry point.
#include "main/app_setup.hpp"

int main(int argc, char** argv) { return quorlane::main_app::run_app(argc, argv); }
