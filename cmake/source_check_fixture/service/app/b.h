/*
 * Declares B, which b.cpp defines with an empty body and A calls.
 */
#pragma once
void B();
