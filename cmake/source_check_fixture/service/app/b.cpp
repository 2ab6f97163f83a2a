/*
 * Defines B with an empty body; it includes both b.h and a.h.
 */
#include "app/b.h"
#include "app/a.h"
void B() {}
