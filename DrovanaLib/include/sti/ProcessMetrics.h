#pragma once

namespace sti {

// Figures of this process from the Linux process filesystem: cpu in
// milliseconds of processor time per second of the process's life, memory
// as per mille of the computer's memory taken by the virtual size, load as
// the 1-minute load average times 100. All outputs are 0 first; true when
// the process's own statistics line was read.
bool getProcessMetrics(unsigned int& cpu, unsigned int& memory, unsigned short& load);
// The same from another root than "/proc" and for a given process id.
bool getProcessMetrics(const char* procRoot, int pid, unsigned int& cpu, unsigned int& memory,
                       unsigned short& load);

}  // namespace sti
