/*
 * Hands control to molarix::run, whose result becomes the exit status.
 */
#include "lib/app.h"

int main() { return molarix::run(); }
