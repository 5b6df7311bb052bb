#pragma once

// Something held in a process of its own (as another user when one is
// given) until this goes: a lock, a segment, a name another user took first.

#include <functional>
#include <sys/types.h>

class HeldElsewhere
{
public:
    // Takes the thing in the child and calls `held` with whether it could;
    // `held` returns once the thing is to be let go.
    using Hold = std::function<void(const std::function<void(bool)>& held)>;

    explicit HeldElsewhere(const Hold& hold, uid_t user = 0, gid_t group = 0);
    ~HeldElsewhere() { End(); }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

    bool Held() const { return m_Held; }
    // Lets go, and waits until the child has ended.
    void End();

private:
    pid_t m_Pid = -1;
    int m_End[2] = {-1, -1};
    bool m_Held = false;
};
