#include "platform/foundation/Uuid.hpp"

#include <uuid/uuid.h>

namespace ltv {

std::string newUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_upper(raw, text);
  return text;
}

}  // namespace ltv
