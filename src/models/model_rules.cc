/*
 * Turns folder names, scan output, ports and settings into answers and shell text for model
 * containers, without running anything itself. The listing scripts pair with parsers: the folder
 * scan feeds folder_names_from_scan, the image listing feeds images_from_listing, and the port
 * scan feeds used_ports, whose set first_free_port then searches. A caller collects the chosen
 * port and container name in CreateParameters, and the Docker and Podman create paths meet in one
 * builder, so they differ in program word and GPU option alone. No state is kept between calls.
 */
#include "models/model_rules.h"

#include <algorithm>

#include "docker/engine_script.h"
#include "docker/script_markers.h"
#include "hub/download_job.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }
// The first match of "[:.](\d{2,5})\s+\S+" in `line`, as its digits. Hand
// written because library regex engines recurse per character and a huge
// line from a server could exhaust the stack. The digit run cannot end early
// by backtracking (a digit is never white space), so a match at a separator
// needs 2 to 5 digits, then white space, then something that is not.
std::optional<std::string_view> listening_port_digits(std::string_view line) {
  // Tries every separator from the left until one fits. In "127.0.0.1.8002  *.*" the dots before
  // "0", "0" and "1" fail for having a single digit, and ".8002" is taken.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ':' && line[i] != '.') continue;
    size_t j = i + 1;
    while (j < line.size() && is_ascii_digit(line[j])) ++j;
    size_t digits = j - i - 1;
    if (digits < 2 || digits > 5) continue;
    size_t k = j;
    while (k < line.size() && is_ascii_space(line[k])) ++k;
    if (k == j || k == line.size()) continue;
    return line.substr(i + 1, digits);
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_model_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given because the set holds a NUL: built from the bare literal, the view would
  // stop after the backslash and let NUL and line feed through.
  return name.find_first_of(std::string_view("/\\\0\n", 4)) == std::string_view::npos;
}

std::optional<std::string> model_folder_refusal(std::string_view name) {
  if (!is_valid_model_folder_name(name)) return kSelectModelFirst;
  // Runs after the validity rule and compares the whole name exactly, so a path below the
  // downloads folder gets the general refusal instead.
  if (name == kDownloadsFolder) {
    return "The folder " + std::string(kDownloadsFolder) + " holds downloads in progress, not a model.";
  }
  return std::nullopt;
}

std::optional<std::string> new_model_folder_refusal(std::string_view name) {
  // The shared refusals go first: the downloads folder also starts with a dot and must keep its
  // own message.
  if (auto refusal = model_folder_refusal(name)) return refusal;
  if (name.starts_with('.')) return kHiddenFolderRefusal;
  return std::nullopt;
}

std::string endpoint_host(const Server& server) {
  if (server.is_local()) return std::string(kLoopbackHost);
  return std::string(trim(server.hostname));
}

std::string api_base(std::string_view host, std::uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/v1";
}

std::string folder_scan_script(std::string_view directory_form) {
  // The directory form is pasted unquoted so that "~" still expands; it must already be valid
  // shell text. Links are accepted beside directories, so a linked model folder is listed too.
  return "d=" + std::string(directory_form) +
         "; [ -d \"$d\" ] || { " + marker_echo(kNoDirectoryMarker) + "; exit 4; }; find \"$d\" -mindepth 1 -maxdepth 1 "
         "\\( -type d -o -type l \\) ! -name huggingface ! -name '.*' -print";
}

