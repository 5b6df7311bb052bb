/*
 * Forks a child that runs the hold and reports through one pipe whether it got the thing, then
 * blocks on a second pipe until End() writes a byte there and reaps the child.
 */
#include "heldelsewhere.h"

#include <sys/wait.h>
#include <unistd.h>

HeldElsewhere::HeldElsewhere(const Hold& hold, uid_t user, gid_t group)
{
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(m_End) != 0)
        return;
    m_Pid = ::fork();
    if (m_Pid == 0) {
        ::close(ready[0]);
        ::close(m_End[1]);
        // The group goes first: after setuid to an ordinary user the process may no longer change
        // it.
        if (user != 0 && (::setgid(group) != 0 || ::setuid(user) != 0))
            ::_exit(100);
        // Returns before _exit, which runs no destructors.
        hold([&](bool held) {
            (void)!::write(ready[1], held ? "h" : "x", 1);
            char byte = 0;
            (void)!::read(m_End[0], &byte, 1);
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(m_End[0]);
    char answer = 0;
    m_Held = ::read(ready[0], &answer, 1) == 1 && answer == 'h';
    ::close(ready[0]);
}

void HeldElsewhere::End()
{
    if (m_Pid <= 0)
        return;
    // A byte, not the pipe's end: processes forked since hold it too.
    (void)!::write(m_End[1], "e", 1);
    ::close(m_End[1]);
    ::waitpid(m_Pid, nullptr, 0);
    m_Pid = -1;
}
