/* A small program for the executable check's tests, linked in several shapes. */
#include <stdio.h>
int main(void) { puts("probe"); return 0; }
