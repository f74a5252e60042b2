/*
 * Applies the name rule by hand, with plain ASCII ranges, so the locale has no say in the answer.
 */
#include "docker/container_name_rule.h"

namespace vantorel {

bool is_valid_container_name(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must come first: front() needs a character to read.
  if (name.empty() || name.size() > 128 || !alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace vantorel
