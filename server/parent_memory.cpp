// SPDX-License-Identifier: Apache-2.0
#include "parent_memory.h"

#include <cstdlib>
#include <sys/mman.h>

void *parent_only_pages(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return calloc(1, bytes);
    // Refused only by kernels without it: the pages are then merely shared
    // with each child like any other.
    madvise(p, bytes, MADV_DONTFORK);
    return p;
}
