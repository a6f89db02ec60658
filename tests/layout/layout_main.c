/* quorclient.h gives the same layout whatever packing or enum size the including program's
 * compiler defaults to: the tables of a default compilation, one with -fshort-enums and one
 * with -fpack-struct=1 must agree row by row. Exits 1, naming each difference, when not. */
#include <stdio.h>
#include <string.h>

#include "layout_probe.h"

static int Compare(const char* flags, const struct LayoutEntry* seen) {
  int differences = 0;
  for (size_t i = 0; layout_default[i].name != NULL; ++i) {
    if (seen[i].a != layout_default[i].a || seen[i].b != layout_default[i].b) {
      printf("%s: %s is %zu/%zu, by default %zu/%zu\n", flags, layout_default[i].name, seen[i].a,
             seen[i].b, layout_default[i].a, layout_default[i].b);
      ++differences;
    }
  }
  return differences;
}

int main(void) {
  int differences =
      Compare("-fshort-enums", layout_short_enums) + Compare("-fpack-struct=1", layout_packed);
  size_t rows = 0;
  while (layout_default[rows].name != NULL) ++rows;
  printf("%zu rows compared, %d differences\n", rows, differences);
  return differences == 0 ? 0 : 1;
}
