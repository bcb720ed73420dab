#include "lib/run.h"

int main() { pelk_desktop_lib::run(); }
