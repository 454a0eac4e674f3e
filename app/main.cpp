#include "src/lib/entry.h"
int main() { return 0; }
