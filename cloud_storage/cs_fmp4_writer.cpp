#include "cloud_storage/cs_fmp4_writer.h"

#include <string.h>

#include <initializer_list>

#include "cloud_storage/cs_fmp4_nal.h"
#include "cloud_storage/cs_fmp4_sink.h"
#include "zr_hal.h"

namespace {

/* Longest AudioSpecificConfig kept; it keeps every esds descriptor length
 * in one byte. */
constexpr size_t kMaxAscSize = 64;
/* A decoder configuration record longer than this is not a real one. */
constexpr size_t kMaxConfigSize = 65536;

/* Sample flags (ISO/IEC 14496-12 8.8.3.1): a sync sample depends on no other
 * sample; any other sample depends on others and is not a sync sample. */
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;

/* tfhd: base data offset is the moof's first byte. trun: data offset, and
 * per-sample duration, size and flags present. */
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kTrunFlags = 0x000701;

/* Bytes of a moof holding one traf with one trun entry. */
constexpr size_t kMoofSize = 8 + 16 + 8 + 16 + 20 + 32;

constexpr uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

struct track {
  bool video;
  uint8_t object_type;
  uint16_t width, height;             /* video */
  uint16_t channels, bits_per_sample; /* audio */
  uint32_t sample_rate;               /* audio */
  uint8_t* config;                    /* avcC / hvcC body, or the AudioSpecificConfig */
  size_t config_size;
  uint64_t last_ts;
  bool has_last;
};

}  // namespace

struct cs_fmp4_writer {
  track tracks[CS_FMP4_MAX_TRACKS];
  int track_count;
  uint32_t sequence; /* of the last fragment written; the first gets 1 */
  cs_nal_span* nals; /* NAL positions of the sample being written, reused */
  size_t nal_capacity;
};

