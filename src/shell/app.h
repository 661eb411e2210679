#pragma once

// The desktop program's entry: run() is the whole of main() for the program
// users start (defined with the window in gtk/desktop_app.cpp).

namespace mossgrove {

// The program's start: the plugins, the program's start sequence, the
// context, then the window, the tray and the GTK main loop until Quit, and
// the program's orderly stop. Gives the exit status.
int run(int argc, char** argv);

}  // namespace mossgrove
