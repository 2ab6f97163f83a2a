/*
 * Declares A, which a.cpp defines as a call to B.
 */
#pragma once
void A();
