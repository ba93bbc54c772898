// A second, deliberately plain model of what the tool does to a ticket, for
// the fuzzers to hold the real, streaming code against: it works on the
// whole ticket in memory, one step at a time.
#pragma once

#include <string>
#include <vector>

#include "ldesc.h"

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

// What a run leaves in a ticket holding `bytes`, and its exit code.
inline std::string result(const std::string& bytes, int* exit_code) {
  std::vector<Line> lines = records(bytes);
  const Line* first_ldesc = nullptr;
  std::string description;
  for (const Line& line : lines) {
    if (is_desc(line)) description = line.rest.substr(0, 254);
    if (is_ldesc(line) && first_ldesc == nullptr) {
      first_ldesc = &line;
      if (line.rest.size() <= 45) {
        *exit_code = 0;
        return bytes;
      }
    }
  }
  *exit_code = 2;
  std::string ticket;
  if (first_ldesc == nullptr) {
    ticket = bytes;
    if (!ticket.empty() && ticket.back() == '\x1a') ticket.pop_back();
    if (!ticket.empty() && ticket.back() != '\n') ticket += "\r\n";
  } else {
    bool any_desc = false;
    for (const Line& line : lines) {
      any_desc = any_desc || is_desc(line);
      if (!is_ldesc(line)) ticket += line.keyword + line.rest + "\r\n";
    }
    if (!any_desc) description = first_ldesc->rest.substr(0, 254);
  }
  return ticket + ldesc_lines(description);
}

}  // namespace brimtal::reference
