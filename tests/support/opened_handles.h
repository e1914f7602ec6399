// The thread and process handles that code linked into this test program opens and has not closed yet,
// counted behind the program's own imports of OpenThread, OpenProcess and CloseHandle: the kernel handles
// of code that is tested inside the test program rather than through a DLL. standin::ImportWatch cannot
// watch the kernel imports here, which the program shares with the C++ runtime: its mutexes make their
// events through CreateEventA, the watch's own lock among them. Nothing of the runtime opens a thread or a
// process; GoogleTest opens a handle of each thread that first uses its per-thread values (a trace, a
// failure) and keeps it while that thread runs, so the calling thread's is made before the counting starts.
#pragma once

#include <string>
#include <vector>

namespace standin {

// One at a time.
class OpenedHandles {
  public:
    OpenedHandles();
    ~OpenedHandles();
    OpenedHandles(const OpenedHandles&) = delete;
    OpenedHandles& operator=(const OpenedHandles&) = delete;

    // Each handle opened since the start and still open: "a thread handle from OpenThread, opened at
    // 0x4c1a2b (in DropOrphanedDialogs(), ...)".
    std::vector<std::string> StillOpen() const;
};

} // namespace standin
