/*
 * Turns the hub's JSON into a list of files, or into one sentence saying what is wrong with it.
 * read_revision_listing stops at the first problem, so a caller gets a complete listing or an
 * error, not a part of one. File names must pass is_storable_file_name before they are listed, and
 * those quoted in an error go through shown.
 */
#include "hub/revision_listing.h"

#include <limits>
#include <set>

#include "hub/hub_names.h"
#include "util/json.h"
#include "util/text.h"

namespace vantorel {

namespace {

// Upper-case digits fail as well, so an accepted checksum has one spelling and can be compared as
// plain text.
bool is_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A name quoted for a message: the hub's text may hold anything.
std::string shown(std::string_view name) {
  // Cutting at 200 bytes can split a multi-byte character, so the conversion runs after the cut.
  std::string text = utf8_lossy(name.substr(0, 200));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return text;
}

}  // namespace

std::uint64_t RevisionListing::total_bytes() const {
  std::uint64_t total = 0;
  // The sum cannot wrap for a listing built by read_revision_listing, which caps the total at half
  // the 64-bit range.
  for (const auto& file : files) total += file.size;
  return total;
}

std::variant<RevisionListing, std::string> read_revision_listing(std::string_view json) {
  // The final false makes the parser return a discarded value on bad input instead of throwing.
  Json doc = Json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string("The hub's file list is not a JSON object.");
  RevisionListing listing;
  if (auto gated = doc.find("gated"); gated != doc.end()) {
    // The flag may be a boolean or a text such as "manual"; false, null, an empty text or a
    // missing key leaves the listing open.
    listing.gated = (gated->is_boolean() && gated->get<bool>()) || (gated->is_string() && !gated->get_ref<const std::string&>().empty());
  }
  auto siblings = doc.find("siblings");
  if (siblings == doc.end() || !siblings->is_array()) return std::string("The hub's file list has no files.");
  // The sum must fit: a total that wraps would pass the free space check.
  constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max() / 2;
  std::uint64_t total = 0;
  std::set<std::string> seen;
  for (const auto& sibling : *siblings) {
    if (!sibling.is_object()) return std::string("The hub's file list holds an entry that is not a file.");
    auto name = sibling.find("rfilename");
    if (name == sibling.end() || !name->is_string()) return std::string("The hub's file list holds a file without a name.");
    const std::string& file_name = name->get_ref<const std::string&>();
    if (!is_storable_file_name(file_name)) {
      return "The hub lists a file name that cannot be stored safely: " + shown(file_name);
    }
    if (!seen.insert(file_name).second) return "The hub lists the file " + shown(file_name) + " twice.";
    HubFile file{file_name, 0, std::nullopt};
    auto size = sibling.find("size");
    if (size == sibling.end() || !size->is_number_unsigned()) {
      // A non-negative number held as a signed integer is accepted too; a negative, fractional,
      // textual or missing size ends in the error.
      if (size != sibling.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
        file.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
      } else {
        return "The hub gives no size for the file " + shown(file_name) + ".";
      }
    } else {
      file.size = size->get<std::uint64_t>();
    }
    // Comparing with the room left avoids adding first, which could wrap. total stays at or below
    // kMaxTotal, so the subtraction cannot go below zero.
    if (file.size > kMaxTotal - total) return "The hub gives an impossible size for the file " + shown(file_name) + ".";
    total += file.size;
    if (auto lfs = sibling.find("lfs"); lfs != sibling.end() && lfs->is_object()) {
      // A null checksum counts as none, while one of the wrong type or shape refuses the whole
      // listing.
      if (auto sha = lfs->find("sha256"); sha != lfs->end() && !sha->is_null()) {
        if (!sha->is_string() || !is_sha256(sha->get_ref<const std::string&>())) {
          return "The hub gives a malformed checksum for the file " + shown(file_name) + ".";
        }
        file.sha256 = sha->get<std::string>();
      }
    }
    listing.files.push_back(std::move(file));
  }
  if (listing.files.empty()) return std::string("The hub's file list has no files.");
  return listing;
}

}  // namespace vantorel
