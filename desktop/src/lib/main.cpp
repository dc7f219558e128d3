#include "desktop/src/lib/entry.h"

int main() { desktop::lib::run(); }
