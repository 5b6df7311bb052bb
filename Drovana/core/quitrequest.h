#pragma once

// The one way to ask the program to end, wherever the request comes from: a
// second start's "/quit", a termination signal, the session's end. It marks
// the program as quitting first, so that no loop asks its question again,
// then hands the rest to the handler the application object installs, which
// turns down every open dialog and leaves the main loop; the usual shut-down
// (and its saving) follows. Without a handler only the event loop is quit.
// GUI thread.

#include <QStringList>
#include <functional>

namespace QuitRequest {

using Handler = void (*)();

void SetHandler(Handler handler);

void Request();

// What must happen the moment an end is decided, however it comes: work
// from outside is no longer taken, and a start is told to wait for the end
// rather than hand its work to a program that will not do it.
void OnDecided(std::function<void()> step);
// Runs that step once; a request does so first, and so does an end that
// came another way (the window's own exit).
void Announce();

// A command line (the program first) that asks for nothing but the end, as
// the running instance reads it: "/quit", after nothing but "/background"
// or empty arguments, each the whole argument in any letter case. Such a
// start needs no instance of its own.
bool AsksOnlyToQuit(const QStringList& arguments);

}  // namespace QuitRequest
