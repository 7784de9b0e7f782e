/* A stand-in Windows game for the detection tests: sleeps for the seconds
   its first argument gives (default 30), then exits. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 30;
  Sleep((DWORD)seconds * 1000);
  return 0;
}
