// MP4 targets: index at the end (5), in front (11), in a reserved area at the
// front (14), and fragmented (12), written through the MP4 writer.
#pragma once
#include <cstdint>

#include "base_interface.h"
#include "decode_clock.h"
#include "mp4mux.h"
#include "mux_private_unit.h"

namespace vt::imux {

class CMP4Muxer : public IBaseInterface {
 public:
  static constexpr uint32_t kOutputSize = 0x200000;
  static constexpr uint32_t kIndexSize = 0x200000;
  static constexpr uint32_t kIndexMax = 0x10000000;
  static constexpr uint32_t kSegmentSize = 3072;  // first size of the fragment piece buffer
  static constexpr uint32_t kMaxInserts = 256;    // referenced stretches of one input; more are copied

  explicit CMP4Muxer(uint32_t dwTarget) : m_dwTarget(dwTarget) {}
  ~CMP4Muxer() override { Release(); }

  uint32_t InputData(MuxFramePara* pstPara, MuxFrameExtra* pstExtra, uint8_t* pData,
                     uint32_t dwDataLen) override;
  uint32_t GetOutputData(MuxOutputInfo* pstInfo, uint8_t** ppData, uint32_t* pdwLen) override;
  // The frame's sample bytes come as inserts into the writer's own bytes.
  uint32_t GetOutputParts(MuxOutputInfo* pstInfo, MuxPieceParts* pstParts) override;
  uint32_t SetStreamEnd() override;
  uint32_t GetIndex(uint8_t** ppData, uint32_t* pdwLen) override;
  uint32_t GetFileHeader(uint8_t**, uint32_t*) override { return IMUX_E_SUPPORT; }
  uint32_t SetEncryptKey(const uint8_t*, uint32_t) override { return IMUX_E_SUPPORT; }
  uint32_t SetFMP4Para(const uint32_t* pdwPara) override;
  uint32_t BuildSegmentIndex() override;
  uint32_t SetDetailCallBack(ImuxDetailCallBack pfCallBack, void* pUser) override;
  uint32_t SetOption(uint32_t dwOption) override;

  // Sizes of the current buffers (for checks of the set-up).
  uint32_t output_capacity() const { return m_dwOutputCap; }
  uint32_t reserved_size() const { return m_dwReservedSize; }

 private:
  uint32_t Setup(MuxFramePara* p, const uint8_t* data, uint32_t len);
  void Release();
  uint32_t PackAudio(MuxFramePara* p, uint8_t* data, uint32_t len);
  uint32_t PackVideo(MuxFramePara* p, MuxFrameExtra* extra, uint8_t* data, uint32_t len, int32_t kind);
  uint32_t PackPrivate(MuxFramePara* p, uint8_t* data, uint32_t len);
  // Runs the writer on one sample, appending to the ready output.
  uint32_t Write(Mp4MuxFramePara* fp, const NalSizeTable* nal);
  bool EnsureOutput(uint64_t need);
  static uint32_t SegmentIndexCbf(Mp4MuxSegIndexPara* pstPara, void* pUser);
  uint32_t OutputSegmentIndex(Mp4MuxSegIndexPara* pstPara);
  bool GrowSegment(uint32_t need);

  uint32_t m_dwTarget;
  Mp4MuxHandle m_hWriter = nullptr;
  uint8_t* m_pbyWriterMem = nullptr;
  uint32_t m_dwMode = 0;
  uint32_t m_dwReservedSize = 0;
  Mp4MuxConfig m_stConfig{};

  uint8_t* m_pbyOutput = nullptr;
  uint32_t m_dwOutputCap = 0;
  uint32_t m_dwReady = 0;  // own bytes of the ready piece
  // The frame's data referenced by the ready piece, and the piece joined for
  // a caller that takes it whole.
  MuxPieceInsert m_astInsert[kMaxInserts] = {};
  Mp4MuxInsert m_astWriterInsert[kMaxInserts] = {};
  uint32_t m_dwInserts = 0;
  uint32_t m_dwInsertLen = 0;
  uint8_t* m_pbyJoined = nullptr;
  uint32_t m_dwJoinedCap = 0;
  uint32_t m_dwDataType = 0;
  uint32_t m_dwKeyFrame = 0;
  uint32_t m_dwTimeStamp = 0;

  uint8_t* m_pbyIndex = nullptr;
  uint32_t m_dwIndexCap = 0;
  uint32_t m_dwTailLen = 0;  // index bytes behind the reserved area, to go after the samples

  bool m_bStreamEnd = false;
  bool m_bIndexTaken = false;
  bool m_bIndexEnabled = true;
  bool m_bPrivateTrack = false;
  bool m_bVideoStarted = false;
  bool m_bFirstWritten = false;
  uint8_t m_byUdta = 0;
  uint32_t m_dwFirstVideoStamp = 0;
  uint32_t m_dwFirstAudioStamp = 0xFFFFFFFFu;
  uint32_t m_dwFmp4Para[2] = {};
  ImuxDetailCallBack m_pfDetail = nullptr;
  void* m_pDetailUser = nullptr;
  PrivateUnitWriter m_cPrivate{kPrivateRuleMP4};

  // Fragmented target: the record through which pieces leave the writer, and
  // a piece waiting to be handed out before the frame's bytes when no detail
  // callback takes it.
  Mp4MuxSegIndexPara m_stSeg{};
  uint8_t* m_pbySegPending = nullptr;
  uint32_t m_dwSegPendingCap = 0;
  uint32_t m_dwSegPending = 0;

  // Decode times of the video track; copied back when a frame is refused.
  VideoDecodeClock m_cClock;
};

}  // namespace vt::imux
