/* Export and linkage macros shared by every public header. */
#ifndef ZR_API_H
#define ZR_API_H

#if defined(__GNUC__) || defined(__clang__)
#define ZR_API __attribute__((visibility("default")))
#define ZR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ZR_API
#define ZR_PRINTF(fmt_index, first_arg)
#endif

#ifdef __cplusplus
#define ZR_EXTERN_C_BEGIN extern "C" {
#define ZR_EXTERN_C_END }
#else
#define ZR_EXTERN_C_BEGIN
#define ZR_EXTERN_C_END
#endif

#endif /* ZR_API_H */
