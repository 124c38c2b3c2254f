// Build tool: fills the manual page template with the version and with the
// README's "Notes on deliberate behaviour", so the page's NOTES section is
// the README's, rebuilt whenever the README changes and never edited twice.
//
//   render_man TEMPLATE README VERSION OUTPUT
//
// The template holds "@VERSION@" anywhere and "@NOTES@" on a line of its
// own. The notes are Markdown bullet lists (nested by two spaces, with
// `code` and **bold**); they become man(7) .IP items. Every non-ASCII
// character of the result is written as a \[uXXXX] escape, which groff and
// mandoc both read without warnings whatever the input encoding.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return static_cast<bool>(in) || in.eof();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines between the notes heading and the next heading of its level.
std::vector<std::string> notes_section(const std::vector<std::string>& readme) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : readme) {
    if (line.starts_with("## ")) {
      inside = line.starts_with("## Notes on deliberate behaviour");
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// Roff-safe text: backslashes doubled as \e, dashes in literals kept as
// minus signs (so options copy and paste), `code` in bold, **x** in bold.
std::string inline_roff(std::string_view md) {
  std::string out;
  bool code = false, bold = false;
  for (std::size_t i = 0; i < md.size(); ++i) {
    const char c = md[i];
    if (c == '`') {
      code = !code;
      out += code ? "\\fB" : (bold ? "\\fB" : "\\fR");
    } else if (!code && c == '*' && i + 1 < md.size() && md[i + 1] == '*') {
      bold = !bold;
      out += bold ? "\\fB" : "\\fR";
      ++i;
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && code) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (code || bold) out += "\\fR";
  return out;
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string escape_non_ascii(std::string_view text);

// Filled roff text in lines of at most 80 bytes (longer only for a single
// word that long); a leading dot or apostrophe would read as a request.
void emit_filled(std::string_view text, std::string& out) {
  std::string line;
  auto flush = [&] {
    if (line.empty()) return;
    if (line.starts_with('.') || line.starts_with('\'')) out += "\\&";
    out += line + '\n';
    line.clear();
  };
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > 80) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  flush();
}

// Markdown bullets to .IP items; a sub-list sits in .RS/.RE under the item
// it belongs to. Other lines become paragraphs of the current level.
std::string notes_roff(const std::vector<std::string>& md) {
  std::string out, text;
  std::size_t depth = 0;  // open .RS levels
  auto finish = [&] {
    if (!text.empty()) emit_filled(escape_non_ascii(inline_roff(text)), out);
    text.clear();
  };
  for (const auto& line : md) {
    const std::size_t indent = indent_of(line);
    std::string_view rest = std::string_view(line).substr(indent);
    if (rest.empty()) {
      finish();
      continue;
    }
    if (rest.starts_with("- ") || rest.starts_with("* ")) {
      finish();
      const std::size_t level = indent / 2;
      for (; depth < level; ++depth) out += ".RS\n";
      for (; depth > level; --depth) out += ".RE\n";
      out += ".IP \\(bu 2\n";
      rest.remove_prefix(2);
    } else if (indent == 0 && text.empty()) {
      for (; depth > 0; --depth) out += ".RE\n";
      out += ".PP\n";
    }
    text += ' ';
    text += rest;
  }
  finish();
  for (; depth > 0; --depth) out += ".RE\n";
  return out;
}

// Decodes UTF-8 and writes every character above ASCII as \[uXXXX].
// Malformed bytes become U+FFFD rather than stopping the build.
std::string escape_non_ascii(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t cp = lead & (0x3F >> extra);
    std::size_t used = 1;
    for (; extra > 0 && used <= extra && i + used < text.size(); ++used) {
      const auto c = static_cast<unsigned char>(text[i + used]);
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (extra == 0 || used != extra + 1) {
      cp = 0xFFFD;
      used = 1;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
    out += buf;
    i += used;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: render_man TEMPLATE README VERSION OUTPUT\n";
    return 2;
  }
  std::string tmpl, readme;
  if (!read_file(argv[1], tmpl) || !read_file(argv[2], readme)) {
    std::cerr << "render_man: cannot read " << argv[1] << " or " << argv[2] << '\n';
    return 1;
  }
  const std::vector<std::string> notes = notes_section(split_lines(readme));
  if (notes.empty()) {
    std::cerr << "render_man: no \"## Notes on deliberate behaviour\" section in " << argv[2]
              << '\n';
    return 1;
  }
  std::string page;
  for (const auto& line : split_lines(tmpl)) {
    if (line == "@NOTES@") {
      page += notes_roff(notes);
      continue;
    }
    std::string l = line;
    for (std::size_t at; (at = l.find("@VERSION@")) != std::string::npos;) {
      l.replace(at, 9, argv[3]);
    }
    page += l + '\n';
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << escape_non_ascii(page);
  out.close();
  if (!out) {
    std::cerr << "render_man: cannot write " << argv[4] << '\n';
    return 1;
  }
  return 0;
}
