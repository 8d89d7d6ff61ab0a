#include "log/redact.h"

#include <cctype>
#include <cstdlib>

namespace vlbodvar::log {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// The end (one past the closing quote, or the text's end when it is cut short) of the string
// that starts at the quote `at`.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at`: a string, a bracketed object or array (strings
// inside it skipped), or a bare word up to the next delimiter.
size_t ValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
      if (text[i] == '"') {
        i = StringEnd(text, i) - 1;
      } else if (text[i] == '{' || text[i] == '[') {
        ++depth;
      } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !IsSpace(text[i])) {
    ++i;
  }
  return i;
}

// The key text with its simple escapes resolved (\uXXXX for ASCII letters included, since the
// decoder resolves them before comparing keys).
std::string Unescape(std::string_view quoted) {
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out += quoted[i];
      continue;
    }
    const char next = quoted[++i];
    if (next == 'u' && i + 4 < quoted.size()) {
      const std::string hex(quoted.substr(i + 1, 4));
      char* end = nullptr;
      const long code = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 4 && code > 0 && code < 0x80) {
        out += static_cast<char>(code);
        i += 4;
        continue;
      }
    }
    out += next;
  }
  return out;
}

bool IsSecretKey(const std::string& key, const std::vector<std::string>& keys) {
  for (const auto& secret : keys) {
    if (secret.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < key.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(secret[i]));
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const size_t key_end = StringEnd(text, i);
    const size_t colon = SkipSpace(text, key_end);
    if (key_end >= text.size() || colon >= text.size() || text[colon] != ':' ||
        !IsSecretKey(Unescape(text.substr(i + 1, key_end - i - 2)), keys)) {
      i = key_end - 1;
      continue;
    }
    const size_t value = SkipSpace(text, colon + 1);
    const size_t value_end = ValueEnd(text, value);
    out.append(text.substr(copied, value - copied));
    if (value < text.size()) out.append(text[value] == '"' ? "\"***\"" : "***");
    copied = value_end;
    i = value_end - 1;
  }
  out.append(text.substr(copied < text.size() ? copied : text.size()));
  return out;
}

}  // namespace vlbodvar::log
