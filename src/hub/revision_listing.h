// The hub's answer to "which files make up this revision": the JSON of
// GET {hub}/api/models/{repo}/revision/{revision}?blobs=true, read here on
// the desktop so a server's shell never parses it. Every name it lists is
// checked before it can reach a script, since the server writes files by it.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorel {

/// One file of a revision.
struct HubFile {
  std::string name;  ///< `rfilename`, storable (see is_storable_file_name)
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  ///< 64 lower-case hex digits, large files only
  bool operator==(const HubFile&) const = default;
};

/// The files of one revision, in the hub's order, and whether the hub marks
/// the repository gated (its files then need a token).
struct RevisionListing {
  std::vector<HubFile> files;
  bool gated = false;
  std::uint64_t total_bytes() const;
};

/// Reads the revision API's JSON, or says in one sentence why it cannot be
/// used: not JSON, no `siblings` list, a file without a whole size, a
/// checksum that is not 64 hex digits, a name that cannot be stored safely,
/// or one name listed twice. A file too large to count is refused too.
std::variant<RevisionListing, std::string> read_revision_listing(std::string_view json);

}  // namespace vantorel
