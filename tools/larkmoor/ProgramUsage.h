// The usage of the program itself.
#pragma once

#include <string>

// Shown by --help. The sudo line keeps the display variables in the environment, since root's
// environment would otherwise drop them before the window connects.
inline const std::string kProgramSynopsis =
    "usage: sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY larkmoor [OPTION...]\n"
    "   or: pkexec larkmoor [OPTION...]\n"
    "   or: larkmoor --help\n";

// Each line ends in a newline and is printed verbatim after kProgramSynopsis. The option list
// describes behaviour carried out elsewhere in the program, so changes to the options must be
// mirrored here by hand.
inline const std::string kProgramDetails =
    "Starts Larkmoor: the log-in window, then the main window and its tray icon, on the\n"
    "desktop's X display. It changes routes and DNS, so it runs as root. Messages go to\n"
    "standard error and to the window's action log.\n"
    "A second start while one runs opens no window of its own (it needs no display): when\n"
    "the running one is at its main window, that window is shown (from the tray too) and\n"
    "raised; otherwise (at its log-in window, while it starts or ends) nothing is brought\n"
    "up. It says which on standard error and exits 0.\n"
    "Options that act at once, need no display and stop (as root):\n"
    "  --quitall             end the running program (its main window runs Exit: disconnect,\n"
    "                        settings saved); at the log-in window it does not reach it\n"
    "                        and says so: send SIGTERM instead\n"
    "  --installdriver       create our TUN device\n"
    "  --uninstalldriver     remove our TUN devices\n"
    "Options for the main window:\n"
    "  --hideicon            no tray icon\n"
    "  --hidewindow          start with the main window hidden\n"
    "  --dontloadandsaveproxymode  load no rule file (only the three built-in modes)\n"
    "  --dontloadandsaveproxy      accepted; changes nothing\n"
    "Options are taken in any letter case. SIGTERM, SIGINT and SIGHUP run Exit too.\n";
