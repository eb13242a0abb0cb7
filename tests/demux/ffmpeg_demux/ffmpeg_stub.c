/* Stand-in for one FFmpeg library: exports the names the loaders resolve,
 * with a version function answering STUB_VERSION. Nothing here is meant to
 * be called beyond the version function and the few set-up calls, which
 * fail. */
#define STUB(name) \
  void* name(void) { return 0; }

#if STUB_LIB == 1 /* libavformat */
int avformat_open_input(void) { return -1; }
STUB(avformat_close_input)
int avformat_find_stream_info(void) { return -1; }
STUB(avformat_alloc_context)
STUB(av_find_input_format)
STUB(av_read_frame)
STUB(avio_size)
STUB(avio_seek)
STUB(avio_alloc_context)
STUB(avio_context_free)
#ifndef STUB_OMIT_AVIO_FEOF
STUB(avio_feof)
#endif
unsigned avformat_version(void) { return STUB_VERSION; }
#elif STUB_LIB == 2 /* libavcodec */
STUB(av_parser_init)
STUB(avcodec_find_decoder)
STUB(avcodec_alloc_context3)
STUB(av_packet_unref)
STUB(av_parser_close)
STUB(avcodec_free_context)
STUB(avcodec_parameters_copy)
STUB(av_bsf_get_by_name)
STUB(av_bsf_send_packet)
STUB(av_bsf_receive_packet)
STUB(av_bsf_init)
STUB(av_bsf_alloc)
STUB(av_bsf_free)
unsigned avcodec_version(void) { return STUB_VERSION; }
#else /* libavutil */
STUB(av_log_set_level)
STUB(av_malloc)
STUB(av_freep)
STUB(av_dict_set)
STUB(av_dict_free)
unsigned avutil_version(void) { return STUB_VERSION; }
#endif
