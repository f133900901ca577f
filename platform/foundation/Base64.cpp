#include "platform/foundation/Base64.hpp"

#include <glib.h>

namespace ltv {

std::string base64Encoded(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string encoded(text);
  g_free(text);
  return encoded;
}

}  // namespace ltv
