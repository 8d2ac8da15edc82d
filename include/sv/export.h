/* Export macro shared by the public headers.
 *
 * Every library is built with hidden visibility by default; only the fifteen
 * entry points a host binds by name carry SV_EXPORT. A version script at link
 * time enforces the same list a second time.
 */
#ifndef SV_EXPORT_H
#define SV_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#  define SV_EXPORT __attribute__((visibility("default")))
#  define SV_PRINTF_LIKE(fmt_index, first_arg) \
     __attribute__((format(printf, fmt_index, first_arg)))
#else
#  define SV_EXPORT
#  define SV_PRINTF_LIKE(fmt_index, first_arg)
#endif

#ifdef __cplusplus
#  define SV_NOEXCEPT noexcept
#else
#  define SV_NOEXCEPT
#endif

#endif /* SV_EXPORT_H */
