// Demuxer of MPEG-2 transport streams. It shares the program-stream class's
// frame assembly; every elementary PID is assembled in a slot of its own, so
// interleaved PIDs, several programs and several video streams keep their
// frames apart.
#pragma once
#include "Demux/IDMXPSDemux.h"

class IDMXTSDemux : public IDMXPSDemux {
 public:
  IDMXTSDemux() : IDMXPSDemux(true) {}
};
