#include "memory_release.h"

#include <malloc.h>

bool release_free_memory(std::size_t keep_bytes) {
    // mallinfo2 walks the arenas: cheap next to the main loop's pause between two calls.
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks <= keep_bytes) {
        return false;
    }
    malloc_trim(0);
    return true;
}
