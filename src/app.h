#pragma once

namespace mossgrove {

// The program's start: sets up logging and the core, then runs until asked to quit.
int run(int argc, char** argv);

}  // namespace mossgrove
