#pragma once

// Memory a burst made the allocator take (a flood of binds, a large message the library read)
// stays with the process when it is freed, unless it is handed back: a board with little memory
// needs it back.

#include <cstddef>

// Hands the allocator's free memory back to the system once more than `keep_bytes` of it are
// free; returns whether it did.
bool release_free_memory(std::size_t keep_bytes);