namespace {

int add_track(cs_fmp4_writer* w, const track& t, const uint8_t* config, size_t config_size) {
  if (w->track_count == CS_FMP4_MAX_TRACKS) return CS_FMP4_ERR_TOO_MANY;
  auto* copy = static_cast<uint8_t*>(HAL_Malloc(config_size));
  if (copy == nullptr) return CS_FMP4_ERR_NO_MEMORY;
  memcpy(copy, config, config_size);
  track& slot = w->tracks[w->track_count];
  slot = t;
  slot.config = copy;
  slot.config_size = config_size;
  return w->track_count++;
}

void write_matrix(cs_fmp4_sink& s) {
  for (uint32_t v : kUnityMatrix) s.u32(v);
}

void write_ftyp(cs_fmp4_sink& s) {
  size_t ftyp = s.box("ftyp");
  s.bytes("isom", 4);
  s.u32(1);
  s.bytes("isommp42avc1dashiso5", 20);
  s.end_box(ftyp);
}

void write_mvhd(cs_fmp4_sink& s, uint32_t next_track_id) {
  size_t mvhd = s.full_box("mvhd", 0, 0);
  s.zeros(8);      /* creation and modification time */
  s.u32(1000);     /* timescale */
  s.u32(0);        /* duration: unknown, the fragments carry it */
  s.u32(0x00010000); /* rate 1.0 */
  s.u16(0x0100);   /* volume 1.0 */
  s.zeros(10);
  write_matrix(s);
  s.zeros(24); /* pre_defined */
  s.u32(next_track_id);
  s.end_box(mvhd);
}

void write_video_entry(cs_fmp4_sink& s, const track& t) {
  bool hevc = t.object_type == CS_FMP4_OTI_H265;
  size_t entry = s.box(hevc ? "hvc1" : "avc1");
  s.zeros(6);
  s.u16(1); /* data_reference_index */
  s.zeros(16);
  s.u16(t.width);
  s.u16(t.height);
  s.u32(0x00480000); /* 72 dpi */
  s.u32(0x00480000);
  s.u32(0);
  s.u16(1); /* frame_count */
  s.zeros(32); /* compressorname */
  s.u16(0x0018);
  s.u16(0xffff);
  size_t config = s.box(hevc ? "hvcC" : "avcC");
  s.bytes(t.config, t.config_size);
  s.end_box(config);
  s.end_box(entry);
}

/* esds of ISO/IEC 14496-14: ES_Descriptor > DecoderConfigDescriptor >
 * DecoderSpecificInfo, then SLConfigDescriptor; lengths fit one byte. */
void write_audio_entry(cs_fmp4_sink& s, const track& t, uint32_t track_id) {
  size_t entry = s.box("mp4a");
  s.zeros(6);
  s.u16(1); /* data_reference_index */
  s.zeros(8);
  s.u16(t.channels);
  s.u16(t.bits_per_sample);
  s.zeros(4);
  s.u32(t.sample_rate <= 0xffff ? t.sample_rate << 16 : 0);
  size_t esds = s.full_box("esds", 0, 0);
  uint32_t dsi_len = static_cast<uint32_t>(t.config_size);
  uint32_t dcd_len = 13 + 2 + dsi_len;
  s.u8(0x03);
  s.u8(3 + 2 + dcd_len + 3);
  s.u16(track_id);
  s.u8(0); /* no stream dependence, URL or OCR */
  s.u8(0x04);
  s.u8(dcd_len);
  s.u8(t.object_type);
  s.u8(0x15); /* audio stream, reserved bit */
  s.u24(0);   /* bufferSizeDB */
  s.u32(0);   /* maxBitrate */
  s.u32(0);   /* avgBitrate */
  s.u8(0x05);
  s.u8(dsi_len);
  s.bytes(t.config, t.config_size);
  s.u8(0x06);
  s.u8(1);
  s.u8(0x02); /* predefined: MP4 */
  s.end_box(esds);
  s.end_box(entry);
}

void write_trak(cs_fmp4_sink& s, const track& t, uint32_t track_id) {
  size_t trak = s.box("trak");
  size_t tkhd = s.full_box("tkhd", 0, 3); /* enabled, in movie */
  s.zeros(8);
  s.u32(track_id);
  s.zeros(4);
  s.u32(0); /* duration */
  s.zeros(8);
  s.u16(0); /* layer */
  s.u16(0); /* alternate group */
  s.u16(t.video ? 0 : 0x0100);
  s.u16(0);
  write_matrix(s);
  s.u32(t.video ? static_cast<uint32_t>(t.width) << 16 : 0);
  s.u32(t.video ? static_cast<uint32_t>(t.height) << 16 : 0);
  s.end_box(tkhd);

  size_t mdia = s.box("mdia");
  size_t mdhd = s.full_box("mdhd", 0, 0);
  s.zeros(8);
  s.u32(1000); /* timescale */
  s.u32(0);
  s.u16(0x55c4); /* language "und" */
  s.u16(0);
  s.end_box(mdhd);
  size_t hdlr = s.full_box("hdlr", 0, 0);
  s.u32(0);
  s.bytes(t.video ? "vide" : "soun", 4);
  s.zeros(12);
  s.bytes(t.video ? "VideoHandler" : "SoundHandler", 13);
  s.end_box(hdlr);

  size_t minf = s.box("minf");
  if (t.video) {
    size_t vmhd = s.full_box("vmhd", 0, 1);
    s.zeros(8);
    s.end_box(vmhd);
  } else {
    size_t smhd = s.full_box("smhd", 0, 0);
    s.zeros(4);
    s.end_box(smhd);
  }
  size_t dinf = s.box("dinf");
  size_t dref = s.full_box("dref", 0, 0);
  s.u32(1);
  s.end_box(s.full_box("url ", 0, 1)); /* media in the same file */
  s.end_box(dref);
  s.end_box(dinf);

  size_t stbl = s.box("stbl");
  size_t stsd = s.full_box("stsd", 0, 0);
  s.u32(1);
  if (t.video) {
    write_video_entry(s, t);
  } else {
    write_audio_entry(s, t, track_id);
  }
  s.end_box(stsd);
  /* The sample tables stay empty: every sample lives in a fragment. */
  for (const char* empty : {"stts", "stsc", "stco"}) {
    size_t box = s.full_box(empty, 0, 0);
    s.u32(0);
    s.end_box(box);
  }
  size_t stsz = s.full_box("stsz", 0, 0);
  s.zeros(8);
  s.end_box(stsz);
  s.end_box(stbl);
  s.end_box(minf);
  s.end_box(mdia);
  s.end_box(trak);
}

/* Collects the NAL units of an Annex B sample into w->nals; returns their
 * count (0 when there is none) or -1 when the list cannot grow. */
long collect_nals(cs_fmp4_writer* w, const uint8_t* data, size_t size, size_t* payload) {
  size_t pos = 0, count = 0;
  cs_nal_span nal;
  *payload = 0;
  while (cs_annexb_next_nal(data, size, &pos, &nal)) {
    if (count == w->nal_capacity) {
      size_t grown = w->nal_capacity ? w->nal_capacity * 2 : 16;
      void* p = HAL_Realloc(w->nals, grown * sizeof(cs_nal_span));
      if (p == nullptr) return -1;
      w->nals = static_cast<cs_nal_span*>(p);
      w->nal_capacity = grown;
    }
    w->nals[count++] = nal;
    *payload += 4 + nal.size;
  }
  return static_cast<long>(count);
}

}  // namespace

cs_fmp4_writer* cs_fmp4_writer_create(void) {
  return static_cast<cs_fmp4_writer*>(HAL_Malloc(sizeof(cs_fmp4_writer)));
}

void cs_fmp4_writer_destroy(cs_fmp4_writer* w) {
  if (w == nullptr) return;
  for (int i = 0; i < w->track_count; ++i) HAL_Free(w->tracks[i].config);
  HAL_Free(w->nals);
  HAL_Free(w);
}

int cs_fmp4_writer_add_video_track(cs_fmp4_writer* w, uint8_t object_type, uint16_t width, uint16_t height,
                                   const uint8_t* config, size_t config_size) {
  if (w == nullptr || config == nullptr || config_size == 0 || config_size > kMaxConfigSize) {
    return CS_FMP4_ERR_INVALID;
  }
  if (object_type != CS_FMP4_OTI_H264 && object_type != CS_FMP4_OTI_H265) return CS_FMP4_ERR_INVALID;
  track t{};
  t.video = true;
  t.object_type = object_type;
  t.width = width;
  t.height = height;
  return add_track(w, t, config, config_size);
}

