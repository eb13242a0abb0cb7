// Helpers of the mux-manager tests: headers, set-up, frame records and a
// recorder of the output callbacks.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "MXManager.h"

namespace mxtest {

inline MediaInfoHeader Header(uint16_t wSystem, uint16_t wVideo, uint16_t wAudio = 0) {
  MediaInfoHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.byMagic, "IMVZ", 4);
  h.wVersion = 0x0102;
  h.wSystemFormat = wSystem;
  h.wVideoCodec = wVideo;
  h.wAudioCodec = wAudio;
  return h;
}

inline TransInfo Trans(uint32_t dwTarget, uint32_t dwPacket = 0) {
  TransInfo t;
  std::memset(&t, 0, sizeof(t));
  t.dwHeaderLen = 40;
  t.enTgtType = dwTarget;
  t.dwTgtPacketSize = dwPacket;
  return t;
}

// Sets the manager up for a target and starts it.
inline uint32_t Start(CMXManager& m, uint32_t dwTarget, MediaInfoHeader h) {
  TransInfo t = Trans(dwTarget);
  t.pMediaHeader = reinterpret_cast<uint8_t*>(&h);
  const uint32_t nRet = m.InitPack(reinterpret_cast<uint8_t*>(&h), &t);
  m.SetStatus(VL_TRANS);
  return nRet;
}

inline FrameInfo Frame(uint32_t dwKind, uint32_t dwTs, uint32_t dwNum = 0) {
  FrameInfo f;
  std::memset(&f, 0, sizeof(f));
  f.nFrameKind = dwKind;
  f.nTimeStamp = dwTs;
  f.nFrameNum = dwKind <= 3 ? dwNum : 0xFFFFFFFFu;
  f.nWidth = 320;
  f.nHeight = 240;
  f.fFrameInterval = 40.0f;
  f.fFrameRate = 25.0f;
  return f;
}

struct Received {
  uint32_t type = 0;
  uint32_t flag = 0;
  std::vector<uint8_t> bytes;
  DetailFrameInfo detail{};
};

struct Recorder {
  std::vector<Received> got;
  static void Output(OutputDataInfo* p, void* u) {
    Received r;
    r.type = p->DataType;
    r.flag = p->Flag;
    r.bytes.assign(p->pData, p->pData + p->DataLen);
    static_cast<Recorder*>(u)->got.push_back(std::move(r));
  }
  static void Detail(DetailFrameInfo* p, void* u) {
    Received r;
    r.type = p->wDataType;
    r.bytes.assign(p->pData, p->pData + p->raw_len);
    r.detail = *p;
    r.detail.pData = nullptr;
    static_cast<Recorder*>(u)->got.push_back(std::move(r));
  }
};

struct ErrRecorder {
  ErrDetailInfo info{};
  std::vector<uint32_t> codes;
  std::vector<std::vector<uint8_t>> data;
  static void Cb(ErrDetailInfo* p, void* u) {
    auto* self = static_cast<ErrRecorder*>(u);
    self->codes.push_back(p->nErrCode);
    if (p->pData != nullptr) self->data.emplace_back(p->pData, p->pData + p->dwDataLen);
    else self->data.emplace_back();
  }
  void Attach(CMXManager& m) { m.SetErrDetailCallBack(&ErrRecorder::Cb, this, &info); }
};

// Frames of a raw H.264 stream cut in front of each access unit delimiter.
std::vector<std::vector<uint8_t>> SplitAtAud(const std::vector<uint8_t>& s);
// Frame kind (1 I, 2 P, 3 B) from the primary picture type of the delimiter.
uint32_t AudKind(const std::vector<uint8_t>& frame);

}  // namespace mxtest
