/* One row of a layout table: a type's size and alignment, or a field's offset and size. */
#ifndef LAYOUT_PROBE_H
#define LAYOUT_PROBE_H

#include <stddef.h>

struct LayoutEntry {
  const char* name;
  size_t a;
  size_t b;
};

extern const struct LayoutEntry layout_default[];
extern const struct LayoutEntry layout_short_enums[];
extern const struct LayoutEntry layout_packed[];

#endif
