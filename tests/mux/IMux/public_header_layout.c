/* Builds as C99 and as C++17: the public records keep their layout in both. */
#include "veltrane.h"

/* These numbers are the binary layout that callers are built against. Adding, resizing or
   reordering a field in the header can move them. */
VELTRA_CHECK_SIZE(MediaInfoHeader, 40);
VELTRA_CHECK_OFFSET(MediaInfoHeader, byStreamKind, 24);
VELTRA_CHECK_SIZE(TransInfo, 40);
VELTRA_CHECK_OFFSET(TransInfo, dwRtmpPara2, 32);
VELTRA_CHECK_SIZE(SessionInfo, 24);
VELTRA_CHECK_SIZE(GlobalTime, 32);
VELTRA_CHECK_SIZE(AutoSwitchPara, 140);
VELTRA_CHECK_SIZE(PackInitInfo, 64);
VELTRA_CHECK_SIZE(ConfigInfo, 200);
/* The offset of a later element depends on the array's start and on the element size, so a change
   in either shows. */
VELTRA_CHECK_OFFSET(ConfigInfo, stEntry[7], 120);
VELTRA_CHECK_SIZE(InspectConfig, 128);
VELTRA_CHECK_SIZE(AudioOverride, 56);
VELTRA_CHECK_SIZE(LogSettings, 1152);
VELTRA_CHECK_SIZE(SeekInfo, 24);
VELTRA_CHECK_SIZE(FMP4PackPara, 8);
VELTRA_CHECK_SIZE(CustomStreamData, 32);
VELTRA_CHECK_SIZE(FileInspectInfo, 488);
VELTRA_CHECK_OFFSET(FileInspectInfo, stAudio[1], 272);
VELTRA_CHECK_SIZE(Mp4IndexInfo, 96);

/* Returns 1 when both constants hold their values. */
int veltra_layout_checked(void) { return VELTRA_E_UNKNOWN == 0x800000ffu && SYSTEM_DHAV == 0x8001; }
