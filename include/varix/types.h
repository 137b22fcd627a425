/* Basic conventions of the varix interface: C linkage, export visibility,
 * fixed-width types and compile-time layout checks. */
#ifndef VARIX_TYPES_H
#define VARIX_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VARIX_EXTERN_C extern "C"
#define VARIX_BEGIN_DECLS extern "C" {
#define VARIX_END_DECLS }
#else
#define VARIX_EXTERN_C
#define VARIX_BEGIN_DECLS
#define VARIX_END_DECLS
#endif

/* Every export of the library carries this mark; nothing else is visible. */
#define VARIX_API __attribute__((visibility("default")))

/* Compile-time checks of record sizes and field offsets. */
#ifdef __cplusplus
#define VARIX_ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define VARIX_ASSERT_OFFSET(type, field, off) \
  static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#else
#define VARIX_ASSERT_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#define VARIX_ASSERT_OFFSET(type, field, off) \
  _Static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#endif

/* The records were laid out for a platform whose `long` has 32 bits: the
 * interface spells every such field and parameter as int32_t, and records
 * shared with the card are packed to 4 bytes where they say so. */

#endif
