/*
 * Hands the command line to run, whose result becomes the exit status.
 */
#include "shell/app.h"

int main(int argc, char** argv) { return mossgrove::run(argc, argv); }
