/*
 * Fragmented-MP4 box writer (ISO/IEC 14496-12, with the sample entries of
 * ISO/IEC 14496-15 and ISO/IEC 14496-14): the initialisation segment (ftyp
 * and moov with one trak per track and mvex/trex) and one movie fragment
 * (moof with mfhd/traf/tfhd/tfdt/trun, then mdat) per sample.
 *
 * Why not a general muxer: recording streams every fragment straight into
 * an upload, so it wants exactly one fragment per frame, written at once,
 * no media held back, and no allocation per fragment once the caller's
 * output buffer has grown to the largest frame. General muxers buffer
 * fragments, interleave and allocate per packet; this writer does none of
 * that and is a few hundred lines.
 *
 * Pure: bytes in, bytes out into caller buffers; no I/O, no clock. The state
 * kept between calls is the track list, the fragment sequence number (from
 * 1) and each track's last timestamp. Memory comes from HAL_Malloc (track
 * records and a reusable list of NAL positions). A writer belongs to one
 * thread at a time.
 *
 * Times are milliseconds: the movie and every track use timescale 1000.
 */
#ifndef CLOUD_STORAGE_CS_FMP4_WRITER_H
#define CLOUD_STORAGE_CS_FMP4_WRITER_H

#include <stddef.h>
#include <stdint.h>

#define CS_FMP4_OK 0
#define CS_FMP4_ERR_INVALID (-1)  /* null argument, bad track index, empty sample */
#define CS_FMP4_ERR_NO_MEMORY (-2)
#define CS_FMP4_ERR_TOO_MANY (-3) /* track limit reached */
#define CS_FMP4_ERR_SPACE (-4)    /* out buffer too small; *size holds the need */
#define CS_FMP4_ERR_FORMAT (-5)   /* video sample without any Annex B NAL unit */

/* Most tracks one writer holds. */
#define CS_FMP4_MAX_TRACKS 4

/* Object type indications of the tracks (ISO/IEC 14496-1 registry). */
#define CS_FMP4_OTI_H264 0x21
#define CS_FMP4_OTI_H265 0x23
#define CS_FMP4_OTI_AAC 0x40

/* Default durations (ms) of a track's first sample, and of a sample whose
 * timestamp does not exceed the previous one. */
#define CS_FMP4_DEFAULT_VIDEO_DURATION 40
#define CS_FMP4_DEFAULT_AUDIO_DURATION 128

typedef struct cs_fmp4_writer cs_fmp4_writer;

/* Null when out of memory. */
cs_fmp4_writer* cs_fmp4_writer_create(void);
/* Null is ignored. */
void cs_fmp4_writer_destroy(cs_fmp4_writer* w);

/* Adds a video track: object type CS_FMP4_OTI_H264 (sample entry 'avc1'
 * holding `config` as avcC) or CS_FMP4_OTI_H265 ('hvc1' holding hvcC);
 * `config` is copied. Returns the track index (0, 1, ...) or a negative
 * CS_FMP4_ERR_ code (unknown object type or empty config: INVALID). */
int cs_fmp4_writer_add_video_track(cs_fmp4_writer* w, uint8_t object_type, uint16_t width, uint16_t height,
                                   const uint8_t* config, size_t config_size);

/* Adds an audio track: object type CS_FMP4_OTI_AAC (sample entry 'mp4a'
 * with an esds holding the AudioSpecificConfig `asc`, copied). Returns the
 * track index or a negative code. */
int cs_fmp4_writer_add_audio_track(cs_fmp4_writer* w, uint8_t object_type, uint16_t channels,
                                   uint16_t bits_per_sample, uint32_t sample_rate, const uint8_t* asc,
                                   size_t asc_size);

/* Writes ftyp (major brand "isom", minor version 1, compatible "isom",
 * "mp42", "avc1", "dash", "iso5") and moov for the tracks added so far into
 * out[0..cap). Returns 0 with *size the length, CS_FMP4_ERR_SPACE with *size
 * the length needed, CS_FMP4_ERR_INVALID without tracks or arguments. */
int cs_fmp4_writer_write_init_segment(cs_fmp4_writer* w, uint8_t* out, size_t cap, size_t* size);

/* Writes one movie fragment holding exactly this sample into out[0..cap):
 * moof (next sequence number; traf with base media decode time = ts_ms and
 * one trun entry) then mdat. The duration is ts_ms minus the track's previous
 * timestamp, or the track's default when there is none or it is not smaller.
 * Video samples are Annex B access units and are stored as 4-byte
 * length-prefixed NAL units; audio samples are stored as given and always
 * marked sync (every AAC frame decodes on its own). Returns 0 with *size the
 * fragment length, CS_FMP4_ERR_SPACE with *size the length needed (nothing
 * changes; call again with a larger buffer), or another negative code. */
int cs_fmp4_writer_write_sample(cs_fmp4_writer* w, int track, const uint8_t* data, size_t data_size,
                                uint64_t ts_ms, int sync, uint8_t* out, size_t cap, size_t* size);

#endif /* CLOUD_STORAGE_CS_FMP4_WRITER_H */
