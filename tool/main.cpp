// parvex-host: plays the NeoBook host for a plug-in DLL, so that its actions and editors can be tried
// without the host application.
#include "tool/child_runs.h"
#include "tool/commands.h"
#include "tool/session.h"
#include "tool/supervisor.h"

#include <cstdio>
#include <iostream>

namespace {

constexpr const char* kUsage =
    "usage: parvex-host [OPTIONS] actions\n"
    "       parvex-host [OPTIONS] check\n"
    "       parvex-host [OPTIONS] exec ACTION [PARAM...] [--screenshot FILE.png | --press TEXT | --close]\n"
    "       parvex-host [OPTIONS] edit ACTION [PARAM...] [--screenshot FILE.png | --press TEXT | --close]\n"
    "       parvex-host [OPTIONS] script FILE\n"
    "       parvex-host [OPTIONS] hostile ACTION [PARAM...] [--press TEXT | --close] [--texts FILE]\n"
    "OPTIONS: [--plugin FILE.dll] [--timeout MS] [--trace]\n"
    "         [--fail-each [--fail-only malloc,HeapAlloc,GlobalAlloc,LocalAlloc]] [--jobs N]\n"
    "\n"
    "  actions     print what the plug-in registers: its title, author and hint, and each action\n"
    "  check       load, register and initialise the plug-in and check what the host relies on (the seven\n"
    "              exports, each action's counts, types, hint, unique IDs and names); runs no action\n"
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
    "  --timeout   end the run when a call of the plug-in takes longer than MS milliseconds of its own\n"
    "  --trace     print every call of an entry point and of a host procedure, with its arguments\n"
    "  --press     press the button with that caption in the first window the plug-in shows, once it waits\n"
    "  --close     close that window with its close box instead\n"
    "  hostile     run the action with hostile texts in each parameter in turn (empty, long, bytes 0x80\n"
    "              to 0xFF, line ends, format directives, quotes, brackets, numbers at the edges, ...),\n"
    "              the others keeping the texts given, one run each; --texts adds a file of your own,\n"
    "              one text a line (\\r, \\n, \\t, \\\\ and \\xNN for what a line cannot hold)\n"
    "  --fail-each with exec, edit or script: run the command once to count the plug-in's allocations,\n"
    "              then once per allocation with that one failing as Windows fails it, and say for each\n"
    "              whether the plug-in handled it; --fail-only narrows the heaps that fail\n"
    "  --jobs      runs side by side for --fail-each and hostile (default: one per processor)\n"
    "  --          ends the options: every argument after it is a text; before it, a text after the action\n"
    "              may start with - too, unless it is one of these options\n"
    "  --screenshot  write a PNG of the first window the plug-in shows, half a second after it appears,\n"
    "                then close it (a time-out box as if by its time-out, other windows with their close "
    "box)\n"
    "\n"
    "A text longer than a command line carries (32,767 characters) goes into a script.\n"
    "\n"
    "Under Wine, whose message box ignores time-outs, a box from MessageBoxTimeoutA is closed by the tool\n"
    "when its time-out elapses, with the time-out's result (32000).\n"
    "\n"
    "What a plug-in keeps between calls is its own (a \"note:\" line); what it still has after FreeLibrary\n"
    "at the end of the run is a finding. --press and --close never wait for good: a window that takes no\n"
    "messages, or one on another thread, ends the run after 10 s.\n"
    "\n"
    "Exit status: 0 when everything held; 1 when the plug-in broke a rule of the interface, hurt the\n"
    "process or ended it (a crash, the stack, a host string slot or block, the process's state, the host's\n"
    "window, something left at unload, the time limit), a script's expect failed, or the run could not go\n"
    "on (a DLL that does not load, an unknown action, a script that does not parse); 2 for a mistake in\n"
    "the command line.\n";

} // namespace

int main(int argc, char** argv) {
    parvex_host::Options options;
    const std::string problem = parvex_host::ParseArguments({argv + 1, argv + argc}, options);
    if (options.command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "parvex-host: %s\n\n%s", problem.c_str(), kUsage);
        return 2;
    }
    // Every end of the run is said, also one that the run itself cannot report.
    if (const int status = parvex_host::SuperviseRun(); status >= 0) {
        return status;
    }
    parvex_host::LeaveWindowsToProcessEnd();
    const int status = parvex_host::RunCommand(options, std::cout, std::cerr);
    // A run that --fail-each or hostile started tells them it got to its end.
    parvex_host::ChildSay("end", std::to_string(status));
    std::cout.flush();
    return status;
}
