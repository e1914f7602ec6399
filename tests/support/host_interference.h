// What a host's own code may do to a modal window of the plug-in while its loop runs: a CBT hook that will
// not let the window be destroyed, and a timer of the host's that runs some work from inside the loop.
#pragma once

#include <windows.h>

namespace standin {

// Hooks the calling thread so that DestroyWindow of the window `*target` holds fails. `*target` is read at
// each destruction, so it may be filled in only once the window exists.
void RefuseDestroyOf(const HWND* target);
// Takes that hook off again; nothing when none is on.
void StopRefusingDestroy();

// Starts a timer on the modal driver's host thread that runs `work` there once, dispatched by whatever
// message loop runs on that thread by then.
void RunOnHostTimer(void (*work)());

} // namespace standin
