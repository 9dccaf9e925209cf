// orvane-wallet: one wallet job per process, named by the command line.
#include "cli/commands.hpp"

int main(int argc, char** argv) { return orv::cli::cli_main(argc, argv); }
