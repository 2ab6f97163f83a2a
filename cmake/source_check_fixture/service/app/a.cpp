/*
 * Defines A, whose only action is to call B; it includes both a.h and b.h.
 */
#include "app/a.h"
#include "app/b.h"
void A() { B(); }
