/*
 * Audio codec adapter: a small uniform interface over AAC-LC (encoder and
 * decoder), G.722 and Opus (libopus; in builds with ZR_WITH_OPUS=OFF its
 * functions log a warning and fail). All PCM is signed 16-bit, interleaved.
 * Diagnostics go to HAL_Printf.
 *
 * Threads: each codec object is used by one thread at a time; different
 * objects may be used from different threads concurrently.
 */
#ifndef ZR_HAL_CODEC_H
#define ZR_HAL_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* ---- AAC-LC encoder (raw blocks, no ADTS headers) ---- */

typedef struct hal_aac_encoder_s hal_aac_encoder_t;

/* Encoder for sample_rate Hz, channels channels and bitrate bit/s in total.
 * *in_block_bytes receives the PCM bytes one encode call should be given
 * (1024 samples per channel), *max_out_bytes the largest block it can
 * produce. Either output pointer may be null. Null on failure. */
ZR_API hal_aac_encoder_t* HAL_CreateAacEncoder(int sample_rate, int channels, int bitrate,
                                               int* in_block_bytes, int* max_out_bytes);
/* Encodes pcm_size bytes of PCM into output (output_size bytes, at least
 * max_out_bytes). Returns the bytes produced, which may be 0 while the
 * encoder fills its look-ahead, or -1. Passing a null pcm with size 0
 * flushes the delayed blocks at the end of a stream. */
ZR_API int HAL_AacEncode(hal_aac_encoder_t* enc, const int16_t* pcm, int pcm_size,
                         uint8_t* output, int output_size);
/* New total bitrate in bit/s: 0 or -1. */
ZR_API int HAL_AacEncoderSetBitrate(hal_aac_encoder_t* enc, int bitrate);
/* Null is ignored. */
ZR_API void HAL_DestroyAacEncoder(hal_aac_encoder_t* enc);

/* AudioSpecificConfig of the encoder's stream (2 bytes for AAC-LC) into
 * out; *size is the capacity on entry and the length on return. 0 or -1. */
ZR_API int HAL_AacEncoderGetConfig(hal_aac_encoder_t* enc, uint8_t* out, int* size);

/* ---- AAC decoder (raw blocks) ----
 * Present only in builds with the AAC decoder (the default; the CMake
 * option ZR_WITH_FAAD=OFF leaves it out, and these symbols are then missing
 * from the library). */

typedef struct hal_aac_decoder_s hal_aac_decoder_t;

/* Decoder of raw AAC-LC blocks at sample_rate Hz with channels channels;
 * duration_ms is the block duration the caller works with. Null on failure. */
ZR_API hal_aac_decoder_t* HAL_CreateAacDecoder(int sample_rate, int channels, int duration_ms);
/* Decodes one block of size bytes (at most 1536 are used). *pcm_size holds
 * the capacity of pcm in bytes on entry and the bytes written on return.
 * 0; -1 on a decode error (*pcm_size = 0); -2 when the capacity is below
 * channels x 2048 bytes, or below what the block decoded to (a stream with
 * more channels than configured: that block is consumed and its audio
 * dropped); the required size is written to *pcm_size. */
ZR_API int HAL_AacDecode(hal_aac_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm,
                         int* pcm_size);
/* Null is ignored. */
ZR_API void HAL_DestroyAacDecoder(hal_aac_decoder_t* dec);

/* ---- G.722 (16 kHz mono; 64, 56 or 48 kbit/s, one code byte per two samples) ---- */

typedef struct hal_g722_encoder_s hal_g722_encoder_t;
typedef struct hal_g722_decoder_s hal_g722_decoder_t;

/* Encoder for 16000 Hz mono input; a bitrate other than 48000, 56000 or
 * 64000 is replaced by 64000. Null for other rates or channel counts. */
ZR_API hal_g722_encoder_t* HAL_CreateG722Encoder(int sample_rate, int channels, int bitrate);
/* Encodes sample_count samples into output (output_size bytes). Returns
 * the bytes produced, or -1 (also when output cannot hold them; nothing is
 * written then). An odd trailing sample is kept for the next call. */
ZR_API int HAL_G722Encode(hal_g722_encoder_t* enc, const int16_t* samples, int sample_count,
                          uint8_t* output, int output_size);
/* Null is ignored. */
ZR_API void HAL_DestroyG722Encoder(hal_g722_encoder_t* enc);

/* Decoder (64 kbit/s) producing mono PCM at 16000 Hz, or 8000 Hz when
 * sample_rate is 8000; duration_ms sets the block size the output must hold.
 * Null for other rates or channel counts. */
ZR_API hal_g722_decoder_t* HAL_CreateG722Decoder(int sample_rate, int channels, int duration_ms);
/* Decodes size bytes. *pcm_size holds the capacity of pcm in bytes on entry
 * and the bytes written on return. 0; -1 on failure; -2 when the capacity is
 * below one block (frame size x 2 bytes) or below what size bytes decode to
 * (the required size is written to *pcm_size). */
ZR_API int HAL_G722Decode(hal_g722_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm,
                          int* pcm_size);
/* Null is ignored. */
ZR_API void HAL_DestroyG722Decoder(hal_g722_decoder_t* dec);

/* ---- Opus (libopus). Builds with ZR_WITH_OPUS=OFF keep these functions,
 * but each create, encode and decode logs "blocked BUILD_OPUS=0" and fails. ---- */

typedef struct hal_opus_encoder_s hal_opus_encoder_t;
typedef struct hal_opus_decoder_s hal_opus_decoder_t;

/* Encoder (VoIP mode) for sample_rate 8000, 12000, 16000, 24000 or 48000 Hz,
 * 1 or 2 channels, bitrate bit/s (0: libopus's default). Null on failure. */
ZR_API hal_opus_encoder_t* HAL_CreateOpusEncoder(int sample_rate, int channels, int bitrate);
/* Encodes sample_count interleaved samples (all channels; per channel 2.5,
 * 5, 10, 20, 40 or 60 ms) into one packet in output. Bytes produced, or -1. */
ZR_API int HAL_OpusEncode(hal_opus_encoder_t* enc, const int16_t* pcm, int sample_count,
                          uint8_t* output, int output_size);
/* Null is ignored. */
ZR_API void HAL_DestroyOpusEncoder(hal_opus_encoder_t* enc);
/* Decoder producing sample_rate Hz PCM with channels channels; duration_ms
 * is the packet duration the caller works with. Null on failure. */
ZR_API hal_opus_decoder_t* HAL_CreateOpusDecoder(int sample_rate, int channels, int duration_ms);
/* Decodes one packet. *pcm_size holds the capacity of pcm in bytes on entry
 * and the bytes written on return. 0; -1 on failure (*pcm_size = 0); -2 when
 * the capacity is below what the packet decodes to (the required size is
 * written to *pcm_size). */
ZR_API int HAL_OpusDecode(hal_opus_decoder_t* dec, const uint8_t* data, int size, int16_t* pcm,
                          int* pcm_size);
/* Null is ignored. */
ZR_API void HAL_DestroyOpusDecoder(hal_opus_decoder_t* dec);

ZR_EXTERN_C_END

#endif /* ZR_HAL_CODEC_H */
