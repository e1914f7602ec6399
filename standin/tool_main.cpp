// parvex-host: plays the NeoBook host for a plug-in DLL, so that its actions and editors can be tried
// without the host application.
#include "standin/tool_commands.h"

#include <cstdio>
#include <iostream>

namespace {

// Printed on stdout when help is asked for and on stderr after a bad argument. The half second it
// promises is the 500 ms timer set in Run in tool_session.cpp, so change the two together.
constexpr const char* kUsage =
    "usage: parvex-host [--plugin FILE.dll] actions\n"
    "       parvex-host [--plugin FILE.dll] exec ACTION [PARAM...] [--screenshot FILE.png]\n"
    "       parvex-host [--plugin FILE.dll] edit ACTION [PARAM...] [--screenshot FILE.png]\n"
    "       parvex-host [--plugin FILE.dll] script FILE\n"
    "\n"
    "  actions     print what the plug-in registers: its title, author and hint, and each action\n"
    "  exec        run the action (by name or ID) with its parameters and print the variables it sets\n"
    "  edit        open the action's editor on its parameters (none: a new action) and print them after\n"
    "  script      run a file of lines, one load of the plug-in for all of them:\n"
    "                ; a comment            // a comment too\n"
    "                zk_Tandrel \"Backup\" \"Say \"\"yes\"\"\" \"Yes/No\" \"Question\" \"5000\"\n"
    "                exec 1 \"...\"         (exec may stand before an action, by name or ID)\n"
    "                edit zk_Tandrel \"...\" (afterwards [edit1], [edit2]... hold its texts)\n"
    "                set NAME \"TEXT\"\n"
    "                expect \"[zk_MSGBox_Status]\" \"Timeout\"   (stops the script unless equal)\n"
    "              [name] in a text is the variable's value so far, [[ is [\n"
    "  --plugin    the plug-in to load (default: Parvex.dll beside parvex-host.exe)\n"
    "  --screenshot  write a PNG of the first window the plug-in shows, half a second after it appears,\n"
    "                then close it (a time-out box as if by its time-out, other windows with their close "
    "box)\n"
    "\n"
    "Under Wine, whose message box ignores time-outs, a box from MessageBoxTimeoutA is closed by the tool\n"
    "when its time-out elapses, with the time-out's result (32000).\n";

} // namespace

int main(int argc, char** argv) {
    standin::Options options;
    // Leaves out the program's own name; called without arguments, the range is empty. The
    // returned text is empty when the arguments are in order.
    const std::string problem = standin::ParseArguments({argv + 1, argv + argc}, options);
    // Tested before the problem text, so a request for help is answered with status 0 whatever
    // else was found.
    if (options.command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "parvex-host: %s\n\n%s", problem.c_str(), kUsage);
        // Status 2 marks a command line that was not understood, with nothing loaded or run; a
        // command that was started and failed gives 1.
        return 2;
    }
    // The plug-in is unloaded again by the time this returns, since the Session lives inside
    // RunCommand.
    const int status = standin::RunCommand(options, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
