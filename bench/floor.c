/* The floor a whole run of `app` is measured against: the same three lines through stdio, and exit
 * status 0, with no runtime beneath them. Built statically, as `app` is, so both pay the same start-up.
 * A write that fails still ends with status 1: the floor never reports lost output as success. */
#include <stdio.h>

int main(void) {
  fputs("Start app\n", stdout);
  fputs("Result: 7\n", stdout);
  fputs("HEHEHEH\n", stdout);
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
