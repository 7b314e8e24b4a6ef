// The program's entry point.
#include "main.h"

int main(int, char** argv) { app::process_start(app::program_units(), argv[0] != nullptr ? argv[0] : ""); }
