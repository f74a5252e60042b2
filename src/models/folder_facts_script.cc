#include "models/folder_facts_script.h"

#include <algorithm>

#include "docker/script_markers.h"
#include "models/model_rules.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::string_view kFactsMarker = "__MODEL_FACTS__";
constexpr std::string_view kFactsEndMarker = "__MODEL_FACTS_END__";

}  // namespace

std::string folder_facts_script(std::string_view directory_form) {
  const std::string config_read = std::to_string(kConfigBound + 1);
  std::string s;
  // Bytes stay bytes in sed and awk, whatever the login's locale.
  s += "LC_ALL=C; export LC_ALL\n";
  s += "d=" + std::string(directory_form) + "\n";
  s += "[ -d \"$d\" ] || { " + marker_echo(kNoDirectoryMarker) + "; exit 4; }\n";
  s += marker_echo(kFactsMarker) + "\n";
  // Every shipped line gets its "|"; the empty line after a file ends a
  // last line that had no line feed (a file's own empty lines read "|").
  s += "put() { sed 's/^/|/'; echo; }\n";
  s += "for f in \"$d\"/*; do\n"
       "  [ -d \"$f\" ] || continue\n"
       "  n=${f##*/}\n"
       // Discovery never lists these: the hub's cache (which du would walk
       // at length) and names a line cannot carry.
       "  [ \"$n\" = huggingface ] && continue\n"
       "  case $n in *'\n'*) continue ;; esac\n"
       "  printf 'F %s\\n' \"$n\"\n"
       // -L: a folder of links into a cache counts what the links reach.
       "  s=$(du -skL \"$f\" 2>/dev/null); echo \"D ${s%%[!0-9]*}\"\n"
       // Sizes from the file system: no weight file is read to count it.
       "  ls -lnLd \"$f\"/*.safetensors \"$f\"/*.bin \"$f\"/*.pt \"$f\"/*.pth 2>/dev/null | awk '/^-/ { if ($NF ~ "
       "/\\.safetensors$/) { s += $5; n++ } else { p += $5; m++ } } END { printf \"W %.0f %d %.0f %d\\n\", s, n, p, "
       "m }'\n"
       "  c=\"$f/config.json\"\n"
       "  if [ -f \"$c\" ]; then\n"
       "    if [ -r \"$c\" ]; then echo C; head -c " +
       config_read +
       " <\"$c\" | put; else echo 'U config'; fi\n"
       "  fi\n"
       "  i=\"$f/model.safetensors.index.json\"\n"
       "  if [ -f \"$i\" ]; then\n"
       "    if [ -r \"$i\" ]; then echo I; head -c " +
       std::to_string(kIndexHeadBound) +
       " <\"$i\" | put; else echo 'U index'; fi\n"
       "    continue\n"
       "  fi\n"
       // A safetensors file opens with its header's length (8 bytes, little
       // endian), then the header: JSON naming each tensor's type and shape.
       "  k=0\n"
       "  for w in \"$f\"/*.safetensors; do\n"
       "    [ -f \"$w\" ] || continue\n"
       "    k=$((k + 1))\n"
       "    if [ $k -gt " +
       std::to_string(kHeaderFilesBound) +
       " ] || [ ! -r \"$w\" ]; then echo 'H -'; continue; fi\n"
       "    set -- $(od -An -v -tu1 -N8 <\"$w\")\n"
       "    h=-1\n"
       "    if [ $# -eq 8 ] && [ \"$5$6$7$8\" = 0000 ]; then h=$(($1 + $2 * 256 + $3 * 65536 + $4 * 16777216)); fi\n"
       "    if [ $h -ge 2 ] && [ $h -le " +
       std::to_string(kHeaderBound) +
       " ]; then echo \"H $h\"; tail -c +9 <\"$w\" | head -c $h | put; else echo 'H -'; fi\n"
       "  done\n"
       "done\n";
  s += marker_echo(kFactsEndMarker) + "\n";
  return s;
}

namespace {

bool read_count(std::string_view text, std::uint64_t& out) {
  unsigned long long value = 0;
  if (!parse_unsigned(text, ~0ULL, value)) return false;
  out = value;
  return true;
}

// Which part of a folder's block the shipped lines that follow belong to.
enum class Part { none, config, index, header };

}  // namespace

std::optional<std::vector<FolderFiles>> read_folder_facts_output(std::string_view output) {
  std::size_t start = find_marker_line(output, kFactsMarker);
  if (start == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines = split_lines(output.substr(start));
  std::vector<FolderFiles> folders;
  FolderFiles* folder = nullptr;
  Part part = Part::none;
  bool part_has_text = false;
  bool ended = false;

  // Shipped lines are joined by line feeds: a file's line ends are all the
  // JSON in it can hold, and they mean nothing there.
  auto append = [&](std::string_view piece) {
    std::string* text = nullptr;
    if (part == Part::config) text = &folder->config.text;
    if (part == Part::index) text = &folder->index_head.text;
    if (part == Part::header && folder->headers.back()) text = &*folder->headers.back();
    if (!text) return;
    if (part_has_text) text->push_back('\n');
    text->append(piece);
    part_has_text = true;
  };

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line == kFactsEndMarker) {
      ended = true;
      break;
    }
    if (line.empty()) continue;
    if (line.front() == '|') {
      if (folder && part != Part::none) append(line.substr(1));
      continue;
    }
    part = Part::none;
    part_has_text = false;
    if (line.starts_with("F ")) {
      folders.emplace_back();
      folder = &folders.back();
      folder->name = std::string(line.substr(2));
      continue;
    }
    if (!folder) continue;
    if (line.starts_with("D ")) {
      std::uint64_t kib = 0;
      if (read_count(line.substr(2), kib)) folder->disk_kib = kib;
    } else if (line.starts_with("W ")) {
      auto fields = split_white_space(line.substr(2));
      std::uint64_t numbers[4] = {};
      bool ok = fields.size() == 4;
      for (std::size_t k = 0; ok && k < 4; ++k) ok = read_count(fields[k], numbers[k]);
      if (ok) {
        folder->safetensors_bytes = numbers[0];
        folder->safetensors_count = numbers[1];
        folder->other_weight_bytes = numbers[2];
        folder->other_weight_count = numbers[3];
      }
    } else if (line == "C") {
      folder->config = {ShippedFile::State::shipped, {}};
      part = Part::config;
    } else if (line == "I") {
      folder->index_head = {ShippedFile::State::shipped, {}};
      part = Part::index;
    } else if (line == "U config") {
      folder->config = {ShippedFile::State::unreadable, {}};
    } else if (line == "U index") {
      folder->index_head = {ShippedFile::State::unreadable, {}};
    } else if (line.starts_with("H ")) {
      std::uint64_t length = 0;
      if (read_count(line.substr(2), length) && length <= kHeaderBound) {
        folder->headers.emplace_back(std::string());
      } else {
        folder->headers.emplace_back(std::nullopt);
      }
      part = Part::header;
    }
  }
  if (!ended) return std::nullopt;
  std::erase_if(folders, [](const FolderFiles& f) {
    return !is_valid_model_folder_name(f.name) || f.name == "huggingface";
  });
  return folders;
}

}  // namespace vantorel