int cs_fmp4_writer_add_audio_track(cs_fmp4_writer* w, uint8_t object_type, uint16_t channels,
                                   uint16_t bits_per_sample, uint32_t sample_rate, const uint8_t* asc,
                                   size_t asc_size) {
  if (w == nullptr || asc == nullptr || asc_size == 0 || asc_size > kMaxAscSize) return CS_FMP4_ERR_INVALID;
  if (object_type != CS_FMP4_OTI_AAC) return CS_FMP4_ERR_INVALID;
  track t{};
  t.object_type = object_type;
  t.channels = channels;
  t.bits_per_sample = bits_per_sample;
  t.sample_rate = sample_rate;
  return add_track(w, t, asc, asc_size);
}

int cs_fmp4_writer_write_init_segment(cs_fmp4_writer* w, uint8_t* out, size_t cap, size_t* size) {
  if (w == nullptr || size == nullptr || (out == nullptr && cap) || w->track_count == 0) {
    return CS_FMP4_ERR_INVALID;
  }
  cs_fmp4_sink s{out, cap, 0};
  write_ftyp(s);
  size_t moov = s.box("moov");
  write_mvhd(s, static_cast<uint32_t>(w->track_count) + 1);
  for (int i = 0; i < w->track_count; ++i) write_trak(s, w->tracks[i], static_cast<uint32_t>(i) + 1);
  size_t mvex = s.box("mvex");
  for (int i = 0; i < w->track_count; ++i) {
    size_t trex = s.full_box("trex", 0, 0);
    s.u32(static_cast<uint32_t>(i) + 1);
    s.u32(1); /* default_sample_description_index */
    s.zeros(12);
    s.end_box(trex);
  }
  s.end_box(mvex);
  s.end_box(moov);
  *size = s.pos;
  return s.fits() ? CS_FMP4_OK : CS_FMP4_ERR_SPACE;
}

int cs_fmp4_writer_write_sample(cs_fmp4_writer* w, int track_index, const uint8_t* data, size_t data_size,
                                uint64_t ts_ms, int sync, uint8_t* out, size_t cap, size_t* size) {
  if (w == nullptr || size == nullptr || data == nullptr || data_size == 0 || (out == nullptr && cap) ||
      track_index < 0 || track_index >= w->track_count) {
    return CS_FMP4_ERR_INVALID;
  }
  track& t = w->tracks[track_index];
  size_t payload = data_size;
  long nal_count = 0;
  if (t.video) {
    nal_count = collect_nals(w, data, data_size, &payload);
    if (nal_count < 0) return CS_FMP4_ERR_NO_MEMORY;
    if (nal_count == 0) return CS_FMP4_ERR_FORMAT;
  }
  if (payload > UINT32_MAX - kMoofSize - 8) return CS_FMP4_ERR_INVALID;
  *size = kMoofSize + 8 + payload;
  if (*size > cap) return CS_FMP4_ERR_SPACE;

  uint32_t duration = t.video ? CS_FMP4_DEFAULT_VIDEO_DURATION : CS_FMP4_DEFAULT_AUDIO_DURATION;
  if (t.has_last && ts_ms > t.last_ts && ts_ms - t.last_ts <= UINT32_MAX) {
    duration = static_cast<uint32_t>(ts_ms - t.last_ts);
  }
  bool sync_sample = sync || !t.video;

  cs_fmp4_sink s{out, cap, 0};
  size_t moof = s.box("moof");
  size_t mfhd = s.full_box("mfhd", 0, 0);
  s.u32(w->sequence + 1);
  s.end_box(mfhd);
  size_t traf = s.box("traf");
  size_t tfhd = s.full_box("tfhd", 0, kTfhdDefaultBaseIsMoof);
  s.u32(static_cast<uint32_t>(track_index) + 1);
  s.end_box(tfhd);
  size_t tfdt = s.full_box("tfdt", 1, 0);
  s.u64(ts_ms);
  s.end_box(tfdt);
  size_t trun = s.full_box("trun", 0, kTrunFlags);
  s.u32(1);
  s.u32(static_cast<uint32_t>(kMoofSize + 8)); /* data offset: the mdat payload */
  s.u32(duration);
  s.u32(static_cast<uint32_t>(payload));
  s.u32(sync_sample ? kSyncSampleFlags : kNonSyncSampleFlags);
  s.end_box(trun);
  s.end_box(traf);
  s.end_box(moof);

  s.u32(static_cast<uint32_t>(8 + payload));
  s.bytes("mdat", 4);
  if (t.video) {
    for (long i = 0; i < nal_count; ++i) {
      s.u32(static_cast<uint32_t>(w->nals[i].size));
      s.bytes(w->nals[i].data, w->nals[i].size);
    }
  } else {
    s.bytes(data, data_size);
  }

  ++w->sequence;
  t.last_ts = ts_ms;
  t.has_last = true;
  return CS_FMP4_OK;
}
