#include "models/serving_choice.h"

#include <string>

#include "util/text.h"

namespace vantorel {

namespace {

// One preference of the serving order; it decides only where the ones
// before it tie. `rank` gives a container's rank under it, and `shell` sets
// k to the same rank for a status record (whose fields pick has read into
// n, r, st, p and the rest); ranks compare as bytes, lower first. A rank
// never holds "|" or a line break: the server sorts "|"-separated lines.
struct ServingKey {
  std::string (*rank)(const ContainerInfo&);
  std::string_view shell;
};

constexpr ServingKey kServingOrder[] = {
    // A running container is the one answering on the folder's endpoint.
    {[](const ContainerInfo& c) { return std::string(c.running ? "0" : "1"); },
     R"(if [ "$r" = true ]; then k=0; else k=1; fi)"},
    // Then a fixed order, the same in every locale (names hold no "|").
    {[](const ContainerInfo& c) { return c.name; }, "k=${n#/}"},
};

bool serves_before(const ContainerInfo& a, const ContainerInfo& b) {
  for (const auto& key : kServingOrder) {
    const std::string x = key.rank(a);
    const std::string y = key.rank(b);
    if (x != y) return x < y;
  }
  return false;
}

// The records a container may serve $m by model_folder_of's rule, read
// from the record's last field (the /model source).
constexpr std::string_view kCandidates = R"SH(
pick() {
  n= r= st= p= c=
  [ -n "$records" ] || return 0
  while IFS='|' read -r tag st at ec n r img p rest; do
    s=${rest##*|}
    while [ "${s%/}" != "$s" ]; do s=${s%/}; done
    [ "$tag" = R ] && [ -n "$s" ] && [ "${s##*/}" = "$m" ] || continue
    o=
)SH";

// Each candidate becomes one line of its ranks then its own fields; the
// smallest line by the ranks, field by field, is the choice.
std::string generate_pick() {
  std::string text(kCandidates);
  std::string sort_keys;
  std::string rank_fields;
  int field = 0;
  for (const auto& key : kServingOrder) {
    ++field;
    text += "    " + std::string(key.shell) + "; o=\"$o$k|\"\n";
    sort_keys += " -k" + std::to_string(field) + "," + std::to_string(field);
    rank_fields += "_ ";
  }
  text += "    c=\"$c${c:+\n}$o${n#/}|$r|$st|${p%%,*}\"\n"
          "  done <<EOF\n"
          "$records\n"
          "EOF\n"
          "  case $c in\n"
          "    *\"\n\"*) c=$(printf '%s\\n' \"$c\" | LC_ALL=C sort -t '|'" +
          sort_keys +
          " | head -n 1) ;;\n"
          "  esac\n"
          "  n= r= st= p=\n"
          "  [ -n \"$c\" ] || return 0\n"
          "  IFS='|' read -r " +
          rank_fields +
          "n r st p <<EOF\n"
          "$c\n"
          "EOF\n"
          "}\n";
  return text;
}

}  // namespace

std::optional<std::string> model_folder_of(const ContainerInfo& container) {
  for (const auto& [source, destination] : container.mounts) {
    if (destination == "/model") return std::string(last_path_component(source));
  }
  return std::nullopt;
}

const ContainerInfo* container_serving(const std::vector<ContainerInfo>& containers, std::string_view folder) {
  const ContainerInfo* best = nullptr;
  for (const auto& container : containers) {
    if (model_folder_of(container) != folder) continue;
    if (!best || serves_before(container, *best)) best = &container;
  }
  return best;
}

const std::string& serving_choice_shell() {
  static const std::string text = generate_pick();
  return text;
}

}  // namespace vantorel
