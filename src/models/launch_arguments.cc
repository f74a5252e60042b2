/*
 * Finds model-server flags inside free-form extra arguments, and writes out the flags that the
 * settings hold as fields. Searching and removing share two steps: the text is split into shell
 * words, kept as offsets, and then each word that is a wanted flag or its value is marked. One
 * caller asks whether anything was marked, the other copies the unmarked stretches of the original
 * text. No state is kept between calls.
 */
#include "models/launch_arguments.h"

#include <charconv>

namespace vantorel {

namespace {

// flags_set_by hands out views of these constants, which stay valid because string literals live
// as long as the program.
constexpr std::string_view kTensorParallel = "--tensor-parallel-size";
constexpr std::string_view kMaxModelLen = "--max-model-len";
constexpr std::string_view kMemoryShare = "--gpu-memory-utilization";

// Offsets into the text, with `end` one past the last character; quotes and backslashes are part
// of the word.
struct Word {
  size_t begin;
  size_t end;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The shell's word splitting, enough to find where each word starts and
// ends: an unclosed quote runs to the end of the text.
std::vector<Word> shell_words(std::string_view text) {
  // For example, the text a 'b c' gives {0, 1} and {2, 7}: the blank inside the quotes does not
  // end the word.
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    size_t begin = i;
    while (i < text.size() && !is_blank(text[i])) {
      char c = text[i];
      if (c == '\\') {
        // A backslash takes the next character with it, even a blank; the bound matters when the
        // backslash is the last character.
        i = std::min(i + 2, text.size());
      } else if (c == '\'') {
        size_t close = text.find('\'', i + 1);
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else if (c == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // Steps over the closing quote. Without one, or after a final backslash, i is already at
        // or past the end and is brought back to it.
        i = std::min(i + 1, text.size());
      } else {
        ++i;
      }
    }
    words.push_back({begin, i});
  }
  return words;
}

bool is_flag_word(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Marks each word that is one of `flags` or the value that follows one.
std::vector<bool> flagged_words(std::string_view text, const std::vector<Word>& words,
                                const std::vector<std::string_view>& flags) {
  std::vector<bool> drop(words.size(), false);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = text.substr(words[i].begin, words[i].end - words[i].begin);
    for (std::string_view flag : flags) {
      if (word == flag) {
        drop[i] = true;
        // The next word is taken as the value unless it looks like a flag; advancing i keeps it
        // from being examined again.
        if (i + 1 < words.size()) {
          std::string_view next = text.substr(words[i + 1].begin, words[i + 1].end - words[i + 1].begin);
          if (!is_flag_word(next)) drop[++i] = true;
        }
        break;
      }
      // The equals sign must follow directly, so --max-model-len-x does not match --max-model-len.
      // The size test comes first to keep the index in range.
      if (word.size() > flag.size() && word.substr(0, flag.size()) == flag && word[flag.size()] == '=') {
        drop[i] = true;
        break;
      }
    }
  }
  return drop;
}

std::string decimal(double value) {
  char buffer[32];
  // Gives the shortest text that reads back as the same number: 0.85 stays "0.85", where
  // std::to_string would write "0.850000".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

}  // namespace

std::vector<std::string_view> flags_set_by(const ModelLaunchSettings& s) {
  std::vector<std::string_view> flags;
  if (s.tensor_parallel_size) flags.push_back(kTensorParallel);
  if (s.max_model_len) flags.push_back(kMaxModelLen);
  if (s.gpu_memory_utilization) flags.push_back(kMemoryShare);
  return flags;
}

bool holds_flag(std::string_view extra, std::string_view flag) {
  auto words = shell_words(extra);
  for (bool dropped : flagged_words(extra, words, {flag})) {
    if (dropped) return true;
  }
  return false;
}

std::string without_flags(std::string_view extra, const std::vector<std::string_view>& flags) {
  auto words = shell_words(extra);
  auto drop = flagged_words(extra, words, flags);
  bool any = false;
  for (bool dropped : drop) any = any || dropped;
  if (!any) return std::string(extra);
  // Each kept word keeps the blanks written just before it.
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (drop[i]) continue;
    // Starts at the end of the previous word even if that one was dropped, so "--max-model-len 8
    // -q" becomes " -q".
    size_t from = i == 0 ? 0 : words[i - 1].end;
    out.append(extra.substr(from, words[i].end - from));
  }
  if (!words.empty()) out.append(extra.substr(words.back().end));
  return out;
}

// Only flags set as fields are looked for; one that appears in the extra arguments alone is not a
// duplicate.
std::optional<std::string> flag_set_twice(const ModelLaunchSettings& s) {
  if (!s.extra_args) return std::nullopt;
  for (std::string_view flag : flags_set_by(s)) {
    if (holds_flag(*s.extra_args, flag)) return std::string(flag);
  }
  return std::nullopt;
}

// Each part opens with a blank, so the result can be appended to a command as it is.
std::string field_arguments(const ModelLaunchSettings& s) {
  std::string out;
  if (s.tensor_parallel_size) out += " " + std::string(kTensorParallel) + " " + std::to_string(*s.tensor_parallel_size);
  if (s.max_model_len) out += " " + std::string(kMaxModelLen) + " " + std::to_string(*s.max_model_len);
  if (s.gpu_memory_utilization) out += " " + std::string(kMemoryShare) + " " + decimal(*s.gpu_memory_utilization);
  return out;
}

}  // namespace vantorel
