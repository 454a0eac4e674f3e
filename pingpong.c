#include <unistd.h>
#include <time.h>
#include <stdio.h>
// 2 s sleep, then 4 pipe round trips to a child, as a stand-in for a tick with X round trips.
int main(void) { int a[2], b[2]; pipe(a); pipe(b); if (!fork()) { char c; while (read(a[0], &c, 1) == 1) write(b[1], &c, 1); return 0; }
  struct timespec t = {2, 0}; char c = 'x'; for (;;) { nanosleep(&t, 0); for (int i = 0; i < 4; ++i) { write(a[1], &c, 1); read(b[0], &c, 1); } } }
