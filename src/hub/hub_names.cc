/*
 * Checks hub names against fixed character rules and prepares them for URLs and messages. The
 * repository and revision checks accept ASCII letters, digits and a few marks, so spaces and shell
 * characters fail. The file name check is looser, since a listed name may hold spaces or UTF-8,
 * and file_name_in_url escapes those bytes. The encoders validate nothing themselves, so a name
 * has to be checked separately.
 */
#include "hub/hub_names.h"

#include <cstdio>

#include "util/text.h"

namespace vantorel {

namespace {

// Plain ASCII ranges keep the answer independent of the locale, and bytes above 0x7F fail whether
// char is signed or not.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_repo_part(std::string_view part) {
  if (part.empty() || !is_alnum(part.front())) return false;
  for (char c : part) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_dot_segment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

}  // namespace

bool is_valid_repo_id(std::string_view repo) {
  if (repo.size() > 96) return false;
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash; a second one stays in the right part, where is_repo_part
  // refuses it, so "a/b/c" fails.
  return is_repo_part(repo.substr(0, slash)) && is_repo_part(repo.substr(slash + 1));
}

std::string_view repo_name_part(std::string_view repo) {
  auto slash = repo.find('/');
  return slash == std::string_view::npos ? repo : repo.substr(slash + 1);
}

bool is_valid_revision(std::string_view revision) {
  if (revision.empty() || revision.size() > 128 || revision.front() == '-') return false;
  for (char c : revision) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-' && c != '/') return false;
  }
  for (auto segment : split(revision, '/')) {
    if (is_dot_segment(segment)) return false;
  }
  return true;
}

std::string revision_in_url(std::string_view revision) {
  std::string out;
  for (char c : revision) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string file_name_in_url(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    // Without the unsigned cast a byte such as 0xC3 could be negative and index outside hex; here
    // it gives 12 and 3, hence "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

bool is_storable_file_name(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') return false;
  }
  for (auto segment : split(name, '/')) {
    // A leading slash gives an empty first segment, so absolute paths are refused here too.
    if (is_dot_segment(segment)) return false;
  }
  return true;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  // Rounding to one decimal may carry into the next unit (999.96 KB).
  while (value >= 999.95 && unit < 5) {
    // 999,960 bytes enter as 999.96 and leave as 0.99996, printed "1.0 MB". The bound on unit
    // keeps the index inside units.
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace vantorel
