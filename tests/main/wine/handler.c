/* A stand-in URL handler for the launch tests: appends its command line's
   arguments, one per line, to C:\launched.txt. */
#include <stdio.h>
int main(int argc, char** argv) {
  FILE* out = fopen("C:\\launched.txt", "a");
  if (out == NULL) return 1;
  for (int i = 1; i < argc; ++i) fprintf(out, "[%s]\n", argv[i]);
  fclose(out);
  return 0;
}
