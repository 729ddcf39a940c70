// Process entry of Velko.Norvi Lite. The program reads no command-line argument of its own.
#include "src/run.hpp"

int main() { return velko_norvi::run(); }
