/*
 * Sets glibc's arena limit to kMallocArenas through mallopt's M_ARENA_MAX option.
 */
#include "app/shell/window/malloc_arenas.h"

#include <malloc.h>

namespace shell {

void limit_malloc_arenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

}  // namespace shell