std::vector<std::string> folder_names_from_scan(std::string_view output) {
  std::vector<std::string> names;
  for (auto line : split_lines(output)) {
    auto name = last_path_component(line);
    if (is_valid_model_folder_name(name) && name != "huggingface") names.emplace_back(name);
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // The lower-case key is finished before the pair's constructor takes the string, since std::move
  // is a mere cast. Sorting on stored keys also avoids lowering names again in each comparison.
  for (auto& name : names) keyed.emplace_back(to_lower_ascii(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  for (auto& [key, name] : keyed) {
    if (sorted.empty() || sorted.back() != name) sorted.push_back(std::move(name));
  }
  return sorted;
}


const std::string_view kImageListingScript = "docker images --format '{{.Repository}}:{{.Tag}}'";

std::vector<std::string> images_from_listing(std::string_view output) {
  std::vector<std::string> images;
  for (auto line : split_lines(output)) {
    auto image = trim(line);
    if (!image.empty() && !contains(image, "<none>") && contains(image, ":")) images.emplace_back(image);
  }
  return images;
}

const std::string_view kPortScanScript =
    "ss -ltn 2>/dev/null || netstat -ltn 2>/dev/null || netstat -an 2>/dev/null";

std::set<std::uint16_t> used_ports(std::string_view scan_output,
                                   const std::vector<ContainerInfo>& containers) {
  std::set<std::uint16_t> used;
  for (auto line : split_lines(scan_output)) {
    if (!contains(line, "LISTEN")) continue;
    auto digits = listening_port_digits(line);
    unsigned long long port = 0;
    // Five digits can still exceed a port: 99999 passes the digit scan and is stopped by the 65535
    // limit, which also keeps the narrowing cast exact.
    if (digits && parse_unsigned(*digits, 65535, port)) used.insert(static_cast<std::uint16_t>(port));
  }
  for (const auto& container : containers) used.insert(container.host_ports.begin(), container.host_ports.end());
  return used;
}

std::optional<std::uint16_t> first_free_port(const std::set<std::uint16_t>& used,
                                             std::uint16_t start, std::uint16_t end) {
  // The counter is wider than a port on purpose. With end at 65535 a 16-bit counter would wrap to
  // 0 and the loop would not end when the range is full; here it reaches 65536 and stops.
  for (std::uint32_t port = start; port <= end; ++port) {
    if (!used.count(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

std::string container_base_name(std::string_view folder) {
  std::string base;
  bool pending_dash = false;
  for (char c : to_lower_ascii(folder)) {
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(c)) {
      // A dash is written when the next kept character arrives, so a trailing run leaves none, and
      // the empty check drops a leading one: "--Llama 3__" becomes "llama-3".
      if (pending_dash && !base.empty()) base += '-';
      pending_dash = false;
      base += c;
    } else {
      pending_dash = true;
    }
  }
  return base.empty() ? "model" : base;
}

std::string choose_container_name(std::string_view folder,
                                  const std::vector<ContainerInfo>& containers) {
  // Stopped containers count as well, because an engine keeps their names reserved.
  auto taken = [&](const std::string& name) {
    return std::any_of(containers.begin(), containers.end(),
                       [&](const ContainerInfo& c) { return c.name == name; });
  };
  std::string base = container_base_name(folder);
  if (!taken(base)) return base;
  // Has no upper bound but ends, since a finite list cannot hold every numbered name.
  for (unsigned long n = 2;; ++n) {
    std::string name = base + "-" + std::to_string(n);
    if (!taken(name)) return name;
  }
}

namespace {

std::string create_script(std::string_view program, const std::string& gpu_option, const CreateParameters& p) {
  std::string model = shell_quote(p.model);
  std::string published = p.publish_address.empty() ? std::string() : p.publish_address + ":";
  return p.prelude + "d=" + p.directory_form + "; " + std::string(program) + " create --name " +
         shell_quote(p.container_name) + gpu_option + p.container_options + " -p " + published +
         std::to_string(p.port) + ":8000 -v \"$d\"/" + model +
         ":/model " + shell_quote(trim(p.image)) + " --model /model" + p.model_arguments + " " +
         std::string(trim(p.extra_args)) +
         " --served-model-name " + model;
}

}  // namespace

std::string create_command(const CreateParameters& p) {
  std::string gpus(trim(p.gpus));
  // A blank setting drops the option altogether instead of passing an empty value.
  std::string gpu_option = gpus.empty() ? std::string() : " --gpus " + shell_quote(gpus);
  return create_script("docker", gpu_option, p);
}

std::optional<std::string> create_command_for(ContainerEngine engine, const CreateParameters& p) {
  if (engine == ContainerEngine::docker) return create_command(p);
  auto devices = podman_gpu_options(p.gpus);
  if (!devices) return std::nullopt;
  return create_script(for_engine("@ENGINE@", engine), *devices, p);
}

std::string docker_start_script(std::string_view container_name) {
  return "docker start " + shell_quote(container_name);
}

std::string start_script_for(ContainerEngine engine, std::string_view container_name) {
  // The engine word is filled in before the name is appended, so the substitution does not touch
  // the container name.
  return for_engine("@ENGINE@ start ", engine) + shell_quote(container_name);
}

std::string image_listing_script(ContainerEngine engine) {
  return for_engine("@ENGINE@ images --format '{{.Repository}}:{{.Tag}}'", engine);
}

// Expects a name that has passed model_folder_refusal: quoting keeps the shell from splitting the
// name, but does not stop "/" or ".." from leading elsewhere. As the path has no trailing slash, a
// linked folder loses its link and not the link's target.
std::string removal_script(std::string_view directory_form, std::string_view model) {
  std::string quoted = shell_quote(model);
  return "d=" + std::string(directory_form) + "; [ -d \"$d\"/" + quoted +
         " ] || { echo 'Model folder not found.'; exit 2; }; rm -rf -- \"$d\"/" + quoted;
}

}  // namespace vantorel
