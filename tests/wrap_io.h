// The wrap driven from memory, for the tests and the fuzzers: a rest given
// in pieces, and the texts of the LDesc lines written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ldesc.h"

namespace brimtal::testing {

// The lines the wrap writes of `rest` by `rule`, given in pieces of `piece`
// bytes.
inline std::string wrap_in_pieces(std::string_view rest, WrapRule rule, std::size_t piece,
                                  std::size_t max_lines = Wrap::k_unlimited) {
  TextOutput text;
  {
    LineWriter out(text, IoBuffer::k_page);
    Wrap wrap(rule, Description(rest).utf8(), out, max_lines);
    for (std::size_t at = 0; at < rest.size(); at += piece) wrap.append(rest.substr(at, piece));
    wrap.finish();
    std::string ignored;
    out.flush(&ignored);
  }
  return text.text;
}

// The lines the scan gives a Desc line read into `description`: the wrap
// of its kept bytes, ten lines at most.
inline std::string kept_wrap(const Description& description) {
  TextOutput text;
  {
    LineWriter out(text, IoBuffer::k_page);
    Wrap wrap(WrapRule::desc, description.utf8(), out, k_slot_count);
    wrap.append(description.kept());
    wrap.finish();
    std::string ignored;
    out.flush(&ignored);
  }
  return text.text;
}

// The texts of LDesc lines as the wrap writes them: "LDesc ", a text and
// CR LF each. A line of another shape ends the list with "?".
inline std::vector<std::string> texts_of(std::string_view lines) {
  std::vector<std::string> texts;
  while (!lines.empty()) {
    std::size_t end = lines.find("\r\n");
    if (lines.substr(0, 6) != "LDesc " || end == std::string_view::npos) {
      texts.emplace_back("?");
      break;
    }
    texts.emplace_back(lines.substr(6, end - 6));
    lines.remove_prefix(end + 2);
  }
  return texts;
}

}  // namespace brimtal::testing
