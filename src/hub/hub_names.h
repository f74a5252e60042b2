// The names a download is asked for: a hub repository id, a revision, and
// the sizes shown to the user. Checked here, before any script is built,
// so a name outside these rules never reaches a server's shell.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel {

/// "owner/name", each part [A-Za-z0-9][A-Za-z0-9._-]*, at most 96 characters.
bool is_valid_repo_id(std::string_view repo);

/// The name part of a valid repository id.
std::string_view repo_name_part(std::string_view repo);

/// A branch, tag or commit: [A-Za-z0-9._/-], at most 128 characters, no
/// empty, "." or ".." segment, not starting with "-".
bool is_valid_revision(std::string_view revision);

/// The revision as one URL path segment ("/" becomes "%2F").
std::string revision_in_url(std::string_view revision);

/// Each "/"-separated segment of a hub file name percent-encoded (every byte
/// outside A-Za-z0-9 and "-._~"), the "/" kept.
std::string file_name_in_url(std::string_view name);

/// Whether a file name the hub lists can be stored under the job folder:
/// non-empty, at most 1024 bytes, relative, no empty, "." or ".." segment,
/// no control character or backslash.
bool is_storable_file_name(std::string_view name);

/// A byte count as the messages show it: "512 B", "988.1 MB", "15.2 GB"
/// (powers of 1000, one decimal).
std::string format_bytes(std::uint64_t bytes);

}  // namespace vantorel
