#pragma once

// The one way to ask the program to end, wherever the request comes from: a
// second start's "/quit", a termination signal, the session's end. It marks
// the program as quitting first, so that no loop asks its question again,
// then hands the rest to the handler the application object installs, which
// turns down every open dialog and leaves the main loop; the usual shut-down
// (and its saving) follows. Without a handler only the event loop is quit.
// GUI thread.

namespace QuitRequest {

using Handler = void (*)();

void SetHandler(Handler handler);

void Request();

}  // namespace QuitRequest
