// Assembly of multi-frame pictures (MFI), shared by the demuxers whose
// packets carry MFI headers: each inner frame of a picture goes into the
// frame buffer behind a 12-byte header {kind, type, sequence, sum, its
// length in 4 bytes big-endian, 4 zero bytes}.
#pragma once
#include <cstdint>

#include "IDMXDefine.h"
#include "mpeg2_demux.h"

struct IdmxMfiAssembly {
  uint32_t nActive;      // the packet in hand belongs to a multi-frame picture
  uint32_t nInnerStart;  // its bytes open an inner frame
  uint32_t nInnerEnd;    // its bytes close the inner frame
  uint32_t nOpen;        // an inner frame is open
  uint32_t nHeaderPos;   // buffer offset of the open inner frame's header
  uint32_t nInnerLen;    // bytes of the open inner frame so far
  uint8_t abyHeader[12];
  MfiInfo stMfi;
};

// Takes a video packet's MFI header (and the splice values a version-2
// picture carries). An inner frame opened twice, or closed without being
// opened, answers IDMX_E_MFI with *pnBuffered moved back to the inner
// frame's header; the second case also sets *pnDiscard.
uint32_t IdmxMfiUpdate(IdmxMfiAssembly* m, const MfiHeader& h, const Mpeg2SpliceInfo& splice, bool bVideo,
                       uint32_t nWidth, uint32_t nHeight, uint32_t* pnBuffered, uint32_t* pnDiscard);

// Bytes the next append may need besides its own: an inner frame's header.
inline uint32_t IdmxMfiExtra(const IdmxMfiAssembly& m) { return m.nActive ? 12u : 0u; }

// Before `nLen` bytes are appended at `pBuf + *pnBuffered` (with room for
// IdmxMfiExtra more): opens the inner frame's header there when one is due,
// moving *pnBuffered behind it, and counts the bytes.
void IdmxMfiBeforeAppend(IdmxMfiAssembly* m, uint8_t* pBuf, uint32_t* pnBuffered, uint32_t nLen);

// After the append, with the buffer's new length: writes the closing inner
// frame's header.
void IdmxMfiAfterAppend(IdmxMfiAssembly* m, uint8_t* pBuf, uint32_t nBuffered);

// The buffer size a version-2 picture asks for: the first allocation the
// larger of sum x 0x80000 and what is needed, later ones 2 x capacity plus
// the bytes to come. 0 when the ordinary rule applies.
uint64_t IdmxMfiGrowRequest(const IdmxMfiAssembly& m, bool bFirst, uint64_t nCapacity, uint64_t nNeed,
                            uint64_t nPending, uint32_t nLen);

// The inner-picture sizes the manager measured come back through the
// handed-out record: kept for the picture's next frames.
void IdmxMfiTakeBack(IdmxMfiAssembly* m, const MfiInfo& returned);
