#include "platform/memory.h"

#include <malloc.h>

namespace Halvo::Platform {

// glibc has no working-set call; trimming the allocator's free memory is the
// nearest equivalent. Its result only says whether anything was released.
void TrimWorkingSet() { ::malloc_trim(0); }

}  // namespace Halvo::Platform
