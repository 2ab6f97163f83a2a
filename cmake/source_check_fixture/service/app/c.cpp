/*
 * Defines C, which calls A and so reaches B; it also includes c_only.h.
 */
#include "app/a.h"
#include "app/c_only.h"
void C() { A(); }
