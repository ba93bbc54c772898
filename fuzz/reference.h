// A second, deliberately plain model of what the tool does to a ticket, for
// the fuzzers to hold the real, streaming code against: it works on the
// whole ticket in memory, one step at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimtal::reference {

struct Line {
  std::string keyword;
  std::string rest;
};

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The ticket's bytes as the tool reads them: a final Ctrl-Z dropped, then
// every CR.
inline std::string readable(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\x1a') bytes.pop_back();
  std::string text;
  for (char c : bytes) {
    if (c != '\r') text += c;
  }
  return text;
}

// Each line holding anything but whitespace: its first word and the rest.
inline std::vector<Line> records(const std::string& bytes) {
  std::vector<Line> lines;
  std::string text = readable(bytes);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t word = 0;
    while (word < line.size() && is_space(line[word])) ++word;
    if (word < line.size()) {
      std::size_t word_end = word;
      while (word_end < line.size() && !is_space(line[word_end])) ++word_end;
      lines.push_back({line.substr(word, word_end - word), line.substr(word_end)});
    }
    start = end + 1;
  }
  return lines;
}

inline bool is_desc(const Line& line) { return lower_ascii(line.keyword) == "desc"; }
inline bool is_ldesc(const Line& line) { return lower_ascii(line.keyword) == "ldesc"; }
inline bool is_file(const Line& line) { return lower_ascii(line.keyword) == "file"; }
inline bool is_crc(const Line& line) { return lower_ascii(line.keyword) == "crc"; }

// Whether `text` is valid UTF-8: every character whole and in its shortest
// form, no surrogates, nothing past U+10FFFF. Decoded code point by code
// point.
inline bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t point = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[n] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The texts of the lines the wrap makes of `text`, one line after another,
// byte by byte: broken at the last space among a line's 3rd to 45th byte,
// or else cut hard after 45 bytes, in UTF-8 text back to a character's
// start; a line ends the text only when less than 45 bytes are left for
// it. At most `max` lines.
inline std::vector<std::string> slots(std::string text, bool utf8, std::size_t max) {
  std::vector<std::string> texts;
  while (texts.size() < max) {
    if (text.size() < 45) {
      texts.push_back(text);
      break;
    }
    std::size_t length = 45;
    std::size_t space = text.find_last_of(' ', 44);
    if (space != std::string::npos && space >= 2) {
      length = space;
    } else if (utf8) {
      while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80) {
        --length;
      }
    }
    texts.push_back(text.substr(0, length));
    text = text.substr(length);
  }
  return texts;
}

inline std::string ldesc(const std::vector<std::string>& texts) {
  std::string lines;
  for (const std::string& text : texts) lines += "LDesc " + text + "\r\n";
  return lines;
}

// A line's text: its rest after the one separating byte.
inline std::string text_of(const Line& line) {
  return line.rest.empty() ? line.rest : line.rest.substr(1);
}

// The LDesc lines for a lone Desc line: ten at most.
inline std::string wrapped(const std::string& rest) {
  std::string text = rest.empty() ? rest : rest.substr(1);
  return ldesc(slots(text, valid_utf8(text), 10));
}

// The texts a rewrite makes of another tool's LDesc line: one of at most 45
// bytes as it is, a longer one every line the wrap makes of it, but for
// the empty line after a final hard cut.
inline std::vector<std::string> rewrapped(const std::string& text) {
  if (text.size() <= 45) return {text};
  std::vector<std::string> texts = slots(text, valid_utf8(text), std::string::npos);
  if (texts.back().empty()) texts.pop_back();
  return texts;
}

// An LDesc line a rewrite writes as it stands.
inline bool as_rewritten(const Line& line) {
  return line.keyword == "LDesc" && !line.rest.empty() && line.rest[0] == ' ' &&
         line.rest.size() <= 46;
}

// What a run leaves in a ticket holding `bytes`, and its exit code.
inline std::string result(const std::string& bytes, int* exit_code) {
  std::vector<Line> lines = records(bytes);
  const Line* first_ldesc = nullptr;
  bool final_lines = true;
  for (const Line& line : lines) {
    if (!is_ldesc(line)) continue;
    if (first_ldesc == nullptr) first_ldesc = &line;
    final_lines = final_lines && as_rewritten(line);
  }
  if (first_ldesc != nullptr && (first_ldesc->rest.size() <= 45 || final_lines)) {
    *exit_code = 0;
    return bytes;
  }
  std::string ticket;
  if (first_ldesc != nullptr) {
    for (const Line& line : lines) {
      if (!is_ldesc(line)) ticket += line.keyword + line.rest + "\r\n";
    }
    for (const Line& line : lines) {
      if (is_ldesc(line)) ticket += ldesc(rewrapped(text_of(line)));
    }
  } else {
    ticket = bytes;
    if (!ticket.empty() && ticket.back() == '\x1a') ticket.pop_back();
    if (!ticket.empty() && ticket.back() != '\n') ticket += "\r\n";
    std::vector<std::string> texts;
    bool has_desc = false;
    for (const Line& line : lines) {
      if (!is_desc(line)) continue;
      has_desc = true;
      const std::string text = text_of(line);
      for (std::string& piece : slots(text, valid_utf8(text), 10 - texts.size())) {
        texts.push_back(piece);
      }
    }
    ticket += ldesc(has_desc ? texts : std::vector<std::string>{""});
  }
  *exit_code = 2;
  return ticket;
}

}  // namespace brimtal::reference
