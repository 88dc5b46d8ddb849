/*
 * Hands the command line to the checker and returns its result.
 */
#include "bin/pellock/checker.hpp"

int main(int argc, char** argv) { return velmar::pellock::run_checker_main(argc, argv); }
