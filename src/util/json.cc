/*
 * Writes JSON without added whitespace; non-ASCII text stays unescaped.
 */
#include "util/json.h"

namespace vantorel {

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantorel
