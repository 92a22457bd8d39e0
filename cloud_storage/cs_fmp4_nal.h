/*
 * H.264 / H.265 elementary-stream helpers for the fMP4 writer: splitting an
 * Annex B access unit into its NAL units, and building the decoder
 * configuration records of ISO/IEC 14496-15 (avcC for H.264, hvcC for H.265)
 * from the parameter sets a key frame carries.
 *
 * Pure: no I/O, no clock, no allocation, no state between calls. Any thread
 * may call any function. Input bytes come from the application (pushed
 * frames) and are treated as untrusted: every read is bounds-checked.
 */
#ifndef CLOUD_STORAGE_CS_FMP4_NAL_H
#define CLOUD_STORAGE_CS_FMP4_NAL_H

#include <stddef.h>
#include <stdint.h>

/* Result codes of the record builders. */
#define CS_NAL_OK 0
#define CS_NAL_ERR_INVALID (-1)     /* null argument or no start code at all */
#define CS_NAL_ERR_NO_SPS (-2)      /* no (parsable) sequence parameter set */
#define CS_NAL_ERR_NO_PPS (-3)      /* no picture parameter set */
#define CS_NAL_ERR_NO_VPS (-4)      /* H.265: no video parameter set */
#define CS_NAL_ERR_TOO_MANY (-5)    /* more parameter sets or bytes than a record holds */
#define CS_NAL_ERR_SPACE (-6)       /* out buffer too small; *size holds the need */

/* One NAL unit: its bytes from the NAL header on, without the start code
 * and without the zero bytes that may precede the next start code. */
typedef struct cs_nal_span {
  const uint8_t* data;
  size_t size;
} cs_nal_span;

/* Iterates over the NAL units of an Annex B buffer (3- or 4-byte start
 * codes). *pos starts at 0 and is advanced by each call. Bytes before the
 * first start code and empty NAL units are skipped. Returns 1 with *nal
 * filled, 0 at the end. */
int cs_annexb_next_nal(const uint8_t* data, size_t size, size_t* pos, cs_nal_span* nal);

/* NAL unit type: H.264 (low 5 bits of the first byte), H.265 (bits 1-6). */
static inline int cs_h264_nal_type(const cs_nal_span* nal) { return nal->size ? nal->data[0] & 0x1f : -1; }
static inline int cs_h265_nal_type(const cs_nal_span* nal) { return nal->size ? (nal->data[0] >> 1) & 0x3f : -1; }

/* Builds an AVCDecoderConfigurationRecord (4-byte NAL lengths) from the SPS
 * and PPS units of an Annex B access unit into out[0..cap). Returns 0 with
 * *size the record length, CS_NAL_ERR_SPACE with *size the length needed,
 * or another negative CS_NAL_ERR_ code. */
int cs_build_avcc(const uint8_t* annexb, size_t annexb_size, uint8_t* out, size_t cap, size_t* size);

/* Builds an HEVCDecoderConfigurationRecord (4-byte NAL lengths) from the
 * VPS, SPS and PPS units of an Annex B access unit; profile, tier, level,
 * chroma format, bit depths and temporal layers come from the first SPS.
 * Codes as cs_build_avcc. */
int cs_build_hvcc(const uint8_t* annexb, size_t annexb_size, uint8_t* out, size_t cap, size_t* size);

#endif /* CLOUD_STORAGE_CS_FMP4_NAL_H */
