#include "platform/foundation/Memory.hpp"

#include <malloc.h>

namespace ltv {

void releaseFreedMemory() {
  malloc_trim(0);
}

}  // namespace ltv
