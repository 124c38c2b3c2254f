// Build tool: fills the manual page template with the project version.
//
//   render_man TEMPLATE VERSION OUTPUT
//
// The template holds "@VERSION@" anywhere. Every non-ASCII character of the
// result is written as a \[uXXXX] escape, which groff and mandoc both read
// without warnings whatever the input encoding, so the page may be written
// with the markers and arrows the program prints.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return static_cast<bool>(in) || in.eof();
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
  if (argc != 4) {
    std::cerr << "usage: render_man TEMPLATE VERSION OUTPUT\n";
    return 2;
  }
  std::string page;
  if (!read_file(argv[1], page)) {
    std::cerr << "render_man: cannot read " << argv[1] << '\n';
    return 1;
  }
  const std::string_view placeholder = "@VERSION@";
  for (std::size_t at; (at = page.find(placeholder)) != std::string::npos;) {
    page.replace(at, placeholder.size(), argv[2]);
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << escape_non_ascii(page);
  out.close();
  if (!out) {
    std::cerr << "render_man: cannot write " << argv[3] << '\n';
    return 1;
  }
  return 0;
}
